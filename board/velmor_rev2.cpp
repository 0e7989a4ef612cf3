#include "board/velmor_rev2.h"

#include <cstdint>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "services/eventq.h"

namespace {

constexpr int kOrangeLedPin = 24;  // P1.24
constexpr int kGreenLedPin = 25;   // P1.25
constexpr int kSfpInsertPin0 = 16;  // P1.16 + channel
constexpr int kSfp0PowerPin = 22;  // P0.22
constexpr int kSfpPowerPinBase = 20;  // P1.(20 + channel), channels 1 to 3

boolean greenLedState = false;
boolean orangeLedState = false;

// A pin number outside the port would shift past the register: no pin.
constexpr bool validPin(int pin) { return pin >= 0 && pin < 32; }

// Every change is one write to a set or clear register, so pins that other
// code drives on the same port are never disturbed.
void drivePin(std::uint32_t setReg, std::uint32_t clrReg, int pin, bool high) {
    if (!validPin(pin)) return;
    mmio::write32(high ? setReg : clrReg, 1u << pin);
}

void handleLedOnEvent(void) { velmorSetGreenLed(true); }

void handleLedOffEvent(void) { velmorSetGreenLed(false); }

}  // namespace

int velmorInit(void) {
    // P0.0-P0.3 UART0 and I2C; P0.16 EINT0, P0.17-P0.20 function 2.
    mmio::write32(lpc::PINSEL0, 0x55);
    mmio::write32(lpc::PINSEL1, 0x2A9);
    // Levels before directions, so that every output starts where it should:
    // bus control lines P0.28-P0.30 high; bus address P0.4-P0.6, P0.21 and
    // SFP cage 0 power P0.22 low.
    mmio::write32(lpc::IO0SET, 0x70000000);
    mmio::write32(lpc::IO0CLR, 0x00600070);
    mmio::write32(lpc::IO0DIR, 0x70600070);
    // SFP cages 1-3 unpowered and both LEDs off.
    mmio::write32(lpc::IO1SET, 0);
    mmio::write32(lpc::IO1CLR, 0x03E00000);
    mmio::write32(lpc::IO1DIR, 0x03E00000);
    // The real-time clock's time register serves as a short delay.
    mmio::write32(lpc::RTC_CCR, 1);
    eventqRegisterHandler(EVT_LED_ON, handleLedOnEvent);
    eventqRegisterHandler(EVT_LED_OFF, handleLedOffEvent);
    return 0;
}

void velmorSetGreenLed(boolean onOff) {
    drivePin(lpc::IO1SET, lpc::IO1CLR, kGreenLedPin, onOff != 0);
    greenLedState = onOff;
}

void velmorToggleGreenLed(void) { velmorSetGreenLed(greenLedState == 1 ? false : true); }

void velmorSetOrangeLed(boolean onOff) {
    drivePin(lpc::IO1SET, lpc::IO1CLR, kOrangeLedPin, onOff != 0);
    orangeLedState = onOff;
}

void velmorToggleOrangeLed(void) { velmorSetOrangeLed(orangeLedState == 1 ? false : true); }

boolean velmorSfpInsertStateGet(int channel) {
    const int pin = kSfpInsertPin0 + channel;
    if (!validPin(pin)) return false;
    return ((mmio::read32(lpc::IO1PIN) >> pin) & 1u) != 0 ? true : false;
}

void velmorSfpPowerStateSet(int channel, boolean powerState) {
    const bool on = powerState == 1;
    if (channel == 0)
        drivePin(lpc::IO0SET, lpc::IO0CLR, kSfp0PowerPin, on);
    else
        drivePin(lpc::IO1SET, lpc::IO1CLR, kSfpPowerPinBase + channel, on);
}
