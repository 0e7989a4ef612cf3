// Deterministic virtual time of the board: nanoseconds since power-on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace sim {

using Time = std::uint64_t;
constexpr Time kNs = 1;
constexpr Time kUs = 1000;
constexpr Time kMs = 1000 * kUs;
constexpr Time kSec = 1000 * kMs;

class Clock {
public:
    using EventId = std::uint64_t;

    Time now() const { return now_; }

    // Foreground events are work the board still owes (a character on the
    // wire, a write cycle finishing); background ones recur for ever (a
    // periodic timer). Running "until idle" waits only for foreground ones.
    EventId schedule(Time at, std::function<void()> fn, bool background = false);
    EventId scheduleIn(Time delay, std::function<void()> fn, bool background = false) {
        return schedule(now_ + delay, std::move(fn), background);
    }
    void cancel(EventId id);

    // Moves time forward, running every event that falls due on the way.
    void advance(Time dt) { advanceTo(now_ + dt); }
    void advanceTo(Time t) {
        if (!events_.empty() && events_.begin()->first <= t) runEventsUntil(t);
        if (t > now_) now_ = t;
    }

    std::optional<Time> nextEvent(bool foregroundOnly) const;
    // The time of the next event of either kind; kNever when none.
    static constexpr Time kNever = ~Time{0};
    Time nextEventTime() const { return events_.empty() ? kNever : events_.begin()->first; }

    // The world outside the controller is not in step with its crystal: a
    // character starts at any moment, a frame takes the switch a varying
    // time. Models draw such delays here, in [0, range), from a seeded
    // sequence (seed 0: no jitter, every delay 0), so a run repeats
    // exactly for its seed.
    void seedJitter(std::uint64_t seed) { jitter_ = seed; }
    Time jitter(Time range);

private:
    void runEventsUntil(Time t);
    struct Event {
        EventId id;
        std::function<void()> fn;
        bool background;
    };
    Time now_ = 0;
    EventId nextId_ = 1;
    std::uint64_t jitter_ = 0;
    std::multimap<Time, Event> events_;
};

}  // namespace sim
