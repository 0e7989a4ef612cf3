// The pin test image's main on the virtual board: every pin of both ports
// ends as a high output, and nothing but pin select and GPIO is touched.
#include <gtest/gtest.h>

#include "board/lpc210x.h"
#include "harness.h"

TEST(PinTest, EveryPinOfBothPortsIsAHighOutput) {
    FRESH_PROCESS({
        sim::Board board;
        board.recorder().start();
        board.boot(pintestMain);
        EXPECT_TRUE(board.runUntilIdle());
        for (int port = 0; port < 2; ++port) {
            EXPECT_EQ(board.gpio().direction(port), 0xFFFFFFFFu) << "port " << port;
            EXPECT_EQ(board.gpio().levels(port), 0xFFFFFFFFu) << "port " << port;
        }
        for (int pin = 0; pin < 32; ++pin) EXPECT_EQ(board.gpio().function(0, pin), 0u);

        const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
            {lpc::PINSEL0, 0},          {lpc::PINSEL1, 0},
            {lpc::IO0SET, 0xFFFFFFFF},  {lpc::IO0CLR, 0},
            {lpc::IO0DIR, 0xFFFFFFFF},  {lpc::IO1SET, 0xFFFFFFFF},
            {lpc::IO1CLR, 0},           {lpc::IO1DIR, 0xFFFFFFFF},
        };
        const auto& log = board.recorder().accesses();
        ASSERT_EQ(log.size(), expected.size()) << "only the eight writes, nothing read";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(log[i].write);
            EXPECT_EQ(log[i].addr, expected[i].first) << i;
            EXPECT_EQ(log[i].value, expected[i].second) << i;
        }
    });
}
