/*
 * Ties the LEDs, SFP cages and backplane line to GPIO pins. LED and cage power states are read
 * from the pins on request, while inserting or removing a module drives its present line. Pin
 * changes on port 0 are turned into timed low pulses.
 */
#include "devices.h"

#include "gpio.h"

namespace sim {

namespace {
constexpr int kGreenLedPin = 25;   // P1.25
constexpr int kOrangeLedPin = 24;  // P1.24
constexpr int kSfpPresentPin = 16; // P1.16 + cage
constexpr int kBackplanePin = 8;   // P0.8
}  // namespace

BoardDevices::BoardDevices(Clock& clock, Gpio& gpio) : clock_(clock), gpio_(gpio) {
    // An empty cage holds its module-present line low.
    for (int cage = 0; cage < 4; ++cage) gpio_.drive(1, kSfpPresentPin + cage, false);
    gpio_.onChange([this](int port, std::uint32_t changed) { pinsChanged(port, changed); }, 1u << kBackplanePin, 0);
}

bool BoardDevices::greenLed() const { return gpio_.level(1, kGreenLedPin); }
bool BoardDevices::orangeLed() const { return gpio_.level(1, kOrangeLedPin); }

bool BoardDevices::sfpPowered(int cage) const {
    // Cage 0 has its power pin on port 0; cages 1 to 3 use P1.21 to P1.23.
    return cage == 0 ? gpio_.level(0, 22) : gpio_.level(1, 20 + cage);
}

void BoardDevices::insertSfp(int cage) {
    inserted_[cage] = true;
    gpio_.drive(1, kSfpPresentPin + cage, true);
}

void BoardDevices::removeSfp(int cage) {
    inserted_[cage] = false;
    gpio_.drive(1, kSfpPresentPin + cage, false);
}

// The backplane sees the line only while P0.8 is an output.
bool BoardDevices::backplaneAsserted() const {
    return gpio_.isOutput(0, kBackplanePin) && !gpio_.level(0, kBackplanePin);
}

void BoardDevices::pinsChanged(int port, std::uint32_t) {
    if (port != 0) return;
    // Comparing with bpLow_ makes repeated calls at the same state harmless. A pin that is no
    // longer an output counts as not low, which also ends a pulse.
    bool low = backplaneAsserted();
    if (low && !bpLow_) {
        bpLow_ = true;
        bpLowAt_ = clock_.now();
    } else if (!low && bpLow_) {
        bpLow_ = false;
        const Pulse pulse{bpLowAt_, clock_.now() - bpLowAt_};
        if (pulses_.size() == kPulsesKept) pulses_.pop_front();
        pulses_.push_back(pulse);
        ++pulseCount_;
        // Of equally wide pulses the earliest stays, even after it has left the deque.
        if (pulse.width > widest_.width) widest_ = pulse;
    }
}

}  // namespace sim
