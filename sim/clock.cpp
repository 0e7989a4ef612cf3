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

void Clock::advanceTo(Time t) {
    while (!events_.empty() && events_.begin()->first <= t) {
        auto it = events_.begin();
        now_ = it->first;
        auto fn = std::move(it->second.fn);
        events_.erase(it);
        fn();  // may schedule more events, also at now_
    }
    if (t > now_) now_ = t;
}

std::optional<Time> Clock::nextEvent(bool foregroundOnly) const {
    for (const auto& [at, ev] : events_) {
        if (!foregroundOnly || !ev.background) return at;
    }
    return std::nullopt;
}

}  // namespace sim
