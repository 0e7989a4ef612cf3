// Statistics (RMON) service: counts, per switch port, the counter-overflow
// reports (from interrupt frames) and the statistics frames the chip
// delivers, and keeps the last statistics frame; "rmon" shows them.
// Main loop only.
#pragma once

#include <cstdint>

// Registers "rmon". Returns 0.
int zarlinkRmonInit(void);

// An interrupt frame reported overflowed counters of the port (0 to 255 as
// the frame gives it). Returns 0.
int zarlinkRmonCounterOverflow(int port, std::uint32_t overflowBits);

// A statistics frame of 20 words as read from control buffer 2; its port is
// byte 6, as in an interrupt frame. The frame is copied: the buffer is free
// again on return. Returns 0, or -1 for a null pointer.
int zarlinkRmonUpdateStats(const unsigned short* pCtrl2Buffer);
