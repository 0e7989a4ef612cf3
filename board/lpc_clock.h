// Core clock bring-up: PLL, memory accelerator and peripheral clock divider
// from the build settings in services/config.h.
#pragma once

// Called by the start-up code before .data and .bss are set up (on the host
// the virtual board calls it before the firmware's main): it may use
// constants only, no variables. A C name: the start-up code calls it.
extern "C" void lpcClockInit(void);
