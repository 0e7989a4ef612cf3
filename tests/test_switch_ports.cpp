// Port features of the switch: PHY access over the chip's MII management
// registers ("mii", "phypwr"), trunks ("trunk", the stored record, restore
// at start-up), mirrors ("mirror") and the port manager's trunk failover.
// Assertions are on the bus cycles the chip saw, its registers and traffic,
// the PHY models, the store and the console.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/armvic.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "board/velmor_rev2.h"
#include "firmware_context.h"
#include "harness.h"
#include "services/cli.h"
#include "services/nvstore.h"
#include "services/portmgr.h"
#include "services/uart0.h"
#include "sim/board.h"
#include "sim/zl50409.h"
#include "switch/zl_event.h"
#include "switch/zl_mii.h"
#include "switch/zl_mirror.h"
#include "switch/zl_trunk.h"
#include "test_switch_helpers.h"

namespace {

using sim::Zl50409;
using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------- helpers

using swtest::R;
using swtest::RegOp;
using swtest::regOps;
using swtest::W;

// Drops the reads and keeps the writes in bus order. Tests use it where the registers' final
// programming matters but the reads around it do not, so an expected list stays valid if the
// firmware reads a register once more or less.
std::vector<RegOp> writesOnly(const std::vector<RegOp>& ops) {
    std::vector<RegOp> out;
    for (const auto& op : ops)
        if (op.write) out.push_back(op);
    return out;
}

// An entry counts only when direction, index and data all match, since RegOp compares its three
// fields. A read of 0x605 that returned 0x41 would not be counted for W(0x605, 0x41).
int countOf(const std::vector<RegOp>& ops, const RegOp& op) {
    return static_cast<int>(std::count(ops.begin(), ops.end(), op));
}

// Reads count as well as writes, so a false result means that no PHY management cycle was even
// begun: a cycle opens with a read of 0x602, the lower end of the range.
bool touchesMii(const std::vector<RegOp>& ops) {
    return std::any_of(ops.begin(), ops.end(),
                       [](const RegOp& op) { return op.index >= 0x602 && op.index <= 0x608; });
}

// A console line and the result its handler must give.
struct Typed {
    // Text as typed, without a line end. It must stay under 256 characters, because runLines
    // copies it into a buffer of that size and cuts the rest.
    std::string line;
    // The handler's own return value as cliDoCommand passes it on: 0 or a positive answer such as
    // 1 from "phypwr 8", and negative values for refusals and MII timeouts.
    int result;
};

// The console and the port-feature modules alone, as the firmware; each
// line goes through the registry. Returns what the console printed.
std::string runLines(sim::Board& board, const std::vector<Typed>& lines,
                     const std::function<void()>& more = {}) {
    // The inits come before the first line because a command can only be found once its module has
    // registered it, and the console must be up for its replies. The event module and the main
    // loop are left out, so what a test sees on the bus comes from these modules alone.
    test::runAsFirmware(board, [&] {
        velmorInit();
        armvicInit();
        uart0Init();
        zarlinkMiiInit();
        zarlinkTrunkInit();
        zarlinkMirrorInit();
        portmgrInit();
        for (const auto& t : lines) {
            // cliDoCommand takes a writable buffer with its size, so each line gets a fresh array.
            // Zero-filling it and copying at most 255 characters keeps the last byte zero, which
            // strncpy alone would not guarantee for a long line.
            char line[256] = {};
            std::strncpy(line, t.line.c_str(), sizeof line - 1);
            EXPECT_EQ(cliDoCommand(line, sizeof line), t.result) << t.line;
        }
        // Runs after the typed lines but still as the firmware, with the modules' state as those
        // lines left it. A test uses it to clear the cycle log once the set-up is over, or to call
        // module functions directly. What it prints is part of the returned text.
        if (more) more();
    });
    return board.uart0().takeOutput();
}

// Tells two outcomes apart that the trunk tests rely on: nullopt when the read fails, as for a
// name that was not written, and an empty vector when a record exists with length 0, as after a
// deletion.
std::optional<Bytes> stored(const char* pName) {
    Bytes buf(kNvstoreMaxLen);
    // Goes in as the room in the buffer and comes back as the length of the record, which is why
    // the buffer is cut to it after a successful read.
    unsigned char length = kNvstoreMaxLen;
    if (nvstoreRead(pName, buf.data(), &length) != 0) return std::nullopt;
    buf.resize(length);
    return buf;
}

const std::string kNotSet = "mii default phy not set, please use mii [phy <defaultPhy>]\r\n";

// Four digits are a minimum: 0x1E1 gives "01e1". PHY registers are 16 bits wide, so they fit
// exactly, and the buffer has room to spare.
std::string hex4(unsigned v) {
    char s[8];
    std::snprintf(s, sizeof s, "%04x", v);
    return s;
}

// What "mii d" / "mii a" print for one PHY, from the PHY model.
std::string dumpOf(const Zl50409& zl, int phy) {
    // The twelve registers in the order the dump prints them; 0 to 8 are followed by 0x15, 0x1B
    // and 0x1F, so the numbers are not contiguous. The names are padded to 16 characters to line
    // up the brackets, and the padding is part of the compared text.
    static const std::pair<int, const char*> rows[] = {
        {0, "Basic Control   "},    {1, "Basic Status    "},    {2, "PHY Id 1        "},
        {3, "PHY Id 2        "},    {4, "Autoneg Advert  "},    {5, "Autoneg Partner "},
        {6, "Autoneg Expans  "},    {7, "Autoneg Next Pg "},    {8, "Lnk Prt Next Pg "},
        {0x15, "RXER Counter    "}, {0x1B, "IRQ Ctrl/Status "}, {0x1F, "100BaseTX PHY   "}};
    // The header shows the PHY in decimal, while the reply to "mii p" shows it in hex: PHY 10 is
    // [10] here and [0a] there.
    std::string out = "\r\ndumping all regs for phy [" + std::to_string(phy) + "]\r\n";
    for (const auto& [reg, name] : rows)
        out += std::string(name) + " [" + hex4(zl.phyRegister(phy, reg)) + "]\r\n";
    return out;
}

// ---------------------------------------------------------------- mii

TEST(SwitchMii, WriteThenReadAtOnceRunTheirExactRegisterSequences) {
    // Pins the whole register sequence of a cycle, reads included. Bit 0x40 is set in 0x602 for
    // the cycle and taken out at the end. A write puts data 0x01E1 into 0x603 and 0x604 low byte
    // first, then 0x20 plus the register number into 0x605 (0x24 for register 4) and the PHY
    // number into 0x606. A read uses 0x40 plus the register number, so 0x44, and fetches the data
    // from 0x607 and 0x608.
    FRESH_PROCESS({
        sim::Board board;
        Zl50409& zl = board.zl();
        const unsigned fen = zl.reg(0x602);
        std::vector<RegOp> writeOps, readOps;
        const std::string out = runLines(board, {{"mii p 9", 0}}, [&] {
            // Forgets the start-up accesses and whatever "mii p 9" did, so that the list compared
            // below holds one command only.
            zl.clearCycles();
            char w[] = "mii w 4 1e1";
            EXPECT_EQ(cliDoCommand(w, sizeof w), 0);
            writeOps = regOps(zl);
            // The log is cleared but nothing waits for the chip: the write returned without
            // waiting for its completion, so the read that follows must find the interface busy
            // and poll 0x606 until 0x80 shows up.
            zl.clearCycles();
            char r[] = "mii r 4";
            EXPECT_EQ(cliDoCommand(r, sizeof r), 0);
            readOps = regOps(zl);
        });
        std::vector<RegOp> expectWrite = {R(0x602, fen),  W(0x602, fen | 0x40), R(0x606, 0x80),
                                          W(0x603, 0xE1), W(0x604, 0x01),       W(0x605, 0x24),
                                          W(0x606, 0x09), W(0x602, fen)};
        EXPECT_EQ(writeOps, expectWrite);
        // The read's first wait sits out the write that is still running.
        std::vector<RegOp> expectRead = {R(0x602, fen), W(0x602, fen | 0x40)};
        for (int i = 0; i < Zl50409::kMiiBusyReads; ++i) expectRead.push_back(R(0x606, 0x00));
        expectRead.insert(expectRead.end(), {R(0x606, 0x80), W(0x605, 0x44), W(0x606, 0x09)});
        for (int i = 0; i < Zl50409::kMiiBusyReads; ++i) expectRead.push_back(R(0x606, 0x00));
        expectRead.insert(expectRead.end(),
                          {R(0x606, 0xC0), R(0x607, 0xE1), R(0x608, 0x01), W(0x602, fen)});
        EXPECT_EQ(readOps, expectRead);
        EXPECT_EQ(zl.phy(9).regs[4], 0x01E1);
        EXPECT_EQ(out,
                  "mii default phy set to [09]\r\n"
                  "mii write phy[09] reg[04] <-- 01e1  OK\r\n"
                  "mii read phy[09] reg[04] = 01e1  OK\r\n");
    });
}

// The two waits of a cycle fail with different results: -1 when the interface does not come free,
// -2 when a read's data does not arrive. Either way 0x602 must get its old value back as the last
// operation, or bit 0x40 would stay set after the failed command.
TEST(SwitchMii, TimeoutsGiveMinusOneAndMinusTwoAndGiveTheBusBack) {
    struct Case {
        Zl50409::MiiFault fault;
        const char* line;
        int result;
        const char* text;
        // Each wait gives up after 1000 polls. A read that never completes makes 1 + 1000: one
        // poll that finds the interface free and 1000 for the data. The write under the same fault
        // makes just one, because it does not wait for its own completion, and so it reports OK.
        int statusReads;  // of 0x606
    };
    const std::vector<Case> cases = {
        {Zl50409::MiiFault::NeverFree, "mii r 1", -1, "mii read phy[09] reg[01]  ERROR -1\r\n",
         1000},
        {Zl50409::MiiFault::NeverFree, "mii w 0 8000", -1,
         "mii write phy[09] reg[00]  ERROR -1\r\n", 1000},
        {Zl50409::MiiFault::NeverCompletes, "mii r 1", -2, "mii read phy[09] reg[01]  ERROR -2\r\n",
         1 + 1000},
        {Zl50409::MiiFault::NeverCompletes, "mii w 0 8000", 0,
         "mii write phy[09] reg[00] <-- 8000  OK\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            const unsigned fen = zl.reg(0x602);
            std::vector<RegOp> ops;
            const std::string out = runLines(board, {{"mii p 9", 0}}, [&] {
                // Set only after "mii p 9" has run, so the default PHY is in place and the command
                // under test is the first to meet the fault.
                zl.setMiiFault(c.fault);
                zl.clearCycles();
                char line[32] = {};
                std::strncpy(line, c.line, sizeof line - 1);
                EXPECT_EQ(cliDoCommand(line, sizeof line), c.result);
                // Taken straight after the command, so the final entry in the list is the last
                // register access that the command itself made.
                ops = regOps(zl);
            });
            int statusReads = 0;
            for (const auto& op : ops) statusReads += !op.write && op.index == 0x606;
            EXPECT_EQ(statusReads, c.statusReads);
            ASSERT_FALSE(ops.empty());
            EXPECT_EQ(ops.back(), W(0x602, fen)) << "0x602 is put back after a timeout too";
            EXPECT_EQ(zl.reg(0x602), fen);
            EXPECT_EQ(out, std::string("mii default phy set to [09]\r\n") + c.text);
        });
    }
}

// Runs each row's lines in one session, so a default PHY set by the first line holds for the later
// ones. A row checks three things: the handlers' results, the complete console text and, where
// given, what reached the chip.
TEST(SwitchMii, SubCommands) {
    struct Case {
        const char* what;
        std::vector<Typed> lines;
        // A function of the chip model instead of a plain string, because some replies contain a
        // PHY register's value, which the test takes from the model instead of writing it down. It
        // is called after the lines have run.
        std::function<std::string(const Zl50409&)> output;
        // May be empty. The cycle log is cleared before runLines, so it covers the modules'
        // start-up too: a row that expects no access to the MII registers also shows that start-up
        // makes none.
        std::function<void(const Zl50409&)> check;
    };
    // Wraps fixed text in the signature that the output field needs. The string is captured by
    // value, as the temporary it came from is gone by the time the function is called.
    auto text = [](std::string s) { return [s](const Zl50409&) { return s; }; };
    // Numbers are read in two bases: the PHY after p is decimal, so 10 is shown as 0a, while
    // register numbers are hex. With "p 0x9" the decimal conversion yields 0, and PHY 0 then reads
    // as ffff. -1 is the unset value, so setting it brings the refusals back.
    const std::vector<Case> cases = {
        {"not set: r, w, d and x alone refuse and touch nothing",
         {{"mii r 1", -1}, {"mii w 1 2", -1}, {"mii d", -1}, {"mii x", -1}},
         text(kNotSet + kNotSet + kNotSet + kNotSet),
         [](const Zl50409& zl) { EXPECT_FALSE(touchesMii(regOps(zl))); }},
        {"p is decimal, shown in hex",
         {{"mii p 10", 0}},
         text("mii default phy set to [0a]\r\n"),
         {}},
        {"p 0x9 sets 0: the decimal conversion stops at the x",
         {{"mii p 0x9", 0}, {"mii r 2", 0}},
         text("mii default phy set to [00]\r\nmii read phy[00] reg[02] = ffff  OK\r\n"),
         {}},
        {"p -1 unsets again",
         {{"mii p 9", 0}, {"mii p -1", 0}, {"mii r 1", -1}},
         text("mii default phy set to [09]\r\nmii default phy set to [ffffffff]\r\n" + kNotSet),
         {}},
        {"P and phy select p",
         {{"mii P 9", 0}, {"mii phy 11", 0}},
         text("mii default phy set to [09]\r\nmii default phy set to [0b]\r\n"),
         {}},
        {"p with another count does nothing",
         {{"mii p", -1}, {"mii p 9 10", -1}, {"mii r 1", -1}},
         text(kNotSet),
         {}},
        {"r 21 reaches register 1, shown as 21",
         {{"mii p 9", 0}, {"mii r 21", 0}},
         [](const Zl50409& zl) {
             // Hex 21 is 10 0001 in binary and a PHY register number has five bits, so register 1
             // is what gets read. The reply still shows the number as typed.
             return "mii default phy set to [09]\r\nmii read phy[09] reg[21] = " +
                    hex4(zl.phyRegister(9, 1)) + "  OK\r\n";
         },
         [](const Zl50409& zl) { EXPECT_EQ(countOf(regOps(zl), W(0x605, 0x41)), 1); }},
        {"x 9 resets PHY 9 whatever the default; x alone resets the default",
         {{"mii p 10", 0}, {"mii x 9", 0}, {"mii x", 0}},
         text("mii default phy set to [0a]\r\nmii phy[09] has been reset\r\n"
              "mii phy[0a] has been reset\r\n"),
         [](const Zl50409& zl) {
             // One reset each shows that "x 9" acted on PHY 9 without moving the default from PHY
             // 10, which the second, bare "x" then used.
             EXPECT_EQ(zl.phy(9).resets, 1);
             EXPECT_EQ(zl.phy(10).resets, 1);
             // Reset is bit 15 of PHY register 0, so the data is 0x8000 and its high byte, 0x80,
             // goes into 0x604. One such write is expected per reset.
             EXPECT_EQ(countOf(regOps(zl), W(0x604, 0x80)), 2);
         }},
        {"d with a default PHY outside 8 to 13 prints nothing",
         {{"mii p 3", 0}, {"mii d", -1}},
         text("mii default phy set to [03]\r\n"),
         [](const Zl50409& zl) { EXPECT_FALSE(touchesMii(regOps(zl))); }},
        {"an unknown letter, or no sub-command, does nothing",
         {{"mii z", -1}, {"mii", -1}, {"mii r", -1}, {"mii w 1", -1}},
         text(""),
         [](const Zl50409& zl) { EXPECT_FALSE(touchesMii(regOps(zl))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            zl.clearCycles();
            const std::string out = runLines(board, c.lines);
            EXPECT_EQ(out, c.output(zl));
            if (c.check) c.check(zl);
        });
    }
}

// Compares the complete output, so an extra PHY, a missing row or text after the last dump fails
// the test. The result of "mii all" is the error of the read that stopped it.
TEST(SwitchMii, DumpsShowTwelveRegistersAndAllStopsAfterAFailingPhy) {
    struct Case {
        const char* what;
        Zl50409::MiiFault fault;
        std::vector<Typed> lines;
        std::function<std::string(const Zl50409&)> output;
    };
    const std::vector<Case> cases = {
        {"d dumps the default PHY",
         Zl50409::MiiFault::None,
         {{"mii p 12", 0}, {"mii d", 0}},
         [](const Zl50409& zl) { return "mii default phy set to [0c]\r\n" + dumpOf(zl, 12); }},
        {"a dumps PHYs 8 to 13 and nothing after",
         Zl50409::MiiFault::None,
         {{"mii a", 0}},
         [](const Zl50409& zl) {
             // The range is fixed at the six PHYs 8 to 13 and no default PHY is needed: the row
             // types no "mii p" first.
             std::string s;
             for (int phy = 8; phy <= 13; ++phy) s += dumpOf(zl, phy);
             return s;
         }},
        {"a stops after the header of a PHY whose first read fails",
         Zl50409::MiiFault::NeverCompletes,
         {{"mii all", -2}},
         [](const Zl50409&) { return std::string("\r\ndumping all regs for phy [8]\r\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            zl.plug(2);  // PHY 10 with link, so not every PHY looks the same
            zl.setMiiFault(c.fault);
            // Taken before: a read of the PHY's interrupt status clears it.
            const std::string expected = c.output(zl);
            EXPECT_EQ(runLines(board, c.lines), expected);
        });
    }
}

// Covers the three kinds of result: 0 when the PHY was powered down, 1 when a link forbids it, and
// negative values for a bad number, a wrong argument count or an MII timeout. Both PHYs are
// checked in each row, so a command that hits the wrong one is noticed.
TEST(SwitchMii, Phypwr) {
    struct Case {
        const char* line;
        int result;
        std::string output;
        bool phy8Down, phy9Down;
        // Defaults to no fault so that only the two timeout rows name one. The -2 row also shows
        // that the command reads before it writes: an MII write does not wait for completion and
        // could not return -2.
        Zl50409::MiiFault fault = Zl50409::MiiFault::None;
    };
    // PHY 8 serves port 0, whose cable is plugged; PHY 9 has no link.
    const std::vector<Case> cases = {
        {"phypwr 8", 1, "phypwr: link is up, cannot power down PHY[8]\r\n", false, false},
        {"phypwr 9", 0, "phypwr: PHY[9] has been powered down\r\n", false, true},
        {"phypwr 3", -1, "phypwr: invalid PHY[3] number\r\n", false, false},
        {"phypwr 14", -1, "phypwr: invalid PHY[14] number\r\n", false, false},
        {"phypwr 9", -1, "phypwr: PHY[9] MII timeout, ERROR -1\r\n", false, false,
         Zl50409::MiiFault::NeverFree},
        {"phypwr 9", -2, "phypwr: PHY[9] MII timeout, ERROR -2\r\n", false, false,
         Zl50409::MiiFault::NeverCompletes},
        {"phypwr", -1, "", false, false},
        {"phypwr 8 9", -1, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            zl.plug(0);
            zl.setMiiFault(c.fault);
            EXPECT_EQ(runLines(board, {{c.line, c.result}}), c.output);
            EXPECT_EQ(zl.phy(8).poweredDown, c.phy8Down);
            EXPECT_EQ(zl.phy(9).poweredDown, c.phy9Down);
            if (c.phy9Down) {
                // The register must hold exactly 0x0800, bit 11 being power-down in the standard
                // PHY control register. The comparison is of the whole value, so any other control
                // bit left set would fail it.
                EXPECT_EQ(zl.phy(9).regs[0], 0x0800);
            }
        });
    }
}

// The switch interrupt taken before each single register access of a PHY
// management cycle in turn. Every register-level operation keeps the
// routine out (the bus guards it); between two of them the routine may run,
// since it touches neither 0x602-0x608 nor anything the cycle keeps. Proof:
// for every k the cycle gives the right result, the routine ran once, its
// mask bit stands and 0x602 is as it was.
TEST(SwitchMii, ACycleSurvivesTheSwitchInterruptAtEveryAccess) {
    // Each piece of work checks its own result, so repeating it with an interrupt at a different
    // place repeats the checks too.
    struct Case {
        const char* what;
        std::function<void(Zl50409&)> work;
    };
    const std::vector<Case> cases = {
        {"read",
         [](Zl50409& zl) {
             // Taken from the model and not over the bus, so the expected value does not depend on
             // the cycle that is being tested.
             const unsigned short expected = zl.phyRegister(9, 1);
             unsigned short value = 0;
             EXPECT_EQ(zarlinkMiiRead(9, 1, &value), 0);
             EXPECT_EQ(value, expected);
         }},
        {"write",
         [](Zl50409& zl) {
             EXPECT_EQ(zarlinkMiiWrite(9, 4, 0x0161), 0);
             EXPECT_EQ(zl.phy(9).regs[4], 0x0161);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            zl.plug(1);
            const unsigned fen = zl.reg(0x602);
            test::runAsFirmware(board, [&] {
                // No main loop runs here. The interrupt routine can come in, but nothing serves
                // what it leaves behind, which is why its mask bit is still there to be checked
                // after the cycle.
                velmorInit();
                armvicInit();
                zarlinkEventInit(true);
                // Zero masks no source in 0x306, so the waiting frame set later can pull the line
                // low and bring the routine in.
                zl.setReg(0x306, 0x00);
                cpu::setCpsr(cpu::getCpsr() & ~0x80u);  // IRQ on, as in the main loop
                // The first run goes without an interrupt and only measures: the difference of the
                // two counts is the number of accesses, and so of the places where the loop below
                // puts an interrupt.
                std::uint64_t base = board.accessCount();
                c.work(zl);
                const std::uint64_t accesses = board.accessCount() - base;
                for (std::uint64_t k = 0; k < accesses; ++k) {
                    SCOPED_TRACE("interrupt before access " + std::to_string(k));
                    // The recording starts afresh for each k. Otherwise the routine's ends from
                    // earlier rounds would add up and the count of one would hold for the first
                    // round alone.
                    board.recorder().clear();
                    board.recorder().start();
                    // Taken again in each round, because the board's counter runs on. If it stands
                    // at 500 and k is 3, the frame is raised at access 503.
                    base = board.accessCount();
                    board.onTaskAccess([&](std::uint64_t n) {
                        if (n == base + k) zl.setFrameWaiting(true);
                    });
                    c.work(zl);
                    // Removed as soon as the cycle is done, so that no later access can raise a
                    // frame through it, and before k, which it captures by reference, goes out of
                    // scope.
                    board.onTaskAccess(nullptr);
                    board.recorder().stop();
                    int routineEnds = 0;
                    // The VIC is told that an interrupt is finished by a write to VICVectAddr, so
                    // such writes made inside the interrupt count completed runs of the routine.
                    // Two would mean a second entry, none that the interrupt was lost.
                    for (const auto& a : board.recorder().accesses())
                        routineEnds += a.inIrq && a.write && a.addr == lpc::VICVectAddr;
                    EXPECT_EQ(routineEnds, 1);
                    EXPECT_EQ(zl.reg(0x306), ZL_INT_FRAME_RX) << "the routine's mask stands";
                    EXPECT_EQ(zl.reg(0x602), fen);
                    // The frame goes first and the mask is opened second. In the other order the
                    // source would still be pending when it is unmasked, and the routine could run
                    // between two rounds.
                    zl.setFrameWaiting(false);
                    zl.setReg(0x306, 0x00);
                    // Stops at the first k that fails. The trace then names that access, and the
                    // rounds after it do not bury it under follow-on failures.
                    if (::testing::Test::HasFailure()) break;
                }
            });
        });
    }
}

// ---------------------------------------------------------------- trunk

TEST(SwitchTrunk, OperationsWriteTheTrunkRegisters) {
    // Four consecutive registers per trunk get the same value: 0x208 to 0x20B for trunk 0 and
    // 0x20C to 0x20F for trunk 1. The port that carries the traffic stands in both nibbles, so
    // port 1 gives 0x11 and port 2 gives 0x22.
    auto hash = [](unsigned t, unsigned v) {
        return std::vector<RegOp>{W(0x208 + 4 * t, v), W(0x209 + 4 * t, v), W(0x20A + 4 * t, v),
                                  W(0x20B + 4 * t, v)};
    };
    // Takes its first list by value and appends to that copy, so calls can be nested to spell a
    // sequence in the order in which it must appear on the bus.
    auto cat = [](std::vector<RegOp> a, const std::vector<RegOp>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        // Brings the trunk table into the state the row starts from; may be empty. Its register
        // writes are cleared from the log before the action runs.
        std::function<void()> setup;
        std::function<int()> action;
        int result;
        std::vector<RegOp> writes;
        // Status of both entries after the action: 0 for a free entry, 1 for one that is built or
        // torn down, 2 for an active one. Checking both shows that an operation on one trunk
        // leaves the other alone.
        int status0, status1;
    };
    // Trunk t has its member bits in 0x200 + t, and the bit of the carrying port in 0x228 for
    // trunk 0 or 0x22A for trunk 1. Ports 1 and 2 make 0x06, and port 1 carrying makes 0x02. Port
    // 0x12 has no bit in an eight-bit register, so with port 3 only 0x08 remains, while its low
    // nibble still gives the hash value 0x22.
    const std::vector<Case> cases = {
        {"activate 1+2", [] { zarlinkTrunkBuild(1, 2); }, [] { return zarlinkTrunkActivate(0); }, 0,
         cat(cat({W(0x200, 0x06)}, hash(0, 0x11)), {W(0x228, 0x02)}), 2, 0},
        {"standby switch",
         [] {
             // The trunk must be active first. The switch then rewrites only the hash and the port
             // register; the members in 0x200 are the same two ports whichever of them carries the
             // traffic.
             zarlinkTrunkBuild(1, 2);
             zarlinkTrunkActivate(0);
         },
         [] { return zarlinkTrunkStandbySet(0); }, 0, cat(hash(0, 0x22), {W(0x228, 0x04)}), 2, 0},
        {"active switch back",
         [] {
             zarlinkTrunkBuild(1, 2);
             zarlinkTrunkActivate(0);
             zarlinkTrunkStandbySet(0);
         },
         [] { return zarlinkTrunkActiveSet(0); }, 0, cat(hash(0, 0x11), {W(0x228, 0x02)}), 2, 0},
        {"activate an active trunk",
         [] {
             zarlinkTrunkBuild(1, 2);
             zarlinkTrunkActivate(0);
         },
         [] { return zarlinkTrunkActivate(0); },
         -1,
         {},
         2,
         0},
        {"activate a free entry", {}, [] { return zarlinkTrunkActivate(0); }, -1, {}, 0, 0},
        {"teardown leaves the port register",
         [] {
             // 0x228 is not among the expected writes: with the member bits and hash registers at
             // zero, it keeps the value from the activation. The entry goes back to status 1, not
             // to 0.
             zarlinkTrunkBuild(1, 2);
             zarlinkTrunkActivate(0);
         },
         [] { return zarlinkTrunkTeardown(0); }, 0, cat({W(0x200, 0)}, hash(0, 0)), 1, 0},
        {"activation after a teardown",
         [] {
             // An entry keeps its ports through a teardown, so activating it again needs no new
             // build and repeats the writes of the first activation.
             zarlinkTrunkBuild(1, 2);
             zarlinkTrunkActivate(0);
             zarlinkTrunkTeardown(0);
         },
         [] { return zarlinkTrunkActivate(0); }, 0,
         cat(cat({W(0x200, 0x06)}, hash(0, 0x11)), {W(0x228, 0x02)}), 2, 0},
        {"a torn-down free entry activates with ports 0xFF", [] { zarlinkTrunkTeardown(1); },
         [] { return zarlinkTrunkActivate(1); }, 0,
         cat(cat({W(0x201, 0x00)}, hash(1, 0xFF)), {W(0x22A, 0x00)}), 0, 2},
        {"port 0x12: no bit, hash from the low nibble", [] { zarlinkTrunkBuild(0x12, 3); },
         [] { return zarlinkTrunkActivate(0); }, 0,
         cat(cat({W(0x200, 0x08)}, hash(0, 0x22)), {W(0x228, 0x00)}), 2, 0},
        {"trunk id 2 and -1",
         [] {
             zarlinkTrunkBuild(1, 2);
             zarlinkTrunkActivate(0);
         },
         [] {
             // Ids 2 and -1 lie just outside the two entries. Five calls for each id, all
             // returning -1, add up to -10. No write is expected and trunk 0 keeps status 2, so a
             // bad id reaches neither the chip nor the table.
             int bad = 0;
             for (int id : {2, -1})
                 bad += zarlinkTrunkActivate(id) + zarlinkTrunkTeardown(id) +
                        zarlinkTrunkGetStatus(id) + zarlinkTrunkActiveSet(id) +
                        zarlinkTrunkStandbySet(id);
             return bad;
         },
         -10,
         {},
         2,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            std::vector<RegOp> writes;
            runLines(board, {}, [&] {
                // Runs before the log is cleared, so the list compared afterwards begins with the
                // first write of the action.
                if (c.setup) c.setup();
                zl.clearCycles();
                EXPECT_EQ(c.action(), c.result);
                writes = writesOnly(regOps(zl));
                // The statuses are asked for as the firmware, while the table is still live, and
                // after the writes were copied, so the questions cannot add to the list.
                EXPECT_EQ(zarlinkTrunkGetStatus(0), c.status0);
                EXPECT_EQ(zarlinkTrunkGetStatus(1), c.status1);
            });
            EXPECT_EQ(writes, c.writes);
        });
    }
}

TEST(SwitchTrunk, BuildTakesFreeEntriesAndGetIdFindsPorts) {
    FRESH_PROCESS({
        sim::Board board;
        runLines(board, {}, [] {
            // Before anything is built, a search for 0xFF matches the first free entry. The same
            // search returns -1 further down, when both entries hold real ports, so 0xFF must not
            // be passed as if it were a port.
            EXPECT_EQ(zarlinkTrunkGetId(0xFF), 0) << "free entries hold 0xFF";
            EXPECT_EQ(zarlinkTrunkBuild(1, 2), 0);
            EXPECT_EQ(zarlinkTrunkBuild(3, 4), 1);
            // Two entries are all there is, and a build beyond them fails without displacing one:
            // ports 2 and 3 are still found in entries 0 and 1.
            EXPECT_EQ(zarlinkTrunkBuild(5, 6), -1);
            EXPECT_EQ(zarlinkTrunkGetId(2), 0);
            EXPECT_EQ(zarlinkTrunkGetId(3), 1);
            EXPECT_EQ(zarlinkTrunkGetId(0xFF), -1);
            EXPECT_EQ(zarlinkTrunkGetStatus(1), 1);
            zarlinkTrunkTeardown(0);
            // Teardown takes the trunk out of the registers but keeps its ports, so the entry
            // still counts as used for a build. Freeing it takes the delete form of the "trunk"
            // command, tested below.
            EXPECT_EQ(zarlinkTrunkBuild(5, 6), -1) << "nothing frees an entry";
        });
    });
}

// Checks a command against everything it must keep in step: the reply, the chip's registers for
// trunk 0 and the two stored records. A refused line must leave all of them as the lines before it
// did.
TEST(SwitchTrunk, Command) {
    struct Case {
        const char* what;
        std::vector<Typed> lines;
        std::string output;
        unsigned member0, port0;  // registers 0x200 and 0x228 afterwards
        // Absent and empty differ here: nullopt means that nothing was ever stored, Bytes{} that a
        // deletion overwrote the record with one of length 0.
        std::optional<Bytes> record0, threshold0;
    };
    // The 8-byte stored entry: active port, standby port, two zero bytes, then 2, the status of an
    // active trunk, followed by three zeros. Start-up reads the same layout back, so changing it
    // would strand the records already in flash.
    const Bytes active12 = {1, 2, 0, 0, 2, 0, 0, 0};
    const std::string bad = "trunk: ports must be 0 to 7 and differ, threshold 1 to 255\r\n";
    // The threshold is stored in one byte, hence the limit of 255 and the refusal of 256. A pair
    // that is already a trunk keeps its entry in either order; the order given decides which port
    // becomes active. Deletion also clears 0x228, which a bare teardown leaves. After it, ports 5
    // and 6 take entry 0 again, with 0x60 for the members and 0x20 for port 5 carrying.
    const std::vector<Case> cases = {
        {"fewer than three arguments: -1, nothing sent",
         {{"trunk", -1}, {"trunk 1 2", -1}},
         "",
         0,
         0,
         std::nullopt,
         std::nullopt},
        {"three arguments build, activate and store",
         {{"trunk 1 2 3", 0}},
         "trunk: trunk[0] active port[1] standby port[2] threshold 3 traffic on active\r\n",
         0x06,
         0x02,
         active12,
         Bytes{3}},
        {"the same pair again keeps its entry and takes the new threshold",
         {{"trunk 1 2 3", 0}, {"trunk 1 2 7", 0}},
         "trunk: trunk[0] active port[1] standby port[2] threshold 3 traffic on active\r\n"
         "trunk: trunk[0] active port[1] standby port[2] threshold 7 traffic on active\r\n",
         0x06,
         0x02,
         active12,
         Bytes{7}},
        {"bad ports or thresholds are refused",
         {{"trunk 1 1 3", -1},
          {"trunk 1 8 3", -1},
          {"trunk -1 2 3", -1},
          {"trunk 1 2 0", -1},
          {"trunk 1 2 256", -1}},
         bad + bad + bad + bad + bad,
         0,
         0,
         std::nullopt,
         std::nullopt},
        {"a port of another trunk is refused",
         {{"trunk 1 2 3", 0}, {"trunk 4 2 3", -1}},
         "trunk: trunk[0] active port[1] standby port[2] threshold 3 traffic on active\r\n"
         "trunk: a port is in the other trunk\r\n",
         0x06,
         0x02,
         active12,
         Bytes{3}},
        {"the ports the other way round make the standby port the active one",
         {{"trunk 1 2 3", 0}, {"trunk 2 1 3", 0}},
         "trunk: trunk[0] active port[1] standby port[2] threshold 3 traffic on active\r\n"
         "trunk: trunk[0] active port[2] standby port[1] threshold 3 traffic on active\r\n",
         0x06,
         0x04,
         Bytes{2, 1, 0, 0, 2, 0, 0, 0},
         Bytes{3}},
        {"d deletes: torn down at once, the records emptied",
         {{"trunk 1 2 3", 0}, {"trunk 1 2 d", 0}},
         "trunk: trunk[0] active port[1] standby port[2] threshold 3 traffic on active\r\n"
         "trunk: trunk[0] active port[1] standby port[2] threshold 3 deleted\r\n",
         0x00,
         0x00,
         Bytes{},
         Bytes{}},
        {"a deleted entry is free at once; the ports in either order",
         {{"trunk 1 2 3", 0}, {"trunk 3 4 1", 0}, {"trunk 2 1 delete", 0}, {"trunk 5 6 2", 0}},
         "trunk: trunk[0] active port[1] standby port[2] threshold 3 traffic on active\r\n"
         "trunk: trunk[1] active port[3] standby port[4] threshold 1 traffic on active\r\n"
         "trunk: trunk[0] active port[1] standby port[2] threshold 3 deleted\r\n"
         "trunk: trunk[0] active port[5] standby port[6] threshold 2 traffic on active\r\n",
         0x60,
         0x20,
         Bytes{5, 6, 0, 0, 2, 0, 0, 0},
         Bytes{2}},
        {"deleting what is no trunk",
         {{"trunk 1 2 3", 0}, {"trunk 1 3 d", -1}, {"trunk 4 5 D", -1}, {"trunk 1 9 d", -1}},
         "trunk: trunk[0] active port[1] standby port[2] threshold 3 traffic on active\r\n"
         "trunk: a port is in the other trunk\r\n"
         "trunk: no such trunk\r\n" + bad,
         0x06,
         0x02,
         active12,
         Bytes{3}},
        {"a third trunk finds no entry",
         {{"trunk 1 2 3", 0}, {"trunk 3 4 1", 0}, {"trunk 5 6 1", -1}},
         "trunk: trunk[0] active port[1] standby port[2] threshold 3 traffic on active\r\n"
         "trunk: trunk[1] active port[3] standby port[4] threshold 1 traffic on active\r\n"
         "trunk: no free trunk\r\n",
         0x06,
         0x02,
         active12,
         Bytes{3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            std::optional<Bytes> record, threshold;
            const std::string out = runLines(board, c.lines, [&] {
                // Read back through the store's own interface after the last line has finished, so
                // the records are those a restart would find.
                record = stored("trunk0");
                threshold = stored("trkthr0");
            });
            EXPECT_EQ(out, c.output);
            EXPECT_EQ(zl.reg(0x200), c.member0);
            EXPECT_EQ(zl.reg(0x228), c.port0);
            EXPECT_EQ(record, c.record0);
            EXPECT_EQ(threshold, c.threshold0);
        });
    }
}

// Simulates a power cycle. Boards that are started one after the other in separate processes share
// nothing but the flash file, so whatever the later one knows about trunks must have come from its
// records.
class SwitchTrunkRestart : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "trunk-XXXXXX").string();
        // mkdtemp writes the generated name over the XXXXXX in place, so it needs the string's own
        // writable storage, and the path may be copied to dir_ only after the call has succeeded.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Only the flash file differs from a default board. It does not exist yet when the first board
    // of a test is given its path, so each test starts with an empty store.
    sim::BoardOptions options() const {
        sim::BoardOptions o;
        o.flashFile = (std::filesystem::path(dir_) / "flash.bin").string();
        return o;
    }
    // One directory per test, so tests that run in parallel or after a crash do not find each
    // other's records.
    std::string dir_;
};

// Uses two trunks with different ports and thresholds, so a restore that mixes up the entries or
// pairs a trunk with the other's threshold is noticed.
TEST_F(SwitchTrunkRestart, StartUpRestoresStoredTrunksActive) {
    const auto o = options();
    FRESH_PROCESS({
        test::BootedBoard b(o);
        EXPECT_EQ(b.command("trunk 3 5 2"),
                  "trunk: trunk[0] active port[3] standby port[5] threshold 2 traffic on active\r\n");
        EXPECT_EQ(b.command("trunk 6 7 4"),
                  "trunk: trunk[1] active port[6] standby port[7] threshold 4 traffic on active\r\n");
    });
    // No "trunk" command is typed before the checks, so the registers show what start-up
    // programmed. Ports 3 and 5 give 0x28 and port 3 carrying gives 0x08; ports 6 and 7 give 0xC0
    // and port 6 carrying gives 0x40.
    FRESH_PROCESS({
        test::BootedBoard b(o);
        EXPECT_NE(b.bootOutput().find(
                      "trunk: trunk[0] active port[3] standby port[5] threshold 2 traffic on active\r\n"),
                  std::string::npos)
            << b.bootOutput();
        EXPECT_NE(b.bootOutput().find(
                      "trunk: trunk[1] active port[6] standby port[7] threshold 4 traffic on active\r\n"),
                  std::string::npos);
        Zl50409& zl = b->zl();
        for (unsigned i = 0; i < 4; ++i) {
            // Port 3 in both nibbles for trunk 0 and port 6 for trunk 1, in all four hash
            // registers of each.
            EXPECT_EQ(zl.reg(0x208 + i), 0x33);
            EXPECT_EQ(zl.reg(0x20C + i), 0x66);
        }
        EXPECT_EQ(zl.reg(0x200), 0x28);
        EXPECT_EQ(zl.reg(0x228), 0x08);
        EXPECT_EQ(zl.reg(0x201), 0xC0);
        EXPECT_EQ(zl.reg(0x22A), 0x40);
        for (int p : {3, 5, 6, 7}) EXPECT_TRUE(zl.heartbeatSupervised(p)) << p;
        const std::string shown = b.command("portmgr");
        EXPECT_NE(shown.find("portmgr: trunk[0] active port[3] standby port[5] threshold 2 "
                             "traffic on active\r\n"),
                  std::string::npos)
            << shown;
        // Both entries came back in use: a new pair finds none, the same
        // pair keeps its entry.
        EXPECT_EQ(b.command("trunk 1 2 3"), "trunk: no free trunk\r\n");
        EXPECT_EQ(b.command("trunk 3 5 9"),
                  "trunk: trunk[0] active port[3] standby port[5] threshold 9 traffic on active\r\n");
    });
}

// The port that carries a trunk's traffic is stored as it changes: after a
// failover the trunk comes back on its standby port, after the failback on
// its active one. (The combined form does no heartbeat work: no failover.)
TEST_F(SwitchTrunkRestart, ARestartKeepsThePortThatCarriesTheTraffic) {
    const auto o = options();
    // Feeds one heartbeat report through the chip and lets the firmware finish with it, including
    // the store of the new carrying port, before returning what was printed since the last look at
    // the console.
    auto news = [](test::BootedBoard& b, int port, bool detected) {
        b->zl().queueInterruptFrame(Zl50409::heartbeatFrame(port, detected));
        // EXPECT and not ASSERT, because the lambda returns a string and a fatal assertion can
        // only be used in a function that returns void.
        EXPECT_TRUE(b->runUntilIdle());
        return b.output();
    };
    // With a threshold of 1 a single timeout is enough to fail over. The process ends with the
    // traffic on port 2.
    FRESH_PROCESS({
        test::BootedBoard b(o);
        if (swtest::combinedForm(b)) return;
        b.command("trunk 1 2 1");
        EXPECT_NE(news(b, 1, false).find("failed over to standby port[2]"), std::string::npos);
    });
    // Port 2 carries the traffic from start-up on: bit 2 makes 0x04 in 0x228, and the hash value
    // is 0x22. The roles themselves have not changed, port 1 is still the active port, so one
    // detect on it moves the traffic back.
    FRESH_PROCESS({
        test::BootedBoard b(o);
        if (swtest::combinedForm(b)) return;
        EXPECT_NE(b.bootOutput().find("trunk: trunk[0] active port[1] standby port[2] threshold 1 traffic on "
                                      "standby\r\n"),
                  std::string::npos)
            << b.bootOutput();
        EXPECT_EQ(b->zl().reg(0x228), 0x04);
        EXPECT_EQ(b->zl().reg(0x208), 0x22);
        EXPECT_NE(b.command("portmgr").find("threshold 1 traffic on standby\r\n"), std::string::npos);
        EXPECT_NE(news(b, 1, true).find("failed back to active port[1]"), std::string::npos);
    });
    // A third start is needed to show that the failback was stored too; without that the trunk
    // would come up on its standby port again.
    FRESH_PROCESS({
        test::BootedBoard b(o);
        if (swtest::combinedForm(b)) return;
        EXPECT_NE(b.bootOutput().find("trunk: trunk[0] active port[1] standby port[2] threshold 1 traffic on active\r\n"),
                  std::string::npos)
            << b.bootOutput();
        EXPECT_EQ(b->zl().reg(0x228), 0x02);
    });
}

// Changed and deleted trunks stay so across a restart: the roles as last
// set, a deleted entry free (and its ports no longer supervised).
TEST_F(SwitchTrunkRestart, ChangedAndDeletedTrunksStaySo) {
    const auto o = options();
    // Leaves entry 0 deleted and entry 1 with its roles swapped and a new threshold, so the next
    // start meets an empty record in front of a valid one.
    FRESH_PROCESS({
        test::BootedBoard b(o);
        b.command("trunk 1 2 3");
        b.command("trunk 3 4 5");
        EXPECT_EQ(b.command("trunk 4 3 6"), "trunk: trunk[1] active port[4] standby port[3] threshold 6 traffic on active\r\n");
        EXPECT_EQ(b.command("trunk 1 2 d"), "trunk: trunk[0] active port[1] standby port[2] threshold 3 deleted\r\n");
        EXPECT_FALSE(b->zl().heartbeatSupervised(1));
        EXPECT_FALSE(b->zl().heartbeatSupervised(2));
    });
    // The surviving trunk must stay in entry 1 and not move down into the free one: its members,
    // ports 3 and 4, are in 0x201 as 0x18, and port 4 carrying is 0x10 in 0x22A. Entry 0 is then
    // free for a new pair.
    FRESH_PROCESS({
        test::BootedBoard b(o);
        EXPECT_EQ(b.bootOutput().find("trunk: trunk[0]"), std::string::npos) << b.bootOutput();
        EXPECT_NE(b.bootOutput().find("trunk: trunk[1] active port[4] standby port[3] threshold 6 traffic on active\r\n"),
                  std::string::npos)
            << b.bootOutput();
        Zl50409& zl = b->zl();
        EXPECT_EQ(zl.reg(0x200), 0x00);
        EXPECT_EQ(zl.reg(0x201), 0x18);
        EXPECT_EQ(zl.reg(0x22A), 0x10);
        EXPECT_FALSE(zl.heartbeatSupervised(1));
        EXPECT_TRUE(zl.heartbeatSupervised(3));
        EXPECT_EQ(b.command("trunk 5 6 1"), "trunk: trunk[0] active port[5] standby port[6] threshold 1 traffic on active\r\n");
    });
}

// Records as the firmware has always stored them (the 8-byte entry, the
// threshold in one byte) are read as they were.
TEST_F(SwitchTrunkRestart, RecordsOfTheEarlierLayoutAreRead) {
    const auto o = options();
    // Writes the records with the store functions on a bare board, without starting the firmware,
    // so the bytes are fixed here and do not follow a change in the code that saves trunks.
    FRESH_PROCESS({
        sim::Board board(o);
        const unsigned char record[8] = {6, 3, 0, 0, 2, 0, 0, 0};
        const unsigned char threshold = 4;
        ASSERT_EQ(nvstoreWrite("trkthr1", &threshold, 1), 0);
        ASSERT_EQ(nvstoreWrite("trunk1", record, sizeof record), 0);
    });
    // Only entry 1 has records, and it must be restored although entry 0 has none. Ports 6 and 3
    // make 0x48, and port 6 carrying makes 0x40.
    FRESH_PROCESS({
        test::BootedBoard b(o);
        EXPECT_NE(b.bootOutput().find("trunk: trunk[1] active port[6] standby port[3] threshold 4 traffic on active\r\n"),
                  std::string::npos)
            << b.bootOutput();
        EXPECT_EQ(b->zl().reg(0x201), 0x48);
        EXPECT_EQ(b->zl().reg(0x22A), 0x40);
    });
}

TEST_F(SwitchTrunkRestart, BrokenRecordsAreNotRestored) {
    const auto o = options();
    // The first record is one byte short of the 8-byte entry. The second has the right length but
    // holds 9 in byte 2, where a stored entry has 0.
    FRESH_PROCESS({
        sim::Board board(o);
        const unsigned char shortRecord[7] = {1, 2, 0, 0, 2, 0, 0};
        const unsigned char padded[8] = {1, 2, 9, 0, 2, 0, 0, 0};
        ASSERT_EQ(nvstoreWrite("trunk0", shortRecord, sizeof shortRecord), 0);
        ASSERT_EQ(nvstoreWrite("trunk1", padded, sizeof padded), 0);
    });
    // The member registers of both trunks must stay at zero: a record that does not have the
    // stored form may not put any port into a trunk.
    FRESH_PROCESS({
        test::BootedBoard b(o);
        EXPECT_EQ(b.bootOutput().find("restored"), std::string::npos) << b.bootOutput();
        EXPECT_EQ(b->zl().reg(0x200), 0);
        EXPECT_EQ(b->zl().reg(0x201), 0);
    });
}

// ---------------------------------------------------------------- mirror

TEST(SwitchMirror, CommandRegistersAndListings) {
    // The command lists both mirrors after each line that parses, whether or not the change
    // succeeded, so the expected outputs are built from these lines in pairs, mirror 0 first.
    const std::string none0 = "mirror[0] is not enabled\r\n";
    const std::string none1 = "mirror[1] is not enabled\r\n";
    const std::string eg25 = "mirror[0]: port[2] egress is reflected to port[5]\r\n";
    const std::string in13 = "mirror[1]: port[1] ingress is reflected to port[3]\r\n";
    struct Case {
        const char* what;
        std::vector<Typed> lines;
        std::string output;
        // One register per mirror. Bits 0 to 2 hold the mirrored port, bit 3 is set for egress,
        // bits 4 to 6 hold the reflection port and bit 7 turns the mirror on. Egress of 2 to 5 is
        // 2 + 8 + 0x50 + 0x80 = 0xDA; ingress of 1 to 3 is 1 + 0x30 + 0x80 = 0xB1.
        unsigned reg710, reg711;
        int writes;  // register writes after start-up
    };
    // An add takes the first free mirror without looking for an equal one, so the same line twice
    // fills both. A third add and a second removal return -1 but still list. A line that does not
    // parse returns -1 before the listing and writes nothing.
    const std::vector<Case> cases = {
        {"alone after start-up", {{"mirror", 0}}, none0 + none1, 0x00, 0x00, 0},
        {"egress of 2 to 5", {{"mirror 2 egress 5", 0}}, eg25 + none1, 0xDA, 0x00, 1},
        {"then ingress of 1 to 3",
         {{"mirror 2 egress 5", 0}, {"mirror 1 I 3", 0}},
         eg25 + none1 + eg25 + in13,
         0xDA,
         0xB1,
         2},
        {"a third add fails but lists",
         {{"mirror 2 egress 5", 0}, {"mirror 1 I 3", 0}, {"mirror 4 i 6", -1}},
         eg25 + none1 + eg25 + in13 + eg25 + in13,
         0xDA,
         0xB1,
         2},
        {"remove, then remove again",
         {{"mirror 2 egress 5", 0}, {"mirror 2 e d", 0}, {"mirror 2 e d", -1}},
         eg25 + none1 + none0 + none1 + none0 + none1,
         0x00,
         0x00,
         2},
        {"parse failures print nothing",
         {{"mirror 2 x 5", -1},
          {"mirror 8 i 5", -1},
          {"mirror 2 i 8", -1},
          {"mirror 2 i", -1},
          {"mirror 8 i d", -1}},
         "",
         0x00,
         0x00,
         0},
        {"only first letters count",
         {{"mirror 2 i 5", 0}, {"mirror 2 Ingress D", 0}},
         "mirror[0]: port[2] ingress is reflected to port[5]\r\n" + none1 + none0 + none1,
         0x00,
         0x00,
         2},
        {"7 to 7",
         {{"mirror 7 i 7", 0}},
         "mirror[0]: port[7] ingress is reflected to port[7]\r\n" + none1,
         0xF7,
         0x00,
         1},
        {"the same mirror twice fills both",
         {{"mirror 2 i 5", 0}, {"mirror 2 i 5", 0}},
         "mirror[0]: port[2] ingress is reflected to port[5]\r\n" + none1 +
             "mirror[0]: port[2] ingress is reflected to port[5]\r\n" +
             "mirror[1]: port[2] ingress is reflected to port[5]\r\n",
         0xD2,
         0xD2,
         2},
        // Only three bits reach the register: -1 would mirror port 7.
        {"negative ports are refused",
         {{"mirror -1 i 3", -1}, {"mirror 2 i -3", -1}, {"mirror -1 i d", -1}},
         "",
         0x00,
         0x00,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            zl.setReg(0x710, 0x99);  // start-up must turn both off
            zl.setReg(0x711, 0x99);
            int writes = -1;
            const std::string out = runLines(board, {}, [&] {
                // The lines run here and not as runLines' own list, because start-up itself writes
                // both registers to turn the mirrors off. Clearing the log in between keeps those
                // writes out of the count.
                zl.clearCycles();
                for (const auto& t : c.lines) {
                    char line[64] = {};
                    std::strncpy(line, t.line.c_str(), sizeof line - 1);
                    EXPECT_EQ(cliDoCommand(line, sizeof line), t.result) << t.line;
                }
                // Counts every register write and not just those to 0x710 and 0x711, so a stray
                // write elsewhere on the chip fails the row as well.
                writes = static_cast<int>(writesOnly(regOps(zl)).size());
            });
            EXPECT_EQ(out, c.output);
            EXPECT_EQ(zl.reg(0x710), c.reg710);
            EXPECT_EQ(zl.reg(0x711), c.reg711);
            EXPECT_EQ(writes, c.writes);
        });
    }
}

// ---------------------------------------------------------------- traffic

TEST(SwitchPortFeatures, MirrorAndTrunkChangeWhereTheChipSendsTraffic) {
    // Asks the chip model where frames would go instead of comparing registers, so it shows that
    // the values written have the intended effect. Port 8 in the lists is the CPU port. The
    // trunk's threshold is 1, so one lost heartbeat is enough to move the traffic.
    FRESH_PROCESS({
        test::BootedBoard b;
        if (swtest::combinedForm(b)) return;  // no heartbeat work there, so no failover
        Zl50409& zl = b->zl();
        for (int p : {1, 2, 3, 5}) zl.plug(p);
        b->runUntilIdle();
        b.output();
        const auto cpuMac = zl.cpuMac();
        using Ports = std::vector<int>;

        // A frame for the CPU goes to the CPU port; an ingress mirror of its
        // port adds the reflection port.
        EXPECT_EQ(zl.egressPorts(1, cpuMac.data()), (Ports{8}));
        b.command("mirror 1 i 5");
        EXPECT_EQ(zl.egressPorts(1, cpuMac.data()), (Ports{5, 8}));
        EXPECT_EQ(zl.egressPorts(2, cpuMac.data()), (Ports{8}));
        b.command("mirror 1 i d");
        EXPECT_EQ(zl.egressPorts(1, cpuMac.data()), (Ports{8}));

        // A flood reaches a trunk only through the port that carries it.
        EXPECT_EQ(zl.egressPorts(3, nullptr), (Ports{1, 2, 5, 8}));
        b.command("trunk 1 2 1");
        EXPECT_TRUE(zl.heartbeatSupervised(1));
        EXPECT_TRUE(zl.heartbeatSupervised(2));
        EXPECT_EQ(zl.egressPorts(3, nullptr), (Ports{1, 5, 8}));
        // The active port's cable pulled: the chip reports the heartbeat
        // lost, the trunk fails over; plugged again, it fails back.
        zl.unplug(1);
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_EQ(zl.egressPorts(3, nullptr), (Ports{2, 5, 8}));
        zl.plug(1);
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_EQ(zl.egressPorts(3, nullptr), (Ports{1, 5, 8}));
        const std::string out = b.output();
        EXPECT_NE(out.find("portmgr: trunk[0] failed over to standby port[2]\r\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("portmgr: trunk[0] failed back to active port[1]\r\n"),
                  std::string::npos);
    });
}

// ---------------------------------------------------------------- port manager

TEST(PortManager, FailoverAfterThresholdTimeoutsAndFailbackOnDetect) {
    // Heartbeat news as interrupt frames from the chip, through the
    // firmware's interrupt routine, control buffer handler and heartbeat
    // module. Trunk 0: active port 1, standby port 2, threshold 3.
    const std::string over = "portmgr: trunk[0] failed over to standby port[2]\r\n";
    const std::string back = "portmgr: trunk[0] failed back to active port[1]\r\n";
    // A heartbeat report for one port: true for a detect, false for a timeout.
    struct News {
        int port;
        bool detected;
    };
    struct Case {
        const char* what;
        std::vector<News> news;
        unsigned portReg;  // 0x228 afterwards: 0x02 active, 0x04 standby
        // The port manager's lines in the order printed, cut out of an output that also holds what
        // the decoding of the frames prints. Comparing the complete list also catches a failover
        // that is reported twice.
        std::vector<std::string> lines;
    };
    const News t1{1, false}, d1{1, true}, t2{2, false};
    // The count is of timeouts in a row on the active port. In t1 t1 d1 t1 t1 it goes 1, 2, 0, 1,
    // 2 and does not reach 3. Once the trunk is on its standby port, further timeouts change
    // nothing until a detect has moved it back; after that a new run of three is needed.
    const std::vector<Case> cases = {
        {"two timeouts are below the threshold", {t1, t1}, 0x02, {}},
        {"the third in a row fails over", {t1, t1, t1}, 0x04, {over}},
        {"more timeouts fail over once", {t1, t1, t1, t1, t1}, 0x04, {over}},
        {"a detect breaks the run", {t1, t1, d1, t1, t1}, 0x02, {}},
        {"a detect on the active port fails back", {t1, t1, t1, d1}, 0x02, {over, back}},
        {"and a new run fails over again", {t1, t1, t1, d1, t1, t1, t1}, 0x04, {over, back, over}},
        {"the standby port's timeouts move nothing", {t2, t2, t2, t2}, 0x02, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            test::BootedBoard b;
            if (swtest::combinedForm(b)) return;  // no heartbeat work there, so no failover
            Zl50409& zl = b->zl();
            ASSERT_EQ(b.command("trunk 1 2 3"),
                      "trunk: trunk[0] active port[1] standby port[2] threshold 3 traffic on active\r\n");
            std::string out;
            for (const News& n : c.news) {
                // Each report is handled completely before the next is queued, so the order of the
                // list is the order in which the port manager counts.
                zl.queueInterruptFrame(Zl50409::heartbeatFrame(n.port, n.detected));
                ASSERT_TRUE(b->runUntilIdle());
                out += b.output();
            }
            EXPECT_EQ(zl.interruptFramesQueued(), 0u);
            EXPECT_EQ(zl.reg(0x228), c.portReg);
            std::vector<std::string> lines;
            for (std::size_t pos = out.find("portmgr: "); pos != std::string::npos;
                 pos = out.find("portmgr: ", pos + 1))
                lines.push_back(out.substr(pos, out.find("\r\n", pos) + 2 - pos));
            EXPECT_EQ(lines, c.lines) << out;
        });
    }
}

TEST(PortManager, CommandShowsHeartbeatStateAndTrunks) {
    FRESH_PROCESS({
        sim::Board board;
        const std::string out = runLines(board, {{"trunk 4 5 2", 0}}, [] {
            // Calls the port manager directly, with no interrupt frames, so the counters shown
            // below are exactly these calls. The second timeout reaches the threshold of 2, and
            // the failover line is therefore printed before the listing.
            portmgrPortEventNotify(4, PORTMGR_LHB_TIMEOUT);
            portmgrPortEventNotify(4, PORTMGR_LHB_TIMEOUT);
            portmgrPortEventNotify(5, PORTMGR_LHB_DETECT);
            // Ports run from 0 to 9, and 7 is no known event. Refused calls must leave no trace:
            // port 3 is still listed as never heard from.
            EXPECT_EQ(portmgrPortEventNotify(10, PORTMGR_LHB_TIMEOUT), -1);
            EXPECT_EQ(portmgrPortEventNotify(-1, PORTMGR_LHB_DETECT), -1);
            EXPECT_EQ(portmgrPortEventNotify(3, 7), -1);
            char line[] = "portmgr";
            EXPECT_EQ(cliDoCommand(line, sizeof line), 0);
            char extra[] = "portmgr x";
            // An argument is refused without output, so the expected text holds the listing once.
            EXPECT_EQ(cliDoCommand(extra, sizeof extra), -1);
        });
        std::string expected =
            "trunk: trunk[0] active port[4] standby port[5] threshold 2 traffic on active\r\n"
            "portmgr: trunk[0] failed over to standby port[5]\r\n";
        for (int p = 0; p < 10; ++p) {
            // A dash stands for a port with no report yet. The state follows the latest report,
            // lost after a timeout and alive after a detect, and the run of timeouts is shown
            // beside the total.
            std::string state = "- detect 0 timeout 0 in a row 0";
            if (p == 4) state = "lost detect 0 timeout 2 in a row 2";
            if (p == 5) state = "alive detect 1 timeout 0 in a row 0";
            expected += "portmgr: port[" + std::to_string(p) + "] heartbeat " + state + "\r\n";
        }
        expected +=
            "portmgr: trunk[0] active port[4] standby port[5] threshold 2 traffic on standby\r\n";
        EXPECT_EQ(out, expected);
    });
}

// ---------------------------------------------------------------- MII failures

// A management interface that never comes free, or reads that never
// complete: every command says that the MII failed, none claims the work
// done or blames the PHY number.
TEST(SwitchPortFeatures, MiiTimeoutsAreReportedAsSuch) {
    struct Case {
        Zl50409::MiiFault fault;
        const char* line;
        std::string reply;
    };
    using F = Zl50409::MiiFault;
    // The rows run in order on one board and build on each other: "mii p 9" sets the default that
    // the later r, w and x lines use. It works under the fault because it needs no bus cycle.
    // "phypwr 3" is still called an invalid number, as the number is checked before the MII is
    // used.
    const std::vector<Case> cases = {
        {F::NeverFree, "mii x 9", "mii phy[09] reset ERROR -1: MII timeout\r\n"},
        {F::NeverFree, "phypwr 9", "phypwr: PHY[9] MII timeout, ERROR -1\r\n"},
        {F::NeverCompletes, "phypwr 12", "phypwr: PHY[12] MII timeout, ERROR -2\r\n"},
        {F::NeverFree, "phypwr 3", "phypwr: invalid PHY[3] number\r\n"},
        {F::NeverFree, "mii p 9", "mii default phy set to [09]\r\n"},
        {F::NeverFree, "mii r 1", "mii read phy[09] reg[01]  ERROR -1\r\n"},
        {F::NeverCompletes, "mii r 1", "mii read phy[09] reg[01]  ERROR -2\r\n"},
        {F::NeverFree, "mii w 0 1200", "mii write phy[09] reg[00]  ERROR -1\r\n"},
        {F::NeverFree, "mii x", "mii phy[09] reset ERROR -1: MII timeout\r\n"},
    };
    FRESH_PROCESS({
        test::BootedBoard b;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            b->zl().setMiiFault(c.fault);
            EXPECT_EQ(b.command(c.line), c.reply);
            // Checked after each row, so a command that reported an error but reset the PHY all
            // the same would be caught at that row.
            EXPECT_EQ(b->zl().phy(9).resets, 0);
        }
        b->zl().setMiiFault(F::None);
        EXPECT_EQ(b.command("mii x"), "mii phy[09] has been reset\r\n");
        EXPECT_EQ(b->zl().phy(9).resets, 1);
    });
}

// ---------------------------------------------------------------- start-up

TEST(SwitchPortFeatures, StartUpRegistersTheCommands) {
    // Each expected line runs from the command's name to its line end, so a changed usage text
    // fails as well as a command that is no longer registered. The order of the commands in the
    // listing is left open.
    FRESH_PROCESS({
        test::BootedBoard b;
        const std::string help = b.command("help");
        for (const char* line :
             {"mii        mii [(p)hy <defaultPhy>] [(r)ead <address>] [(w)rite <address> <data>] "
              "[(a)llregs] [(d)umpregs] [x](reset)\r\n",
              "phypwr     phypwr [phy] - enable power save mode if no link detected on a phy\r\n",
              "trunk      trunk [active] [standby] [thres] - sets up trunk\r\n",
              "mirror     mirror [port] [ingress | egress] [reflectionPort | (d)isable] - "
              "replicate port traffic\r\n",
              "portmgr    portmgr - show port heartbeat state and trunk failover\r\n"})
            EXPECT_NE(help.find(line), std::string::npos) << line;
    });
}

}  // namespace
