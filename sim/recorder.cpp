/*
 * Formats bus accesses as text lines and filters the log by linear scan into copies that keep log
 * order.
 */
#include "recorder.h"

#include <cstdio>

namespace sim {

std::string toString(const Access& a) {
    char buf[96];
    // Time is divided down to microseconds and width turned from bytes into bits: time 1500, width
    // 4 prints 1.500us and 32.
    std::snprintf(buf, sizeof buf, "%12.3fus %s%u %08X %s %08X", a.time / 1000.0,
                  a.write ? "W" : "R", a.width * 8, a.addr, a.write ? "<-" : "->", a.value);
    std::string s(buf);
    if (a.inIrq) s += " [irq]";
    return s;
}

// Both bounds are inclusive; width is ignored, so a 4-byte access at lo - 2 is left out.
std::vector<Access> Recorder::between(std::uint32_t lo, std::uint32_t hi) const {
    std::vector<Access> out;
    for (const auto& a : log_)
        if (a.addr >= lo && a.addr <= hi) out.push_back(a);
    return out;
}

std::vector<Access> Recorder::writes() const {
    std::vector<Access> out;
    for (const auto& a : log_)
        if (a.write) out.push_back(a);
    return out;
}

std::vector<Access> Recorder::writesTo(std::uint32_t addr) const {
    std::vector<Access> out;
    for (const auto& a : log_)
        if (a.write && a.addr == addr) out.push_back(a);
    return out;
}

}  // namespace sim
