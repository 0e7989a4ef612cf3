// What the hardware saw: every register access of the firmware, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"

namespace sim {

struct Access {
    Time time;
    bool write;
    unsigned width;  // bytes
    std::uint32_t addr;
    std::uint32_t value;
    bool inIrq;  // made by an interrupt routine
};

std::string toString(const Access& a);

class Recorder {
public:
    // Off by default: a busy console polls the UART thousands of times.
    void start() { on_ = true; }
    void stop() { on_ = false; }
    void clear() { log_.clear(); }
    bool recording() const { return on_; }

    void add(const Access& a) {
        if (on_) log_.push_back(a);
    }

    const std::vector<Access>& accesses() const { return log_; }
    // Accesses to addresses in [lo, hi].
    std::vector<Access> between(std::uint32_t lo, std::uint32_t hi) const;
    std::vector<Access> writes() const;
    std::vector<Access> writesTo(std::uint32_t addr) const;

private:
    bool on_ = false;
    std::vector<Access> log_;
};

}  // namespace sim
