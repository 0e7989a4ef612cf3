// Interrupt frames from control buffer 1: per-port news of link status,
// link heartbeat and counter overflow, read and decoded in the main loop.
#pragma once

// Words of one interrupt or statistics frame (40 bytes).
constexpr int ZL_CTRL_FRAME_WORDS = 20;

// Binds the handler of EVT_CTRL1_RX. Returns 0.
int zarlinkCtrl1Init(void);

// Reads one frame (20 words, first bus byte the low half of each) into
// pCtrl1Buffer and ends the read with command 0x02. Returns 0.
int zarlinkCtrlRetrieveCtrl1(unsigned short* pCtrl1Buffer);
