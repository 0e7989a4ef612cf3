#include "board/velmor_rev2.h"

#include <cstdint>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "board/velmor_rev2_pins.h"
#include "services/eventq.h"

namespace {

using rev2::kGreenLedPin;
using rev2::kOrangeLedPin;
using rev2::kSfp0PowerPin;
using rev2::kSfpInsertPin0;
using rev2::kSfpPowerPinBase;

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
    mmio::write32(lpc::PINSEL0, rev2::kPinsel0);
    mmio::write32(lpc::PINSEL1, rev2::kPinsel1);
    // Levels before directions, so that every output starts where it should.
    mmio::write32(lpc::IO0SET, rev2::kPort0High);
    mmio::write32(lpc::IO0CLR, rev2::kPort0Low);
    mmio::write32(lpc::IO0DIR, rev2::kPort0Outputs);
    mmio::write32(lpc::IO1SET, 0);
    mmio::write32(lpc::IO1CLR, rev2::kPort1Outputs);
    mmio::write32(lpc::IO1DIR, rev2::kPort1Outputs);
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
