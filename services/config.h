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
// I2C0 bus clock, from the peripheral clock (never faster than this).
#ifndef VELMOR_I2C_HZ
#define VELMOR_I2C_HZ 100000u
#endif
// Bus addresses in 8-bit form: the EEPROM's is 0xA0 OR the low four bits of
// VELMOR_EEPROM_ADDR (its pins A2..A0 are bits 3..1), the bus switch's is
// given whole.
#ifndef VELMOR_EEPROM_ADDR
#define VELMOR_EEPROM_ADDR 0u
#endif
#ifndef VELMOR_I2C_SWITCH_ADDR
#define VELMOR_I2C_SWITCH_ADDR 0xE0u
#endif

namespace config {
constexpr unsigned kFoscHz = VELMOR_FOSC_HZ;
constexpr unsigned kCclkHz = VELMOR_FOSC_HZ * VELMOR_PLL_MUL;
constexpr unsigned kPclkHz = kCclkHz / VELMOR_VPB_DIV;
constexpr unsigned kConsoleBaud = VELMOR_CONSOLE_BAUD;
constexpr unsigned kTimer0UnitUs = VELMOR_TIMER0_UNIT_US;
constexpr unsigned kI2cHz = VELMOR_I2C_HZ;
constexpr unsigned char kEepromAddr = VELMOR_EEPROM_ADDR;
constexpr unsigned char kI2cSwitchAddr = VELMOR_I2C_SWITCH_ADDR;
}  // namespace config
