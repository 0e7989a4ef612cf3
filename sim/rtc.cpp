/*
 * Works out the time from the simulated clock on demand instead of ticking. The count is base_
 * plus the whole seconds since startedAt_ while the clock runs, and base_ alone while it stands.
 * Control writes set both, and reads split the count into fields.
 */
#include "rtc.h"

#include <cstdio>

#include "board.h"

namespace sim {

std::uint64_t Rtc::seconds() const {
    if (!running()) return base_;
    return base_ + (clock_.now() - startedAt_) / kSec;
}

std::uint32_t Rtc::read(std::uint32_t offset, unsigned) {
    if (offset == 0x14 && running() && clock_.now() < ctime0Until_) return ctime0_;
    // Only the time registers need the divisions.
    std::uint32_t sec = 0, min = 0, hour = 0, day = 0;
    if (offset >= 0x14) {
        const std::uint64_t s = seconds();
        sec = s % 60, min = (s / 60) % 60, hour = (s / 3600) % 24, day = static_cast<std::uint32_t>(s / 86400);
    }
    switch (offset) {
        case 0x00: return ilr_;
        case 0x04: return 0;  // clock tick counter: not modelled below a second
        case 0x08: return ccr_;
        case 0x0C: return ciir_;
        case 0x10: return amr_;
        case 0x14:  // CTIME0
            // Day 1, 01:01:01 is 90061 s and packs to 0x01010101; the weekday is just the day
            // count modulo 7.
            ctime0_ = sec | (min << 8) | (hour << 16) | ((day % 7) << 24);
            if (running()) {
                const Time in = clock_.now() - startedAt_;
                // At 2.3 s after the start, 0.3 s of the second is gone, so the value holds for
                // another 0.7 s.
                ctime0Until_ = clock_.now() + (kSec - in % kSec);
            }
            return ctime0_;
        case 0x18: return 1 + day % 28;                                         // CTIME1
        case 0x1C: return 1 + day % 365;                                        // CTIME2
        case 0x20: return sec;
        case 0x24: return min;
        case 0x28: return hour;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "RTC register 0x%08X is not modelled", 0xE0024000u + offset);
    Board::current().fault(msg);
}

void Rtc::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    switch (offset) {
        // Writing a one clears that flag; zeros leave theirs alone.
        case 0x00: ilr_ &= ~value; return;
        case 0x08: {
            bool was = running();
            // Taken before ccr_ changes, because seconds() depends on the enable bit.
            std::uint64_t s = seconds();
            ccr_ = value & 0x1F;
            if (ccr_ & 2u) s = 0;  // CTCRST
            base_ = s;
            if (running() && (!was || (ccr_ & 2u))) startedAt_ = clock_.now();
            // A reset or stop makes the kept CTIME0 stale before its second is over.
            ctime0Until_ = 0;
            return;
        }
        case 0x0C: ciir_ = value & 0xFF; return;
        case 0x10: amr_ = value & 0xFF; return;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "RTC register 0x%08X is not modelled", 0xE0024000u + offset);
    Board::current().fault(msg);
}

}  // namespace sim
