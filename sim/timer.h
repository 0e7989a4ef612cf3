// Timers 0 and 1: a prescaler and a 32-bit counter on the peripheral clock,
// four match registers with interrupt, reset and stop actions. A match acts
// when TC reaches MR; a reset takes TC to 0 on the count after, so a timer
// that resets on MR has a period of MR + 1 counts.
#pragma once

#include <cstdint>
#include <functional>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Vic;

class Timer : public Peripheral {
public:
    using PclkFn = std::function<std::uint32_t()>;
    Timer(const char* name, Clock& clock, Vic& vic, int vicSource, PclkFn pclk);
    const char* name() const override { return name_; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

private:
    void sync();        // bring TC/PC up to now
    void count();       // one count of TC
    std::uint64_t countsUntil(std::uint32_t target) const;
    void reschedule();  // next match event
    void onMatch();
    Time tickNs() const;  // one PCLK period
    const char* name_;
    Clock& clock_;
    Vic& vic_;
    int source_;
    PclkFn pclk_;
    std::uint32_t ir_ = 0, tcr_ = 0, tc_ = 0, pr_ = 0, pc_ = 0, mcr_ = 0;
    std::uint32_t mr_[4] = {}, ccr_ = 0, emr_ = 0;
    Time lastSync_ = 0;
    std::uint64_t fracPs_ = 0;  // picoseconds carried between syncs
    Clock::EventId event_ = 0;
};

}  // namespace sim
