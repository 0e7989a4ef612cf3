// Keeps the board's virtual time in step with a wall clock while people
// and outside peers watch: virtual time never runs ahead of the wall
// clock, so the board's timers never fire early for a peer. A board that
// cannot keep up falls behind instead; the pacer says so once (the note
// the monitor's "info" shows, and to `say`) and from then on carries at
// most kMaxLag of arrears, so it never races to catch up.
#pragma once

#include <functional>
#include <string>

#include "clock.h"

namespace sim {

class Board;

class Pacer {
public:
    // Wall time in ns from any fixed origin, with the time the board must
    // not count left out (gdb holding the core stopped).
    using WallClock = std::function<Time()>;
    // Most virtual time one catchUp or settle runs: the caller gets back to
    // its input and sockets at least that often.
    static constexpr Time kStep = 20 * kMs;
    // Arrears carried; beyond them the board falls behind for good.
    static constexpr Time kMaxLag = 100 * kMs;

    Pacer(Board& board, WallClock wall, std::function<void(const std::string&)> say = {});

    // Runs the board up to the wall clock (at most kStep).
    void catchUp();
    // Runs until the firmware is idle and the board owes it nothing, but
    // never past the wall clock (at most kStep); true once idle. A false
    // return means: wait a little, call again.
    bool settle();

    // Virtual time the board gave up to the wall clock so far.
    Time behind() const { return behind_; }

private:
    Time target();
    void account();

    Board& board_;
    WallClock wall_;
    std::function<void(const std::string&)> say_;
    Time wall0_, virtual0_;
    Time behind_ = 0;
};

}  // namespace sim
