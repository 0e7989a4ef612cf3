// Switch interrupt and event dispatch: the chip's interrupt line (EINT0,
// P0.16) becomes events for the main loop, and the chip's interrupt mask
// register (0x306) carries the protocol: a source is masked when its event
// is posted and unmasked by the event's handler when it is done.
#pragma once

#include <cstdint>

#include "services/defs.h"

// Bits of the interrupt register and of the mask register 0x306.
constexpr unsigned char ZL_INT_FRAME_RX = 0x01;  // a frame waits at the CPU port
constexpr unsigned char ZL_INT_CTRL1_RX = 0x02;  // an interrupt frame in control buffer 1
constexpr unsigned char ZL_INT_CTRL2_RX = 0x04;  // a statistics frame in control buffer 2
constexpr unsigned char ZL_INT_RESET = 0x80;     // the chip was reset

// Writes 0 to 0x60A; with connectIrq exactly 1 also connects EINT0
// (falling edge) to the switch interrupt routine through VIC slot 8.
// Registers "poll", "event", "clearint". Returns 0 or a failed VIC call's
// result.
int zarlinkEventInit(boolean connectIrq);

// Read-modify-write of 0x306, guarded against the interrupt routine's own.
void zarlinkEventMaskIrq(unsigned char intMask);
void zarlinkEventUnmaskIrq(unsigned char intMask);

// The first unmask after start-up, once every handler is bound: 0x306
// masks every source, then unmasks those whose events have a handler,
// remembered. The rest (bits 3-6, a source without a handler) stay masked.
void zarlinkEventStart(void);
// For a chip brought up again after a reset (its power-on 0x306 unmasks
// everything, zarlinkInit masks the four known sources): 0x60A as
// zarlinkEventInit sets it, and 0x306 as zarlinkEventStart left it.
void zarlinkEventRestart(void);
// Chip resets reported so far (by the routine and "poll").
std::uint32_t zarlinkEventResets(void);

// Writes portMask to the port event mask registers 0x310..0x314.
void zarlinkEventMaskPorts(unsigned char portMask);
