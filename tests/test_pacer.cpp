// velmor-sim's pacer against a wall clock the test moves: virtual time
// never runs ahead of it, and a board too slow for it falls behind, said
// once and shown by the monitor's info.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "sim/monitor.h"
#include "sim/pacer.h"

namespace {

// The host build's console with a reply that keeps the UART busy for
// about 100 ms at its line rate.
constexpr const char* kLongReply = "help\r";

}  // namespace

TEST(Pacer, VirtualTimeNeverRunsAheadOfTheWallClock) {
    FRESH_PROCESS({
        test::BootedBoard b;
        sim::Time wall = 5 * sim::kSec;  // any origin
        sim::Pacer pacer(b.board(), [&] { return wall; });
        const sim::Time v0 = b->clock().now(), w0 = wall;
        b->uart0().type(kLongReply);
        // Steps of the wall clock, small and large, none at all.
        const std::vector<sim::Time> steps = {37 * sim::kUs, 0, 1 * sim::kMs, 3 * sim::kUs, 45 * sim::kMs, 250 * sim::kUs};
        for (int i = 0; i < 600; ++i) {
            wall += steps[i % steps.size()];
            pacer.catchUp();
            ASSERT_LE(b->clock().now() - v0, wall - w0) << "step " << i;
        }
        // It kept up: with the wall clock standing, a step or two brings
        // it level (a step runs at most kStep).
        for (int i = 0; i < 3; ++i) pacer.catchUp();
        EXPECT_EQ(b->clock().now() - v0, wall - w0);
        EXPECT_EQ(pacer.behind(), 0u);
        const std::string out = b.output();
        EXPECT_NE(out.find("help"), std::string::npos);
        EXPECT_EQ(out.substr(out.size() - 5), test::kPrompt) << "the reply is out";
        EXPECT_EQ(b->pacingNote(), "");
    });
}

// settle (for scripted input with a network) ends once the firmware is
// idle, at the point it became idle, and never past the wall clock.
TEST(Pacer, SettleEndsWhenIdleWithoutPassingTheWallClock) {
    FRESH_PROCESS({
        test::BootedBoard b;
        sim::Time wall = 0;
        sim::Pacer pacer(b.board(), [&] { return wall; });
        const sim::Time v0 = b->clock().now();
        b->uart0().type(kLongReply);
        int rounds = 0;
        while (!pacer.settle()) {
            ASSERT_LE(b->clock().now() - v0, wall);
            ASSERT_LT(++rounds, 10000);
            wall += 1 * sim::kMs;
        }
        EXPECT_LE(b->clock().now() - v0, wall);
        EXPECT_GT(rounds, 20) << "the reply takes tens of milliseconds on the wire";
        const std::string out = b.output();
        EXPECT_EQ(out.substr(out.size() - 5), test::kPrompt);
    });
}

// A wall clock that runs three times as fast as the board gets through its
// time: the arrears stay bounded, the board falls behind, and says so once.
TEST(Pacer, ABoardThatCannotKeepUpFallsBehindAndSaysSoOnce) {
    FRESH_PROCESS({
        test::BootedBoard b;
        sim::Time wall = 0;
        std::vector<std::string> said;
        sim::Pacer pacer(b.board(), [&] { return wall; }, [&](const std::string& s) { said.push_back(s); });
        const sim::Time v0 = b->clock().now();
        b->uart0().type(kLongReply);
        for (int i = 0; i < 100; ++i) {
            // The host takes three times as long as each step runs.
            wall += 3 * sim::Pacer::kStep;
            const sim::Time before = b->clock().now();
            pacer.catchUp();
            EXPECT_EQ(b->clock().now() - before, sim::Pacer::kStep) << "step " << i << ": it runs as far as it may";
            ASSERT_LE(b->clock().now() - v0 + pacer.behind(), wall) << "step " << i;
            EXPECT_LE(wall - (b->clock().now() - v0) - pacer.behind(), sim::Pacer::kMaxLag + 3 * sim::Pacer::kStep)
                << "step " << i << ": the arrears stay bounded";
        }
        EXPECT_GT(pacer.behind(), 3 * sim::kSec);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], "the board cannot keep up with the wall clock: its virtual time falls behind");
        const std::string info = sim::monitorCommand(b.board(), "info");
        EXPECT_NE(info.find("virtual time: falls behind the wall clock (the board cannot keep up)"),
                  std::string::npos)
            << info;
    });
}
