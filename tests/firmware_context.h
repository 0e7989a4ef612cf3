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

namespace test {

namespace detail {
inline std::function<void()>& firmwareBody() {
    static std::function<void()> body;
    return body;
}
// After the body, sleep as the main loop does: IRQ let in between waits, so
// the drivers' routines (the UART's transmit refill) keep running.
inline int firmwareEntry() {
    firmwareBody()();
    for (;;) {
        cpu::setCpsr(cpu::getCpsr() & ~0x80u);
        cpu::idleWait();
    }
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
