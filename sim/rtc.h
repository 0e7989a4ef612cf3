// The real-time clock; the firmware enables it and reads its time register
// as a short delay.
#pragma once

#include <cstdint>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Rtc : public Peripheral {
public:
    explicit Rtc(Clock& clock) : clock_(clock) {}
    const char* name() const override { return "RTC"; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;
    bool running() const { return ccr_ & 1u; }

private:
    std::uint64_t seconds() const;
    Clock& clock_;
    std::uint32_t ilr_ = 0, ccr_ = 0, ciir_ = 0, amr_ = 0;
    Time startedAt_ = 0;
    std::uint64_t base_ = 0;  // seconds counted before the last start
    // CTIME0 as last worked out, good until the next second begins (the
    // firmware's bus delays read it over and over).
    std::uint32_t ctime0_ = 0;
    Time ctime0Until_ = 0;
};

}  // namespace sim
