/*
 * Keeps pending callbacks in a multimap sorted by due time and runs them in that order as virtual
 * time moves forward. Callbacks due at the same time run in the order they were scheduled, because
 * a multimap inserts an equal key after the existing ones. Jitter draws use a separate seeded
 * counter.
 */
#include "clock.h"

namespace sim {

Clock::EventId Clock::schedule(Time at, std::function<void()> fn, bool background) {
    if (at < now_) at = now_;
    EventId id = nextId_++;
    events_.emplace(at, Event{id, std::move(fn), background});
    return id;
}

void Clock::cancel(EventId id) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->second.id == id) {
            events_.erase(it);
            return;
        }
    }
}

void Clock::runEventsUntil(Time t) {
    while (!events_.empty() && events_.begin()->first <= t) {
        auto it = events_.begin();
        now_ = it->first;
        auto fn = std::move(it->second.fn);
        // The entry leaves the map before its callback runs, so the callback can schedule or
        // cancel freely.
        events_.erase(it);
        fn();  // may schedule more events, also at now_
    }
}

// SplitMix64 over a counter that starts at the seed.
Time Clock::jitter(Time range) {
    if (jitter_ == 0 || range == 0) return 0;
    std::uint64_t z = (jitter_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    if (jitter_ == 0) jitter_ = 1;  // the counter wrapped onto "no jitter"
    return z % range;
}

std::optional<Time> Clock::nextEvent(bool foregroundOnly) const {
    for (const auto& [at, ev] : events_) {
        if (!foregroundOnly || !ev.background) return at;
    }
    return std::nullopt;
}

}  // namespace sim
