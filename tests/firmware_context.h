// Runs test code as the firmware: on the board's firmware stack, where a
// wait (the idle call, a spin) hands control back to the board so that time
// and devices move on. For module tests that need no start-up sequence.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "board/seam.h"
#include "harness.h"
#include "sim/board.h"

// FRESH_PROCESS for bodies with commas outside parentheses (braced lists
// and initialisers): the variadic form keeps them.
#define IN_FRESH_PROCESS(...) EXPECT_EQ(::test::inFreshProcess([&] __VA_ARGS__), 0)

namespace test {

namespace detail {
inline std::function<void()>& firmwareBody() {
    static std::function<void()> body;
    return body;
}
inline int firmwareEntry() {
    firmwareBody()();
    for (;;) cpu::idleWait();
}
}  // namespace detail

// Boots body as the firmware's main and runs until it and the board are idle.
inline void runAsFirmware(sim::Board& board, std::function<void()> body) {
    detail::firmwareBody() = std::move(body);
    board.boot(detail::firmwareEntry);
    EXPECT_TRUE(board.runUntilIdle()) << "firmware did not settle";
}

using Write = std::pair<std::uint32_t, std::uint32_t>;  // address, value

inline std::vector<Write> writesSeen(const sim::Recorder& recorder) {
    std::vector<Write> out;
    for (const auto& a : recorder.writes()) out.emplace_back(a.addr, a.value);
    return out;
}

}  // namespace test
