// Test harness: a fresh process per test (module state is static, as on the
// chip), a booted firmware on the virtual board, console helpers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {
class Arm7;
}

// The firmware's and the pin test's main(), renamed in the host build.
int velmorFirmwareMain();
int pintestMain();

namespace test {

// Runs body in a forked child; gtest failures inside it fail the test.
// The child's exit status is returned for tests that expect a given one
// (a power cut, say); a body that returns normally exits 0.
int inFreshProcess(const std::function<void()>& body);

// Runs body in a fresh process and expects it to pass.
#define FRESH_PROCESS(...)                                                 \
    do {                                                                  \
        int velmorChildStatus = ::test::inFreshProcess([&] __VA_ARGS__);       \
        EXPECT_EQ(velmorChildStatus, 0) << "the test's process failed";   \
    } while (0)

// What a BootedBoard runs: the host build of the firmware (linked into the
// tests), or the cross-compiled image on the emulated ARM7 against the same
// board models. Chosen per process by VELMOR_TARGET ("host", the default, or
// "image"), so one binary runs the same scenarios on either.
enum class Target { Host, Image };
Target target();
inline bool onImage() { return target() == Target::Image; }
// VELMOR_TARGET=image-exact: the image target with the emulated core taking
// interrupts at instruction granularity (velmor-sim's --irq-exact).
bool irqExact();
// The ARM build folder: VELMOR_ARM_BUILD_DIR from the environment, else
// the build's.
std::string armBuildDir();
// The image a BootedBoard loads on the image target: its firmware.elf.
std::string imagePath();
// velmor-sim as a user runs it on the target: the program with the tests'
// seed (kSimSeed), then --image and the image on the image target. As
// arguments, and as the start of a shell command line.
std::vector<std::string> simArgv();
std::string simCommand();
// The host program with the tests' seed alone, for a test that names its
// image itself (or none).
std::string simHostCommand();
// The seed of every velmor-sim run of the tests: 0, no timing jitter, the
// world the tests' expectations describe; and each run the same run.
inline constexpr const char* kSimSeed = "0";

// A virtual board with the firmware booted to its first prompt, on the
// target the process runs for.
class BootedBoard {
public:
    explicit BootedBoard(const sim::BoardOptions& options = {},
                         const std::function<void(sim::Board&)>& beforeBoot = {});
    ~BootedBoard();
    BootedBoard(const BootedBoard&) = delete;
    BootedBoard& operator=(const BootedBoard&) = delete;
    sim::Board& board() { return *board_; }
    sim::Board* operator->() { return board_.get(); }

    // What the console printed while booting (the first prompt).
    const std::string& bootOutput() const { return bootOutput_; }
    // Console output since the last call.
    std::string output() { return board_->uart0().takeOutput(); }
    // Types the text, runs until idle, returns what the console printed.
    std::string type(const std::string& text);
    // Types one command line ending in CR; returns the reply without the
    // prompt that follows it.
    std::string command(const std::string& line);

private:
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<sim::Arm7> arm_;  // the image's core; detached before the board goes
    std::string bootOutput_;
};

inline constexpr const char* kPrompt = "\r\n-> ";

}  // namespace test
