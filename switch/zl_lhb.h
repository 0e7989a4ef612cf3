// Link heartbeat: the chip's global heartbeat settings, per-port
// supervision, and what a detected or timed-out heartbeat leads to (the
// port manager is told). No range checks: callers pass a switch port.
#pragma once

#include "services/defs.h"

// Writes the three global heartbeat registers 0x610-0x612. Returns 0.
int zarlinkLhbInit(void);
// enable exactly 1 switches supervision of the port on, anything else off.
int zarlinkLhbSetup(int port, boolean enable);

// From interrupt frames: heartbeat detected / timed out on the port.
int zarlinkLhbRxDetect(int port);
int zarlinkLhbRxTimeout(int port);
