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
// The board's IPv4 address, netmask and default gateway, as dotted quads
// (-DVELMOR_IP_ADDR=\"10.0.3.15\"). The defaults are QEMU/slirp's user
// network, which the virtual board's --net user serves.
#ifndef VELMOR_IP_ADDR
#define VELMOR_IP_ADDR "10.0.2.15"
#endif
#ifndef VELMOR_IP_NETMASK
#define VELMOR_IP_NETMASK "255.255.255.0"
#endif
#ifndef VELMOR_IP_GATEWAY
#define VELMOR_IP_GATEWAY "10.0.2.2"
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

// A dotted quad as a 32-bit address, first byte in the top bits; -1 when the
// text is not four numbers 0..255 separated by dots.
constexpr long long ipv4(const char* s) {
    long long addr = 0;
    for (int part = 0; part < 4; ++part) {
        int value = 0;
        int digits = 0;
        for (; *s >= '0' && *s <= '9' && digits < 4; ++s, ++digits) {
            value = value * 10 + (*s - '0');
        }
        if (digits == 0 || digits > 3 || value > 255 || *s != (part == 3 ? '\0' : '.')) {
            return -1;
        }
        ++s;
        addr = addr << 8 | value;
    }
    return addr;
}
static_assert(ipv4(VELMOR_IP_ADDR) >= 0, "VELMOR_IP_ADDR is not a dotted quad");
static_assert(ipv4(VELMOR_IP_NETMASK) >= 0, "VELMOR_IP_NETMASK is not a dotted quad");
static_assert(ipv4(VELMOR_IP_GATEWAY) >= 0, "VELMOR_IP_GATEWAY is not a dotted quad");
constexpr unsigned kIpAddr = static_cast<unsigned>(ipv4(VELMOR_IP_ADDR));
constexpr unsigned kIpNetmask = static_cast<unsigned>(ipv4(VELMOR_IP_NETMASK));
constexpr unsigned kIpGateway = static_cast<unsigned>(ipv4(VELMOR_IP_GATEWAY));
}  // namespace config
