// The virtual board's UART0 as the part behaves: a wire without flow
// control, a 16-character receive FIFO that overruns, line errors that
// belong to the character at the top of the FIFO, reset values, and pins
// that must be given to the UART.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/lpc210x.h"
#include "harness.h"
#include "sim/board.h"
#include "sim/monitor.h"

namespace {

using sim::Time;

// Offsets in the UART's block.
constexpr std::uint32_t kRbr = 0x00, kThr = 0x00, kDll = 0x00, kDlm = 0x04, kIer = 0x04,
                        kIir = 0x08, kFcr = 0x08, kLcr = 0x0C, kLsr = 0x14;
constexpr std::uint32_t kRdr = 0x01, kOe = 0x02, kPe = 0x04, kFe = 0x08, kBi = 0x10,
                        kThre = 0x20, kTemt = 0x40, kRxfe = 0x80;
// Without the firmware's clock set-up the peripheral clock is the crystal
// divided by four: 3.6864 MHz, which divisor 2 turns into 115200 baud.
constexpr std::uint64_t kPclk = 14745600 / 4;

// A bare board: the UART's pins selected, 8N1 at 115200, FIFOs on. The
// model is driven at its registers directly, so that reads take no time.
struct Line {
    sim::Board board;
    sim::Uart& u = board.uart0();
    explicit Line(std::uint32_t lcr = 0x03, unsigned divisor = 2, std::uint32_t fcr = 0x07) {
        board.write(lpc::PINSEL0, 0x05, 4);  // P0.0 TxD0, P0.1 RxD0
        u.write(kLcr, 0x80, 4);
        u.write(kDll, divisor & 0xFF, 4);
        u.write(kDlm, divisor >> 8, 4);
        u.write(kLcr, lcr, 4);
        u.write(kFcr, fcr, 4);
    }
    std::uint32_t lsr() { return u.read(kLsr, 4); }
    std::uint32_t rbr() { return u.read(kRbr, 4); }
    void wait(Time t) { board.clock().advance(t); }
};

// One character on the wire: a start bit, the data bits, the parity bit
// if any and the stop bits, each bit 16 peripheral clocks times the
// divisor long.
TEST(UartModel, CharactersArriveAtTheLineRateOfTheDivisorAndFormat) {
    struct Case {
        const char* what;
        std::uint32_t lcr;
        unsigned divisor;
        unsigned halfBits;  // of one character
    };
    const Case cases[] = {
        {"8N1", 0x03, 2, 20},      {"5N1", 0x00, 2, 14},   {"7E1", 0x1A, 2, 20},
        {"8N2", 0x07, 2, 22},      {"5N1.5", 0x04, 2, 15}, {"8O2", 0x0F, 2, 24},
        {"8N1 at 600 baud", 0x03, 384, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            Line l(c.lcr, c.divisor);
            const Time t = (c.halfBits * 8ull * c.divisor * 1000000000ull + kPclk - 1) / kPclk;
            l.u.type("abc");
            // Nobody reads: the characters come all the same, one per
            // character time.
            for (unsigned n = 1; n <= 3; ++n) {
                l.wait(t - 1);
                EXPECT_EQ(l.u.counts().received, n - 1) << "before character " << n;
                l.wait(1);
                EXPECT_EQ(l.u.counts().received, n) << "character " << n;
            }
            EXPECT_TRUE(l.u.wireIdle());
        });
    }
}

// With the receive FIFO full, the character being assembled is lost and
// OE is set; reading LSR clears OE. The FIFO keeps what it held.
TEST(UartModel, AFullReceiveFifoLosesTheNewCharacterAndSetsOverrun) {
    struct Case {
        const char* what;
        std::uint32_t fcr;
        unsigned kept;
    };
    const Case cases[] = {{"FIFO on, 16 deep", 0x07, 16}, {"FIFO off, one holding register", 0x00, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            Line l(0x03, 2, c.fcr);
            const std::string sent = "ABCDEFGHIJKLMNOPQRST";
            l.u.type(sent);
            l.wait(sent.size() * l.u.charTime());
            EXPECT_EQ(l.u.counts().overruns, sent.size() - c.kept);
            EXPECT_EQ(l.lsr() & (kRdr | kOe), kRdr | kOe);
            EXPECT_EQ(l.lsr() & kOe, 0u) << "cleared by the read";
            std::string got;
            while (l.lsr() & kRdr) got.push_back(static_cast<char>(l.rbr()));
            EXPECT_EQ(got, sent.substr(0, c.kept));
        });
    }
}

// PE, FE and BI belong to the character at the top of the FIFO: they show
// in LSR once it gets there and clear when LSR is read. RXFE says the FIFO
// holds a character with an error. A break loads one NUL with BI and FE.
TEST(UartModel, LineErrorsBelongToTheCharacterAtTheTopOfTheFifo) {
    struct Case {
        const char* what;
        std::uint32_t lcr;
        bool isBreak;
        std::uint32_t errors;
        int value;  // of the damaged character
    };
    const Case cases[] = {
        {"noise, no parity", 0x03, false, kFe, 'c' ^ 0x08},
        {"noise, even parity", 0x1B, false, kFe | kPe, 'c' ^ 0x08},
        {"break", 0x03, true, kBi | kFe, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            Line l(c.lcr);
            l.u.type("ab");
            l.wait(2 * l.u.charTime());
            if (c.isBreak) {
                l.u.sendBreak(sim::kMs);
            } else {
                l.u.addNoise(1);
                l.u.type("c");
            }
            l.u.type("d");
            l.wait(2 * sim::kMs);
            ASSERT_EQ(l.u.counts().received, 4u);
            EXPECT_EQ(l.lsr(), kRdr | kRxfe | kThre | kTemt) << "'a' on top, a damaged one behind";
            EXPECT_EQ(l.rbr(), 'a');
            EXPECT_EQ(l.lsr(), kRdr | kRxfe | kThre | kTemt) << "'b' on top";
            EXPECT_EQ(l.rbr(), 'b');
            EXPECT_EQ(l.lsr(), kRdr | c.errors | kRxfe | kThre | kTemt) << "the damaged one on top";
            EXPECT_EQ(l.lsr(), kRdr | kThre | kTemt) << "read-to-clear, though it is still on top";
            EXPECT_EQ(static_cast<int>(l.rbr()), c.value);
            EXPECT_EQ(l.lsr(), kRdr | kThre | kTemt) << "'d' on top, clean";
            EXPECT_EQ(l.rbr(), 'd');
        });
    }
}

// The line status interrupt (IER bit 2) comes first, IIR 0x06, while an
// error bit is set; reading LSR ends it and the data interrupt shows.
TEST(UartModel, LineStatusInterruptOutranksReceivedData) {
    FRESH_PROCESS({
        Line l;
        l.u.write(kIer, 0x05, 4);
        l.u.addNoise(1);
        l.u.type("x");
        l.wait(l.u.charTime());
        EXPECT_TRUE(l.board.vic().source(lpc::VIC_UART0));
        EXPECT_EQ(l.u.read(kIir, 4), 0xC6u);
        (void)l.lsr();
        EXPECT_EQ(l.u.read(kIir, 4), 0xC4u);
        (void)l.rbr();
        EXPECT_EQ(l.u.read(kIir, 4), 0xC1u);
        EXPECT_FALSE(l.board.vic().source(lpc::VIC_UART0));
    });
}

// LCR comes out of reset as 0x00: 5 data bits, one stop bit, no parity,
// divisor latch closed.
TEST(UartModel, LineControlResetsToZero) {
    FRESH_PROCESS({
        sim::Board board;
        EXPECT_EQ(board.uart0().read(kLcr, 4), 0x00u);
        const sim::LineSettings s = board.uart0().settings();
        EXPECT_EQ(s.describe(), "230400 5N1");
        EXPECT_EQ(board.uart0().read(kLsr, 4), kThre | kTemt);
    });
}

// TxD0 is P0.0 and RxD0 P0.1, each in pin function 1: in any other
// function the UART is not on the wire.
TEST(UartModel, CharactersMoveOnlyOnPinsSelectedForTheUart) {
    struct Case {
        const char* what;
        std::uint32_t pinsel0;
        bool hears, sends;
    };
    const Case cases[] = {
        {"both selected", 0x05, true, true},
        {"GPIO", 0x00, false, false},
        {"RxD0 only", 0x04, true, false},
        {"TxD0 only", 0x01, false, true},
        {"P0.1 as PWM3 (function 2)", 0x09, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            Line l;
            l.board.write(lpc::PINSEL0, c.pinsel0, 4);
            l.u.type("in");
            l.u.write(kThr, 'o', 4);
            l.wait(3 * l.u.charTime());
            EXPECT_EQ(l.u.counts().received, c.hears ? 2u : 0u);
            EXPECT_EQ(l.u.counts().unheard, c.hears ? 0u : 2u);
            EXPECT_EQ(l.u.takeOutput(), c.sends ? "o" : "");
            // The transmitter works either way: the character left it.
            EXPECT_EQ(l.lsr() & (kThre | kTemt), kThre | kTemt);
        });
    }
}

// The far end has settings of its own: a different rate or frame arrives
// as framing errors; within a few percent the receiver copes.
TEST(UartModel, AFarEndWithOtherSettingsIsHeardAsFramingErrors) {
    struct Case {
        const char* what;
        sim::LineSettings peer;
        bool clean;
    };
    const Case cases[] = {
        {"the same", {115200, 8, 'N', 2}, true},
        {"2% fast", {117504, 8, 'N', 2}, true},
        {"9600 baud", {9600, 8, 'N', 2}, false},
        {"7 data bits", {115200, 7, 'N', 2}, false},
        {"even parity", {115200, 8, 'E', 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            Line l;
            l.u.setPeer(c.peer);
            l.u.type("z");
            l.wait(l.u.peerCharTime());
            ASSERT_EQ(l.u.counts().received, 1u);
            EXPECT_EQ((l.lsr() & kFe) != 0, !c.clean);
        });
    }
}

// What the UART sends, as the far end's receiver samples it at its own
// settings: the same characters when they agree (or nearly), garbled ones
// when not, and a break as a NUL with a break (and framing) error.
TEST(UartModel, TheFarEndHearsTxD0AtItsOwnSettings) {
    struct Case {
        const char* what;
        sim::LineSettings peer;
        std::string heard;  // empty: garbled
    };
    const Case cases[] = {
        {"the same", {115200, 8, 'N', 2}, "Hello"},
        {"2% slow", {112900, 8, 'N', 2}, "Hello"},
        {"two stop bits", {115200, 8, 'N', 4}, "Hello"},
        {"9600 baud", {9600, 8, 'N', 2}, ""},
        {"230400 baud", {230400, 8, 'N', 2}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            Line l;
            l.u.setPeer(c.peer);
            for (char ch : std::string("Hello")) l.u.write(kThr, static_cast<unsigned char>(ch), 4);
            l.wait(20 * l.u.charTime());
            const std::string heard = l.u.takeOutput();
            const auto& far = l.u.farEnd();
            if (!c.heard.empty()) {
                EXPECT_EQ(heard, c.heard);
                EXPECT_EQ(far.framing, 0u);
            } else {
                EXPECT_NE(heard, "Hello");
            }
            EXPECT_EQ(far.heard, heard.size());
        });
    }
    FRESH_PROCESS({
        Line l;
        l.u.setPeer(sim::LineSettings{});
        l.u.write(kLcr, 0x03 | 0x40, 4);  // break control
        l.wait(3 * l.u.charTime());
        l.u.write(kLcr, 0x03, 4);
        l.wait(l.u.charTime());  // marking again, before the next start bit
        l.u.write(kThr, 'k', 4);
        l.wait(3 * l.u.charTime());
        EXPECT_EQ(l.u.takeOutput(), std::string("\0k", 2));
        EXPECT_EQ(l.u.farEnd().breaks, 1u);
        EXPECT_EQ(l.u.farEnd().framing, 1u);
    });
}

// A register bit the model does not have is a fault on a strict board
// (tests) and a warning otherwise (velmor-sim at a terminal).
TEST(UartModel, UnmodelledBitsFaultWhenStrictAndWarnOtherwise) {
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "interactive");
        testing::internal::CaptureStderr();
        const int status = test::inFreshProcess([&] {
            sim::BoardOptions o;
            o.strict = strict;
            sim::Board board(o);
            board.write(lpc::U0IER, 0x100, 4);  // auto-baud interrupt enable
        });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, strict ? 70 : 0);
        EXPECT_NE(err.find("IER bits 0x100"), std::string::npos) << err;
    }
}

TEST(UartModel, MonitorPutsNoiseAndBreaksOnTheLine) {
    FRESH_PROCESS({
        Line l;
        EXPECT_EQ(sim::monitorCommand(l.board, "line noise 2"), "noise on the next 2 characters\n");
        EXPECT_EQ(sim::monitorCommand(l.board, "break 2"), "break of 2 ms queued on the console line\n");
        EXPECT_EQ(sim::monitorCommand(l.board, "line noise x"), "usage: line | line noise [N] (1 to 1000)\n");
        l.u.type("ab");
        l.wait(3 * sim::kMs);
        EXPECT_EQ(l.lsr() & (kBi | kFe), kBi | kFe) << "the break came first";
        (void)l.rbr();
        EXPECT_EQ(l.lsr() & kFe, kFe);
        (void)l.rbr();
        EXPECT_EQ(l.lsr() & kFe, kFe);
        (void)l.rbr();
        const std::string info = sim::monitorCommand(l.board, "line");
        EXPECT_NE(info.find("115200 8N1, RxD0 connected, TxD0 connected"), std::string::npos) << info;
        EXPECT_NE(info.find("received 3, lost to a full FIFO 0, with errors 3"), std::string::npos) << info;
    });
}

}  // namespace
