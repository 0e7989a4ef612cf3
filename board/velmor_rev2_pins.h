// Board revision 2's pin map: what each of the controller's GPIO pins is
// wired to, and the pin functions the board selects. P0.n is bit n of
// port 0, P1.n bit n of port 1. Board start-up (velmor_rev2.cpp), the
// switch bus (zl_bus_rev2.h), the switch's interrupt and the backplane line
// name their pins from here.
#pragma once

#include <cstdint>

namespace rev2 {

constexpr std::uint32_t pinBit(int pin) { return 1u << pin; }
// A pin's function in its pin function select register (two bits a pin,
// PINSEL0 for P0.0-P0.15, PINSEL1 for P0.16-P0.31).
constexpr std::uint32_t pinFunction(int pin, std::uint32_t function) { return function << (2 * (pin % 16)); }

// Port 0.
constexpr int kUartTxPin = 0;  // P0.0 TxD0, P0.1 RxD0: the console
constexpr int kUartRxPin = 1;
constexpr int kI2cSclPin = 2;  // P0.2 SCL, P0.3 SDA
constexpr int kI2cSdaPin = 3;
// The switch bus: address P0.4-P0.6, data P0.8-P0.15, strobes and chip
// select P0.28-P0.30, all active low.
constexpr std::uint32_t kBusAddrShift = 4;
constexpr std::uint32_t kBusAddrPins = 0x7u << kBusAddrShift;
constexpr std::uint32_t kBusDataShift = 8;
constexpr std::uint32_t kBusDataPins = 0xFFu << kBusDataShift;
constexpr std::uint32_t kBusWritePin = pinBit(28);
constexpr std::uint32_t kBusReadPin = pinBit(29);
constexpr std::uint32_t kBusCsPin = pinBit(30);
constexpr std::uint32_t kBusControlPins = kBusWritePin | kBusReadPin | kBusCsPin;
// The backplane's interrupt line shares P0.8 with bus data line 0.
constexpr std::uint32_t kBackplaneIrqPin = pinBit(8);
// The switch chip's interrupt line, active low, on EINT0.
constexpr int kSwitchIntPinNumber = 16;
constexpr std::uint32_t kSwitchIntPin = pinBit(kSwitchIntPinNumber);
// An output held low from start-up on; nothing drives it afterwards.
constexpr std::uint32_t kP021Pin = pinBit(21);
constexpr int kSfp0PowerPin = 22;  // SFP cage 0's power switch

// Port 1.
constexpr int kSfpInsertPin0 = 16;    // P1.(16 + cage): a module is in the cage
constexpr int kSfpPowerPinBase = 20;  // P1.(20 + cage), cages 1 to 3
constexpr int kOrangeLedPin = 24;
constexpr int kGreenLedPin = 25;

// The pin functions: UART0 and I2C on P0.0-P0.3, EINT0 on P0.16, function
// 2 on P0.17-P0.20, every other pin GPIO.
constexpr std::uint32_t kPinsel0 = pinFunction(kUartTxPin, 1) | pinFunction(kUartRxPin, 1) |
                                   pinFunction(kI2cSclPin, 1) | pinFunction(kI2cSdaPin, 1);
constexpr std::uint32_t kPinsel1 = pinFunction(kSwitchIntPinNumber, 1) | pinFunction(17, 2) | pinFunction(18, 2) |
                                   pinFunction(19, 2) | pinFunction(20, 2);

// Port 0's outputs and their levels from start-up: the bus control lines
// high (idle), the bus address, P0.21 and cage 0's power low. The data pins
// are inputs between bus cycles.
constexpr std::uint32_t kPort0High = kBusControlPins;
constexpr std::uint32_t kPort0Low = kBusAddrPins | kP021Pin | pinBit(kSfp0PowerPin);
constexpr std::uint32_t kPort0Outputs = kPort0High | kPort0Low;
// Port 1's outputs, all low from start-up: cages 1 to 3 unpowered, both
// LEDs off.
constexpr std::uint32_t kPort1Outputs = pinBit(kSfpPowerPinBase + 1) | pinBit(kSfpPowerPinBase + 2) |
                                        pinBit(kSfpPowerPinBase + 3) | pinBit(kOrangeLedPin) |
                                        pinBit(kGreenLedPin);

}  // namespace rev2
