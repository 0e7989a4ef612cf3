#include "timer.h"

#include <algorithm>
#include <cstdio>

#include "board.h"
#include "vic.h"

namespace sim {

namespace {
constexpr std::uint64_t kNsPerSec = 1000000000ull;
}

Timer::Timer(const char* name, Clock& clock, Vic& vic, int vicSource, PclkFn pclk)
    : name_(name), clock_(clock), vic_(vic), source_(vicSource), pclk_(std::move(pclk)) {}

// Increments of TC from its present value until it next equals `target`,
// or ~0 when it never will. A match with reset sends TC to 0 on the count
// after the match, so TC runs 0..MR: MR + 1 counts a period.
std::uint64_t Timer::countsUntil(std::uint32_t target) const {
    // The first reset value the count meets going up from `from`.
    auto resetFrom = [this](std::uint64_t from) {
        std::uint64_t r = 1ull << 32;  // no reset: the counter wraps at 2^32
        for (int m = 0; m < 4; ++m)
            if (((mcr_ >> (3 * m)) & 2u) && mr_[m] >= from && mr_[m] < r) r = mr_[m];
        return r;
    };
    const std::uint64_t end = resetFrom(tc_);
    if (target > tc_ && target <= end) return target - tc_;
    // Up to the reset (or the wrap), then from 0.
    const std::uint64_t toZero = end - tc_ + (end == 1ull << 32 ? 0 : 1);
    if (target <= resetFrom(0)) return toZero + target;
    return ~0ull;
}

// One count of TC: to 0 after a match with reset, else up by one; then the
// matches at the new value.
void Timer::count() {
    bool reset = false;
    for (int m = 0; m < 4; ++m)
        if (((mcr_ >> (3 * m)) & 2u) && tc_ == mr_[m]) reset = true;
    tc_ = reset ? 0 : tc_ + 1;
    for (int m = 0; m < 4; ++m) {
        if (tc_ != mr_[m]) continue;
        const std::uint32_t act = (mcr_ >> (3 * m)) & 7u;
        if (act & 1u) ir_ |= 1u << m;
        if (act & 4u) {
            // Stop: TC and PC hold; with reset as well, TC holds at 0.
            tcr_ &= ~1u;
            if (act & 2u) tc_ = 0;
        }
    }
}

// Brings PC and TC up to the present, applying each match on the way.
void Timer::sync() {
    Time now = clock_.now();
    std::uint64_t elapsed = now - lastSync_;
    lastSync_ = now;
    if (!(tcr_ & 1u) || (tcr_ & 2u)) {
        fracPs_ = 0;
        return;
    }
    // fracPs_ carries the remainder of elapsed ns x PCLK between syncs, so
    // the count is exact however the accesses fall.
    std::uint64_t total = elapsed * pclk_() + fracPs_;
    std::uint64_t ticks = total / kNsPerSec;
    fracPs_ = total % kNsPerSec;
    const std::uint64_t perTc = std::uint64_t(pr_) + 1;
    while (ticks > 0 && (tcr_ & 1u)) {
        // PCLK ticks until TC next counts
        const std::uint64_t toInc = perTc - pc_;
        if (ticks < toInc) {
            pc_ += static_cast<std::uint32_t>(ticks);
            break;
        }
        ticks -= toInc;
        pc_ = 0;
        count();
        // Skip ahead in bulk up to the count before the next value where a
        // match acts, which the loop then takes one by one.
        std::uint64_t skip = ticks / perTc;
        for (int m = 0; m < 4 && skip > 0; ++m)
            if ((mcr_ >> (3 * m)) & 7u) skip = std::min(skip, countsUntil(mr_[m]) - 1);
        if (skip > 0) {
            tc_ += static_cast<std::uint32_t>(skip);
            ticks -= skip * perTc;
        }
    }
    vic_.setSource(source_, ir_ != 0);
}

void Timer::reschedule() {
    if (event_) clock_.cancel(event_);
    event_ = 0;
    if (!(tcr_ & 1u) || (tcr_ & 2u)) return;
    std::uint64_t nearest = ~0ull;
    for (int m = 0; m < 4; ++m)
        if ((mcr_ >> (3 * m)) & 1u)  // only interrupting matches need an event
            nearest = std::min(nearest, countsUntil(mr_[m]));
    if (nearest == ~0ull) return;
    std::uint64_t ticks = (nearest - 1) * (std::uint64_t(pr_) + 1) + (pr_ + 1 - pc_);
    std::uint64_t need = ticks * kNsPerSec;
    std::uint64_t ns = need > fracPs_ ? (need - fracPs_ + pclk_() - 1) / pclk_() : 0;
    event_ = clock_.scheduleIn(ns, [this] { onMatch(); }, true);
}

void Timer::onMatch() {
    event_ = 0;
    sync();
    vic_.setSource(source_, ir_ != 0);
    reschedule();
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned) {
    sync();
    switch (offset) {
        case 0x00: return ir_;
        case 0x04: return tcr_;
        case 0x08: return tc_;
        case 0x0C: return pr_;
        case 0x10: return pc_;
        case 0x14: return mcr_;
        case 0x18: case 0x1C: case 0x20: case 0x24: return mr_[(offset - 0x18) / 4];
        case 0x28: return ccr_;
        case 0x3C: return emr_;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "%s has no register at offset 0x%02X", name_, offset);
    Board::current().fault(msg);
}

void Timer::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    sync();
    switch (offset) {
        case 0x00: ir_ &= ~value; break;
        case 0x04:
            tcr_ = value & 3u;
            if (tcr_ & 2u) tc_ = pc_ = 0;
            break;
        case 0x08: tc_ = value; break;
        case 0x0C: pr_ = value; break;
        case 0x10: pc_ = value; break;
        case 0x14: mcr_ = value & 0xFFF; break;
        case 0x18: case 0x1C: case 0x20: case 0x24: mr_[(offset - 0x18) / 4] = value; break;
        case 0x28: ccr_ = value; break;
        case 0x3C: emr_ = value; break;
        default: {
            char msg[64];
            std::snprintf(msg, sizeof msg, "%s has no register at offset 0x%02X", name_, offset);
            Board::current().fault(msg);
        }
    }
    vic_.setSource(source_, ir_ != 0);
    reschedule();
}

}  // namespace sim
