// Received frame dispatch: the frame-received event (posted by the switch
// interrupt routine, which masks the frame source) reads one frame from the
// CPU port into the stack, unmasks the source, and hands the frame to ARP or
// IP input by its Ethernet type; whatever answer the stack leaves is sent.
#pragma once

// Binds the frame-received event's handler. Returns 0.
int zarlinkRxFrameInit(void);
