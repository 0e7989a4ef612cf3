#include "pacer.h"

#include <algorithm>
#include <cstdio>

#include "board.h"

namespace sim {

Pacer::Pacer(Board& board, WallClock wall, std::function<void(const std::string&)> say)
    : board_(board), wall_(std::move(wall)), say_(std::move(say)), wall0_(wall_()),
      virtual0_(board.clock().now()) {}

// Where virtual time may be now. The wall clock only moves forward; should
// it not, nothing runs.
Time Pacer::target() {
    const Time w = std::max(wall_(), wall0_);
    return virtual0_ + (w - wall0_);
}

void Pacer::catchUp() {
    const Time t = target(), now = board_.clock().now();
    if (t > now) board_.runFor(std::min(t - now, kStep));
    account();
}

bool Pacer::settle() {
    const Time t = target(), now = board_.clock().now();
    bool idle = false;
    if (t > now) idle = board_.runUntilIdle(std::min(t - now, kStep));
    account();
    return idle;
}

// Arrears beyond kMaxLag are given up: the board is too slow for the wall
// clock, and racing to catch up would fire its timers in bursts.
void Pacer::account() {
    const Time t = target(), now = board_.clock().now();
    if (t <= now + kMaxLag) return;
    const Time dropped = t - now - kMaxLag;
    wall0_ += dropped;
    const bool first = behind_ == 0;
    behind_ += dropped;
    char note[120];
    std::snprintf(note, sizeof note,
                  "virtual time: falls behind the wall clock (the board cannot keep up), %.3f s so far",
                  static_cast<double>(behind_) / kSec);
    board_.setPacingNote(note);
    if (first && say_) say_("the board cannot keep up with the wall clock: its virtual time falls behind");
}

}  // namespace sim
