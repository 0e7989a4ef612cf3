// The virtual board's timers as the part counts: a match acts when TC
// reaches the match register, and a reset on match takes TC back to 0 on
// the count after, so the period is MR + 1 counts of the prescaled clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "board/lpc210x.h"
#include "harness.h"
#include "sim/board.h"

namespace {

// Without the firmware's clock set-up the peripheral clock is the crystal
// divided by four.
constexpr std::uint64_t kPclk = 14745600 / 4;

// Virtual time of `ticks` peripheral clocks from the timer's start.
sim::Time at(std::uint64_t ticks) { return (ticks * 1000000000ull + kPclk - 1) / kPclk; }

TEST(TimerModel, AMatchWithResetGivesAPeriodOfMrPlusOneCounts) {
    struct Sample {
        std::uint64_t ticks;  // peripheral clocks since the start
        std::uint32_t tc;
        bool interrupt;  // IR bit 0, cleared after each sample
    };
    struct Case {
        const char* what;
        std::uint32_t pr, mr0, mcr;
        std::vector<Sample> samples;
    };
    const std::vector<Case> cases = {
        {"reset and interrupt on MR0 = 9: TC runs 0..9",
         0, 9, 0x3,
         {{8, 8, false}, {9, 9, true}, {10, 0, false}, {19, 9, true}, {20, 0, false}}},
        {"prescale 2, MR0 = 6: seven counts of three clocks",
         2, 6, 0x3,
         {{17, 5, false}, {18, 6, true}, {20, 6, false}, {21, 0, false}, {39, 6, true}, {42, 0, false}}},
        {"MR0 = 0 with reset: every count matches",
         0, 0, 0x3, {{1, 0, true}, {2, 0, true}, {5, 0, true}}},
        {"interrupt only: TC runs on past MR0",
         0, 9, 0x1, {{9, 9, true}, {10, 10, false}, {100, 100, false}}},
        {"stop on MR0: TC holds there", 0, 9, 0x5, {{9, 9, true}, {50, 9, false}}},
        {"reset only, no interrupt", 0, 4, 0x2, {{4, 4, false}, {5, 0, false}, {9, 4, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            sim::Timer& t = board.timer1();
            t.write(lpc::TTCR, 2, 4);
            t.write(lpc::TPR, c.pr, 4);
            t.write(0x18, c.mr0, 4);
            t.write(lpc::TMCR, c.mcr, 4);
            const sim::Time start = board.clock().now();
            t.write(lpc::TTCR, 1, 4);
            for (const auto& s : c.samples) {
                board.clock().advanceTo(start + at(s.ticks));
                EXPECT_EQ(t.read(lpc::TTC, 4), s.tc) << "after " << s.ticks << " clocks";
                EXPECT_EQ(t.read(lpc::TIR, 4) & 1u, s.interrupt ? 1u : 0u) << "after " << s.ticks << " clocks";
                t.write(lpc::TIR, 1, 4);
            }
        });
    }
}

// The interrupt event comes at the count that matches, one period after
// the one before.
TEST(TimerModel, MatchInterruptsComeEveryMrPlusOneCounts) {
    FRESH_PROCESS({
        sim::Board board;
        sim::Timer& t = board.timer1();
        t.write(lpc::TTCR, 2, 4);
        t.write(0x18, 99, 4);
        t.write(lpc::TMCR, 0x3, 4);
        const sim::Time start = board.clock().now();
        t.write(lpc::TTCR, 1, 4);
        std::vector<sim::Time> raised;
        for (int n = 0; n < 3; ++n) {
            while (!board.vic().source(lpc::VIC_TIMER1)) board.clock().advanceTo(*board.clock().nextEvent(false));
            raised.push_back(board.clock().now() - start);
            t.write(lpc::TIR, 1, 4);
        }
        EXPECT_EQ(raised, (std::vector<sim::Time>{at(99), at(199), at(299)}));
    });
}

}  // namespace

namespace {

// The network's periodic timer (timer 1, reset on MR0) ticks every 0.5 s to
// the peripheral clock: its routine acknowledges the match at the same
// point of each period.
TEST(NetTimer, TicksEveryHalfSecondToTheClock) {
    FRESH_PROCESS({
        test::BootedBoard b;
        b->recorder().start();
        b->runFor(2600 * sim::kMs);
        std::vector<sim::Time> acks;
        for (const auto& a : b->recorder().writesTo(lpc::T1_BASE + lpc::TIR))
            if (a.inIrq) acks.push_back(a.time);
        ASSERT_GE(acks.size(), 5u);
        for (std::size_t i = 2; i < acks.size(); ++i) {
            const std::int64_t off = static_cast<std::int64_t>(acks[i] - acks[i - 1]) - 500 * sim::kMs;
            EXPECT_LE(std::abs(off), 2) << "period " << i << " is off by " << off << " ns";
        }
    });
}

}  // namespace
