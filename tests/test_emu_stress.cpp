// The switch's interrupt raised after every instruction of the functions
// that the firmware's task code and its interrupt routines share, on the
// image (the emulated core's stress hook; the host build's counterpart is
// Board::onTaskAccess). A scenario runs step after step on one board; in
// step k the chip gets news (a link-change interrupt frame) right after the
// k-th instruction of the function's first call in that step, until k
// passes the call's last instruction (its return). Each step must give the
// replies, frames and chip registers of the same step on a board without
// the news, plus exactly one line for the news: no event lost or doubled,
// and every bus cycle by the chip's rules (a broken one stops the board).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu_image.h"
#include "harness.h"
#include "sim/emu/arm7.h"
#include "test_uip_frames.h"

namespace {

using uiptest::Bytes;

const std::string& kFirmware = test::kFirmwareImage;

// What the firmware prints for the news raised: one line per frame.
const std::string kNewsLine = "IRQ CTRL1: port[02] LnkStat[1] LHB:change[0] detect[0] tmout[0]\r\n";

// What a step left: console output, frames sent on port 0.
struct StepResult {
    std::string console;
    std::vector<Bytes> frames;
};

// What is raised: the news, or a second echo request arriving (the chip's
// frame interrupt while the first one's is being served).
enum class Raise { News, SecondRequest };
constexpr unsigned kSecondSeq = 9;
Bytes secondRequest() { return uiptest::pingFrame(1, kSecondSeq, Bytes(18, 0xA5)); }
bool answersSecond(const Bytes& f) {
    return f.size() >= 42 && f[23] == 1 && f[34] == 0 && f[40] == 0 && f[41] == kSecondSeq;
}
// Frames as compared across the runs: an extra reply moves the IP
// identification of every later one, and with it the header checksum.
std::vector<Bytes> withoutIpIds(std::vector<Bytes> frames) {
    for (Bytes& f : frames)
        if (f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00)
            for (std::size_t at : {18, 19, 24, 25}) f[at] = 0;
    return frames;
}

// The image booted in the exact interrupt mode, its stressed function
// watched: in each step, its first call (in either mode) is the one
// looked at.
struct Session {
    std::unique_ptr<sim::Board> board = std::make_unique<sim::Board>();
    std::unique_ptr<sim::Arm7> arm = std::make_unique<sim::Arm7>(*board);
    std::vector<Bytes> frames;
    // The step's call: which one, how long, the register accesses it made.
    bool armed = false, chosen = false, chosenInIrq = false;
    std::uint64_t chosenCall = 0, raiseAfter = 0, length = 0, raisedAt = 0;
    std::size_t firstAccess = 0, endAccess = 0;
    Raise raise;

    Session(const std::string& symbol, Raise what) : raise(what) {
        std::string err;
        EXPECT_TRUE(arm->load(kFirmware, err)) << err;
        const std::uint32_t entry = arm->symbol(symbol);
        EXPECT_NE(entry, 0u) << "the image has no " << symbol;
        arm->afterEachInstruction(entry, [this](const sim::Arm7::CallPoint& p) { point(p); });
        board->zl().plug(0);
        board->zl().onWireTransmit([this](int port, const Bytes& f) {
            if (port == 0) frames.push_back(f);
        });
        board->recorder().start();
        EXPECT_TRUE(board->runUntilIdle(sim::kSec));
        board->uart0().takeOutput();
    }
    ~Session() { arm.reset(); }

    void point(const sim::Arm7::CallPoint& p) {
        if (armed && !chosen) {
            chosen = true;
            chosenCall = p.call;
            chosenInIrq = p.inIrq;
            firstAccess = board->recorder().accesses().size();
        }
        if (!chosen || !armed || p.call != chosenCall || p.inIrq != chosenInIrq) return;
        if (p.n == raiseAfter) {
            raisedAt = p.n;
            if (raise == Raise::News)
                board->zl().queueInterruptFrame(sim::Zl50409::linkChangeFrame(2));
            else
                board->zl().injectFrame(0, secondRequest());
        }
        if (p.returned) {
            length = p.n;
            endAccess = board->recorder().accesses().size();
            armed = false;
        }
    }

    // Runs one step, the news raised after the call's `after`-th
    // instruction (0: never).
    StepResult step(const std::function<void(sim::Board&)>& scenario, std::uint64_t after) {
        armed = true;
        chosen = false;
        raiseAfter = after;
        raisedAt = length = 0;
        const std::size_t before = frames.size();
        scenario(*board);
        EXPECT_TRUE(board->runUntilIdle(sim::kSec));
        return {board->uart0().takeOutput(), {frames.begin() + static_cast<long>(before), frames.end()}};
    }
};

struct StressCase {
    const char* symbol;
    // Whether the whole call keeps IRQ off around its bus cycles: then no
    // access of an interrupt routine may fall among the call's (in task
    // context).
    bool guardedWhole;
    std::function<void(sim::Board&)> scenario;
    // The step's call must be at least this long (its return included).
    std::uint64_t minLength;
    Raise raise = Raise::News;
};

// Runs the stressed steps, then as many plain ones on a fresh board, and
// compares them step by step.
void stress(const StressCase& c) {
    FRESH_PROCESS({
        std::vector<StepResult> stressed;
        std::vector<std::uint8_t> registers;
        std::uint64_t length = 0;
        {
            Session s(c.symbol, c.raise);
            for (std::uint64_t k = 1;; ++k) {
                SCOPED_TRACE("news after instruction " + std::to_string(k));
                stressed.push_back(s.step(c.scenario, k));
                ASSERT_TRUE(s.chosen) << "the step made no call of " << c.symbol;
                if (k == 1) length = s.length;
                if (s.raisedAt == 0) {
                    // The call was over before its k-th instruction: every
                    // point of it has had its step.
                    EXPECT_GT(k, s.length);
                    break;
                }
                ASSERT_LT(k, 10000u) << "no end";
                if (c.guardedWhole && !s.chosenInIrq) {
                    // From the call's first register access to its last,
                    // the routine may not come in (before and after, it may).
                    const auto& log = s.board->recorder().accesses();
                    std::size_t first = s.endAccess, last = s.firstAccess;
                    for (std::size_t i = s.firstAccess; i < s.endAccess; ++i)
                        if (!log[i].inIrq) first = std::min(first, i), last = i;
                    for (std::size_t i = first; i < last; ++i)
                        ASSERT_FALSE(log[i].inIrq) << "an interrupt routine's access inside the call, at " << i;
                }
                EXPECT_EQ(s.board->zl().interruptFramesQueued(), 0u) << "news left unread";
            }
            EXPECT_EQ(s.board->zl().framesLost(), 0u);
            for (unsigned i = 0; i < 0x1000; ++i) registers.push_back(s.board->zl().reg(static_cast<std::uint16_t>(i)));
        }
        std::printf("[ figures  ] %s: %llu instructions a call, %zu steps\n", c.symbol,
                    static_cast<unsigned long long>(length), stressed.size());
        EXPECT_GE(length, c.minLength);
        Session plain(c.symbol, c.raise);
        for (std::size_t k = 0; k < stressed.size(); ++k) {
            SCOPED_TRACE("step " + std::to_string(k + 1));
            const StepResult p = plain.step(c.scenario, 0);
            StepResult s = stressed[k];
            const bool last = k + 1 == stressed.size();
            if (!last && c.raise == Raise::News) {
                const std::size_t at = s.console.find(kNewsLine);
                ASSERT_NE(at, std::string::npos) << "the news never reached the console:\n" << s.console;
                s.console.erase(at, kNewsLine.size());
            }
            if (!last && c.raise == Raise::SecondRequest) {
                const auto it = std::find_if(s.frames.begin(), s.frames.end(), answersSecond);
                ASSERT_NE(it, s.frames.end()) << "the second request went unanswered";
                s.frames.erase(it);
            }
            // The news once, and nothing else changed.
            EXPECT_EQ(s.console, p.console);
            EXPECT_TRUE(withoutIpIds(s.frames) == withoutIpIds(p.frames))
                << s.frames.size() << " frames, without the news " << p.frames.size();
            if (::testing::Test::HasFailure()) break;
        }
        for (unsigned i = 0; i < 0x1000; ++i)
            EXPECT_EQ(registers[i], plain.board->zl().reg(static_cast<std::uint16_t>(i))) << "register " << i;
    });
}

void typeLine(sim::Board& board, const char* line) { board.uart0().type(std::string(line) + "\r"); }

// An echo request of the least size (60 bytes on the wire).
void ping(sim::Board& board) { board.zl().injectFrame(0, uiptest::pingFrame(1, 7, Bytes(18, 0x5A))); }

}  // namespace

TEST(EmulatedImageStress, NewsAfterEveryInstructionOfAnIndexedRead) {
    REQUIRE_FIRMWARE();
    stress({"_Z18zarlinkIndexedReadt", true, [](sim::Board& b) { typeLine(b, "zl read fff"); }, 20});
}

TEST(EmulatedImageStress, NewsAfterEveryInstructionOfAnIndexedWrite) {
    REQUIRE_FIRMWARE();
    stress({"_Z19zarlinkIndexedWriteth", true, [](sim::Board& b) { typeLine(b, "zl write 710 00"); }, 20});
}

TEST(EmulatedImageStress, NewsAfterEveryInstructionOfAFrameRead) {
    REQUIRE_FIRMWARE();
    stress({"_Z22zarlinkFrameReadBlocksPhjPb", false, ping, 100});
}

TEST(EmulatedImageStress, NewsAfterEveryInstructionOfAFrameWrite) {
    REQUIRE_FIRMWARE();
    stress({"_Z22zarlinkFrameWriteBurstPKhjPj", false, ping, 50});
}

// The event queue: a post (the step's first is the switch routine's for the
// frame, in IRQ mode: the news comes while the routine serves the frame)
// and a take (in the main loop, with IRQ off). A frame rather than a typed
// line: news printed while a line is typed takes the transmitter, and the
// echo that finds it full is lost by design.
TEST(EmulatedImageStress, NewsAfterEveryInstructionOfAnEventPost) {
    REQUIRE_FIRMWARE();
    stress({"_ZN12_GLOBAL__N_14postEPmi", true, ping, 8});
}

TEST(EmulatedImageStress, NewsAfterEveryInstructionOfAnEventTake) {
    REQUIRE_FIRMWARE();
    stress({"_ZN12_GLOBAL__N_18takeFromEPmPi", true, ping, 8});
}

// The switch's own routine (IRQ mode) serving the frame: news that comes
// after it read the interrupt register finds the line still low, so EINT0
// sees no new edge; the routine must serve it before it returns. And the
// unmask at the end of the frame's handler (a read-modify-write of 0x306
// with IRQ off), after which an edge must come for news held by the mask.
TEST(EmulatedImageStress, NewsAfterEveryInstructionOfTheSwitchRoutine) {
    REQUIRE_FIRMWARE();
    stress({"_ZN12_GLOBAL__N_110zarlinkIsrEv", false, ping, 40});
}

TEST(EmulatedImageStress, NewsAfterEveryInstructionOfAnUnmask) {
    REQUIRE_FIRMWARE();
    stress({"_Z21zarlinkEventUnmaskIrqh", true, ping, 40});
}

// A PHY register read: indexed operations one by one with status polls
// between them (the routine may come in between them, not inside one).
TEST(EmulatedImageStress, NewsAfterEveryInstructionOfAnMiiRead) {
    REQUIRE_FIRMWARE();
    stress({"_Z14zarlinkMiiReadhhPt", false,
            [](sim::Board& b) {
                // The second line once the first's reply is back, as a
                // person types: pasted, its echo is best effort (the
                // reply fills the transmit ring) and would depend on the
                // step's timing.
                typeLine(b, "mii phy 9");
                EXPECT_TRUE(b.runUntilIdle(sim::kSec));
                typeLine(b, "mii read 2");
            },
            40});
}

// "poll": the routine's work in the main loop, in one IRQ-off stretch.
TEST(EmulatedImageStress, NewsAfterEveryInstructionOfAPoll) {
    REQUIRE_FIRMWARE();
    stress({"_ZN12_GLOBAL__N_114pollCmdHandlerEiPPci", true, [](sim::Board& b) { typeLine(b, "poll"); }, 20});
}

// The CPSR guards themselves, around the frame's work.
TEST(EmulatedImageStress, NewsAfterEveryInstructionOfTheIrqGuards) {
    REQUIRE_FIRMWARE();
    stress({"_Z10disableIRQv", false, ping, 3});
    stress({"_Z10restoreIRQj", false, ping, 3});
}

// Control buffer 1 read out by the news' own handler: more news during it.
TEST(EmulatedImageStress, NewsAfterEveryInstructionOfAControlBufferRead) {
    REQUIRE_FIRMWARE();
    stress({"_Z22zarlinkCtrlBuffer1Readv", true,
            [](sim::Board& b) { b.zl().queueInterruptFrame(sim::Zl50409::linkChangeFrame(2)); }, 10});
}

// A second echo request arriving while the first one's frame is read, its
// reply written, or the routine serves the first: both are answered.
TEST(EmulatedImageStress, SecondFrameAfterEveryInstructionOfTheFramePath) {
    REQUIRE_FIRMWARE();
    stress({"_Z22zarlinkFrameReadBlocksPhjPb", false, ping, 100, Raise::SecondRequest});
    stress({"_Z22zarlinkFrameWriteBurstPKhjPj", false, ping, 50, Raise::SecondRequest});
    stress({"_ZN12_GLOBAL__N_110zarlinkIsrEv", false, ping, 40, Raise::SecondRequest});
}
