// Statistics frames from control buffer 2, handed on uninterpreted to the
// statistics (RMON) service.
#pragma once

// Binds the handler of EVT_CTRL2_RX. Returns 0.
int zarlinkCtrl2Init(void);

// Reads one frame (20 words) into pCtrl2Buffer and ends the read with
// command 0x04. Returns 0.
int zarlinkCtrlRetrieveCtrl2(unsigned short* pCtrl2Buffer);
