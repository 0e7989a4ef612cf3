// Board-level devices on the controller's pins: the two LEDs, the four SFP
// cages (power switch output and module-present input) and the backplane
// interrupt line on P0.8.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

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
    // back high. Each with the time it went low and its width. The line is
    // also data line 0 of the switch bus, so every bus write of a 0 in bit
    // 0 is a pulse too: all are counted, the most recent kPulsesKept and
    // the widest kept (a long run stays small).
    struct Pulse {
        Time start, width;
    };
    static constexpr std::size_t kPulsesKept = 256;
    const std::deque<Pulse>& backplanePulses() const { return pulses_; }
    std::uint64_t backplanePulseCount() const { return pulseCount_; }
    Pulse widestBackplanePulse() const { return widest_; }
    bool backplaneAsserted() const;

private:
    void pinsChanged(int port, std::uint32_t changed);
    Clock& clock_;
    Gpio& gpio_;
    std::array<bool, 4> inserted_{};
    bool bpLow_ = false;
    Time bpLowAt_ = 0;
    std::deque<Pulse> pulses_;
    std::uint64_t pulseCount_ = 0;
    Pulse widest_{0, 0};
};

}  // namespace sim
