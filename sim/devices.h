// Board-level devices on the controller's pins: the two LEDs, the four SFP
// cages (power switch output and module-present input) and the backplane
// interrupt line on P0.8.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "clock.h"

namespace sim {

class Gpio;

class BoardDevices {
public:
    BoardDevices(Clock& clock, Gpio& gpio);

    bool greenLed() const;   // P1.25 high = on
    bool orangeLed() const;  // P1.24
    bool sfpPowered(int cage) const;  // P0.22, P1.21..P1.23
    void insertSfp(int cage);          // drives P1.16+cage high
    void removeSfp(int cage);          // drives it low
    bool sfpInserted(int cage) const { return inserted_[cage]; }

    // Pulses seen on the backplane line: P0.8 driven low as an output, then
    // back high. Each with the time it went low and its width.
    struct Pulse {
        Time start, width;
    };
    const std::vector<Pulse>& backplanePulses() const { return pulses_; }
    bool backplaneAsserted() const;

private:
    void pinsChanged(int port, std::uint32_t changed);
    Clock& clock_;
    Gpio& gpio_;
    std::array<bool, 4> inserted_{};
    bool bpLow_ = false;
    Time bpLowAt_ = 0;
    std::vector<Pulse> pulses_;
};

}  // namespace sim
