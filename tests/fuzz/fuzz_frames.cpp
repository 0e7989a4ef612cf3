// Fuzz target: every input is an Ethernet frame that the switch chip queues
// for its CPU port. The booted firmware takes it as it takes any frame (the
// switch interrupt, the frame reader through the bus, the dispatch by type
// into the stack and whatever the stack sends back through the writer),
// and now and then the stack's periodic timer runs. The firmware is booted
// once; its state carries from one frame to the next, as on the board.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/board.h"
#include "sim/cpuport.h"

namespace {

// Larger inputs only repeat the oversize path, more slowly.
constexpr std::size_t kMaxFrame = 4096;

sim::Board* board = nullptr;
unsigned frames = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sim::BoardOptions options;
    board = new sim::Board(options);
    board->boot(sim::firmwareReset);
    (void)board->runUntilIdle();
    (void)board->uart0().takeOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxFrame) return -1;
    const std::vector<std::uint8_t> frame(data, data + size);
    if (!board->zl().cpuPort().deliver(frame, 0)) return 0;
    (void)board->runUntilIdle();
    if (++frames % 16 == 0) board->runFor(sim::kSec / 2);
    // What the board keeps for tests would only grow here.
    (void)board->uart0().takeOutput();
    board->zl().clearCycles();
    board->zl().clearFrameLog();
    return 0;
}
