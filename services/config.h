// Build settings of the board. Override with -D at configure time.
#pragma once

// Crystal on the board and the PLL multiplier: 14.7456 MHz x 4 = 58.9824 MHz,
// which divides exactly to the console's 115200 baud.
#ifndef VELMOR_FOSC_HZ
#define VELMOR_FOSC_HZ 14745600u
#endif
#ifndef VELMOR_PLL_MUL
#define VELMOR_PLL_MUL 4u
#endif
// Peripheral clock = CCLK / VELMOR_VPB_DIV (1, 2 or 4).
#ifndef VELMOR_VPB_DIV
#define VELMOR_VPB_DIV 1u
#endif
#ifndef VELMOR_CONSOLE_BAUD
#define VELMOR_CONSOLE_BAUD 115200u
#endif
// One unit of timer0Delay, in microseconds.
#ifndef VELMOR_TIMER0_UNIT_US
#define VELMOR_TIMER0_UNIT_US 10u
#endif

namespace config {
constexpr unsigned kFoscHz = VELMOR_FOSC_HZ;
constexpr unsigned kCclkHz = VELMOR_FOSC_HZ * VELMOR_PLL_MUL;
constexpr unsigned kPclkHz = kCclkHz / VELMOR_VPB_DIV;
constexpr unsigned kConsoleBaud = VELMOR_CONSOLE_BAUD;
constexpr unsigned kTimer0UnitUs = VELMOR_TIMER0_UNIT_US;
}  // namespace config
