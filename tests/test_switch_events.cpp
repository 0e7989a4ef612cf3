// Switch events: the interrupt routine and "poll", the masking protocol,
// the edge-versus-level race on EINT0, interrupt and statistics frames, the
// link heartbeat, the statistics service, and a link change end to end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/armirq.h"
#include "board/armvic.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "board/velmor_rev2.h"
#include "console/clichar.h"
#include "firmware_context.h"
#include "harness.h"
#include "services/cli.h"
#include "services/config.h"
#include "services/eventq.h"
#include "services/timer0.h"
#include "services/uart0.h"
#include "sim/board.h"
#include "sim/monitor.h"
#include "switch/zl_event.h"
#include "switch/zl_lhb.h"
#include "test_switch_helpers.h"

namespace {

using sim::Zl50409;
using swtest::intFrame;
using swtest::irqLine;
using swtest::R;
using swtest::RegOp;
using swtest::W;

std::string countsLine(unsigned events, unsigned frames, unsigned ctrl1, unsigned ctrl2, unsigned resets) {
    return "event: events[" + std::to_string(events) + "] rxFrame[" + std::to_string(frames) +
           "] ctrl1[" + std::to_string(ctrl1) + "] ctrl2[" + std::to_string(ctrl2) + "] reset[" +
           std::to_string(resets) + "]\r\n";
}

// Runs one console line as the firmware would.
int runLine(const char* pLine) {
    char line[256] = {};
    std::strncpy(line, pLine, sizeof line - 1);
    return cliDoCommand(line, sizeof line);
}

// The event ids handlers saw, in the order the main loop served them.
std::vector<int> served;
void recordFrame() { served.push_back(EVT_FRAME_RX); }
void recordCtrl1() { served.push_back(EVT_CTRL1_RX); }
void recordCtrl2() { served.push_back(EVT_CTRL2_RX); }
void recordReset() { served.push_back(EVT_SWITCH_RESET); }

// ---------------------------------------------------------------- routine and poll

// A stand-in chip gives the interrupt register any value, bits 3-6 too;
// its line follows every unmasked bit, so bits the routine does not know
// hold the line low for good (the routine must still end).
TEST(SwitchEvents, RoutineAndPollPostCountAndMaskWhatTheRegisterShows) {
    struct Case {
        const char* name;
        bool viaPoll;
        std::uint8_t intReg;
        std::uint8_t maskBefore;
        std::vector<int> order;  // a poll case posts EVT_CTRL1_RX first itself
        std::string counts;
        std::vector<RegOp> ops;
    };
    const std::vector<Case> cases = {
        {"routine 83", false, 0x83, 0x00, {EVT_SWITCH_RESET, EVT_FRAME_RX, EVT_CTRL1_RX},
         countsLine(1, 1, 1, 0, 1), {R(0x306, 0x00), W(0x306, 0x83)}},
        {"routine 78", false, 0x78, 0x00, {}, countsLine(1, 0, 0, 0, 0), {R(0x306, 0x00), W(0x306, 0x00)}},
        {"routine 04", false, 0x04, 0x81, {EVT_CTRL2_RX}, countsLine(1, 0, 0, 1, 0),
         {R(0x306, 0x81), W(0x306, 0x85)}},
        {"poll 80", true, 0x80, 0x00, {EVT_CTRL1_RX, EVT_SWITCH_RESET}, countsLine(0, 0, 0, 0, 1),
         {R(0x306, 0x00), W(0x306, 0x80)}},
        {"poll 00", true, 0x00, 0x12, {EVT_CTRL1_RX}, countsLine(0, 0, 0, 0, 0), {R(0x306, 0x12), W(0x306, 0x12)}},
        // A masked source still shows as pending while its event is
        // outstanding: only what is pending and not masked yet is posted.
        {"routine 06, 04 masked", false, 0x06, 0x04, {EVT_CTRL1_RX}, countsLine(1, 0, 1, 0, 0),
         {R(0x306, 0x04), W(0x306, 0x06)}},
        {"poll 81, 01 masked", true, 0x81, 0x01, {EVT_CTRL1_RX, EVT_SWITCH_RESET}, countsLine(0, 0, 0, 0, 1),
         {R(0x306, 0x01), W(0x306, 0x81)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_PROCESS({
            sim::BoardOptions options;
            options.switchChip = false;
            sim::Board board(options);
            swtest::FakeChip chip(board);
            std::string pollOutput;
            test::runAsFirmware(board, [&] {
                velmorInit();
                armvicInit();
                uart0Init();
                clicharInit();
                eventqRegisterHandler(EVT_FRAME_RX, recordFrame);
                eventqRegisterHandler(EVT_CTRL1_RX, recordCtrl1);
                eventqRegisterHandler(EVT_CTRL2_RX, recordCtrl2);
                eventqRegisterHandler(EVT_SWITCH_RESET, recordReset);
                zarlinkEventInit(c.viaPoll ? false : true);
                chip.setMask(c.maskBefore);
                chip.clearOps();
                chip.setInterruptRegister(c.intReg);
                board.uart0().takeOutput();
                if (c.viaPoll) {
                    eventqPut(EVT_CTRL1_RX);
                    EXPECT_EQ(runLine("poll"), 0);
                    pollOutput = board.uart0().takeOutput();
                }
                enableIRQ();
                eventqRun();
            });
            EXPECT_EQ(pollOutput, "");
            EXPECT_EQ(chip.ops(), c.ops);
            EXPECT_EQ(served, c.order);
            board.uart0().takeOutput();
            board.uart0().type("event\r");
            ASSERT_TRUE(board.runUntilIdle());
            EXPECT_EQ(board.uart0().takeOutput(), "event\r\n" + c.counts + test::kPrompt);
        });
    }
}

TEST(SwitchEvents, EventCountsAreZeroAfterStartUp) {
    FRESH_PROCESS({
        test::BootedBoard b;
        EXPECT_EQ(b.command("event"), countsLine(0, 0, 0, 0, 0));
    });
}

TEST(SwitchEvents, InitConnectsEint0OnlyForTrue) {
    struct Case {
        boolean connectIrq;
        bool connects;
    };
    const std::vector<Case> cases = {{true, true}, {false, false}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("connectIrq " + std::to_string(c.connectIrq));
        FRESH_PROCESS({
            sim::Board board;
            int result = 99, pollResult = 99;
            test::runAsFirmware(board, [&] {
                velmorInit();
                armvicInit();
                board.zl().clearCycles();
                board.recorder().start();
                result = zarlinkEventInit(c.connectIrq);
                board.recorder().stop();
                pollResult = runLine("poll");
            });
            EXPECT_EQ(result, 0);
            EXPECT_EQ(pollResult, 0) << "commands registered";
            EXPECT_EQ(swtest::regOps(board.zl()).front(), W(0x60A, 0x00));
            std::vector<test::Write> controller;
            for (const auto& a : board.recorder().writes())
                if (a.addr >= lpc::EXTINT) controller.emplace_back(a.addr, a.value);
            std::vector<test::Write> expected;
            if (c.connects) {
                expected = {{lpc::EXTINT, 1}, {lpc::EXTMODE, 1}, {lpc::EXTPOLAR, 0},
                            {lpc::VICVectAddr0 + 4 * 8, 0}, {lpc::VICVectCntl0 + 4 * 8, 0x20 | 14},
                            {lpc::VICIntEnable, 1u << 14}};
                ASSERT_EQ(controller.size(), expected.size());
                expected[3].second = controller[3].second;  // the routine's handle
                // A pause of ten delay reads comes first, right after the bus.
                const auto& log = board.recorder().accesses();
                std::size_t at = 0;
                while (at < log.size() && !(log[at].write && log[at].addr == lpc::EXTINT)) ++at;
                ASSERT_GE(at, 11u);
                for (std::size_t i = at - 10; i < at; ++i)
                    EXPECT_TRUE(!log[i].write && log[i].addr == lpc::RTC_CTIME0) << i;
                EXPECT_EQ(log[at - 11].addr, lpc::IO0DIR);
            }
            EXPECT_EQ(controller, expected);
        });
    }
}

TEST(SwitchEvents, MaskRegisterOperations) {
    struct Case {
        const char* name;
        std::uint8_t maskBefore;
        std::function<void()> op;
        std::vector<RegOp> ops;
    };
    std::vector<RegOp> ports;
    for (unsigned r = 0x310; r <= 0x314; ++r) ports.push_back(W(r, 0x77));
    const std::vector<Case> cases = {
        {"unmask 02", 0x87, [] { zarlinkEventUnmaskIrq(0x02); }, {R(0x306, 0x87), W(0x306, 0x85)}},
        {"mask 04", 0x81, [] { zarlinkEventMaskIrq(0x04); }, {R(0x306, 0x81), W(0x306, 0x85)}},
        {"mask ports 77", 0x87, [] { zarlinkEventMaskPorts(0x77); }, ports},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_PROCESS({
            sim::Board board;
            board.zl().setReg(0x306, c.maskBefore);
            test::runAsFirmware(board, [&] {
                velmorInit();
                board.zl().clearCycles();
                c.op();
            });
            EXPECT_EQ(swtest::regOps(board.zl()), c.ops);
        });
    }
}

// ---------------------------------------------------------------- the edge race

// The chip's line is low while any unmasked source is pending; EINT0 takes
// only its falling edge. Here a statistics frame arrives just after the
// routine has read the interrupt register for an interrupt frame: the line,
// low already, makes no new edge. It must still be served, in the same
// entry, and the line must end high with both sources handled.
TEST(SwitchEdgeRace, ASourceRaisedWhileTheLineIsLowIsStillServed) {
    FRESH_PROCESS({
        test::BootedBoard b;
        Zl50409& zl = b->zl();
        Zl50409::Frame40 stats = intFrame(5);
        stats[20] = 0x5A;
        bool injected = false;
        b->gpio().onChange([&](int port, std::uint32_t) {
            if (injected || port != 0 || !b->inIrq()) return;
            const auto& cycles = zl.cycles();
            if (cycles.empty() || cycles.back().write || cycles.back().addr != 5) return;
            injected = true;
            ASSERT_TRUE(zl.interruptLineLow());
            zl.queueStatisticsFrame(stats);
        });
        const bool combined = swtest::combinedForm(b);
        zl.queueInterruptFrame(intFrame(3));
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_TRUE(injected);
        EXPECT_EQ(b.output(), combined ? swtest::irqLineCombined(3, 0, 0, 0, 0) : irqLine(3, 0, 0, 0, 0));
        // The combined form has no statistics handler: that source stays masked.
        EXPECT_EQ(b.command("event"), countsLine(1, 0, 1, combined ? 0 : 1, 0)) << "one entry served both";
        EXPECT_FALSE(zl.interruptLineLow());
        if (combined) return;  // it leaves statistics frames masked and unread
        EXPECT_EQ(zl.statisticsFramesQueued(), 0u);
        EXPECT_EQ(zl.reg(0x306), 0x78) << "both unmasked again by their handlers";
        EXPECT_NE(b.command("rmon 5").find("stats[1]"), std::string::npos);
    });
}

// "clearint" clears EINT0's flag: one write of bit 0 to EXTINT, from the
// command, and no reply. The chip's next interrupt still reaches the
// routine (its falling edge sets the flag anew).
TEST(SwitchClearint, ClearsTheEint0FlagAndTheNextInterruptIsServed) {
    FRESH_PROCESS({
        test::BootedBoard b;
        Zl50409& zl = b->zl();
        b->recorder().start();
        EXPECT_EQ(b.command("clearint"), "");
        b->recorder().stop();
        std::vector<std::uint32_t> written;
        for (const auto& a : b->recorder().writesTo(lpc::EXTINT)) {
            EXPECT_FALSE(a.inIrq);
            written.push_back(a.value);
        }
        EXPECT_EQ(written, std::vector<std::uint32_t>{0x01});
        EXPECT_EQ(b->sysctl().extint() & 0x01, 0u);
        const bool combined = swtest::combinedForm(b);
        zl.queueInterruptFrame(intFrame(3));
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_EQ(b.output(), combined ? swtest::irqLineCombined(3, 0, 0, 0, 0) : irqLine(3, 0, 0, 0, 0));
        EXPECT_EQ(b.command("event"), countsLine(1, 0, 1, 0, 0));
        EXPECT_EQ(b.command("clearint"), "") << "again, with nothing pending";
    });
}

// ---------------------------------------------------------------- interrupt frames

TEST(SwitchCtrl1, DecodesInterruptFramesAndUnmasksInEveryCase) {
    struct Case {
        const char* name;
        Zl50409::Frame40 frame;
        std::string line;                  // empty: rejected, nothing printed
        std::vector<RegOp> heartbeatOps;   // between the routine's mask and the unmask
        std::string rmon;                  // "rmon <port>" first line, when the port is 0-9
        std::string combinedLine;          // the combined form's (no heartbeat work there)
    };
    using swtest::irqLineCombined;
    auto withBytes = [](Zl50409::Frame40 f, std::vector<std::pair<int, int>> bytes) {
        for (auto [i, v] : bytes) f[i] = static_cast<std::uint8_t>(v);
        return f;
    };
    const std::vector<Case> cases = {
        {"detect", intFrame(3, 0, 0x08), irqLine(3, 0, 0, 1, 0), {},
         "rmon: port[03] overflows[0] bits[00000000] stats[0]\r\n", irqLineCombined(3, 0, 0, 0, 0)},
        {"link status only", intFrame(4, 0x40000000), irqLine(4, 1, 0, 0, 0), {},
         "rmon: port[04] overflows[1] bits[40000000] stats[0]\r\n", irqLineCombined(4, 1, 0, 0, 0)},
        {"overflow bit 0", intFrame(1, 0x00000001), irqLine(1, 0, 0, 0, 0), {},
         "rmon: port[01] overflows[1] bits[00000001] stats[0]\r\n", irqLineCombined(1, 0, 0, 0, 0)},
        {"detect and timeout", intFrame(2, 0, 0x18), irqLine(2, 0, 0, 1, 1),
         {R(0x85, 0x18), W(0x85, 0x18), W(0x85, 0x18)},
         "rmon: port[02] overflows[0] bits[00000000] stats[0]\r\n", irqLineCombined(2, 0, 0, 0, 0)},
        {"module and qos only", intFrame(6, 0, 0x21), irqLine(6, 0, 0, 0, 0), {}, "",
         irqLineCombined(6, 0, 1, 0, 1)},
        {"heartbeat change", intFrame(7, 0, 0x04), irqLine(7, 0, 1, 0, 0), {}, "",
         irqLineCombined(7, 0, 0, 1, 0)},
        {"port ab", intFrame(0xAB, 0x00010000), irqLine(0xAB, 0, 0, 0, 0), {}, "",
         irqLineCombined(0xAB, 0, 0, 0, 0)},
        // Heartbeat news for no Ethernet port: the ECR4 of "port c0" would be
        // 0x201, trunk 1's member register. Ignored.
        {"heartbeat of port c0", intFrame(0xC0, 0, 0x18), irqLine(0xC0, 0, 0, 1, 1), {}, "",
         irqLineCombined(0xC0, 0, 0, 0, 0)},
        {"heartbeat of port 08", intFrame(8, 0, 0x10), irqLine(8, 0, 0, 0, 1), {},
         "rmon: port[08] overflows[0] bits[00000000] stats[0]\r\n", irqLineCombined(8, 0, 0, 0, 0)},
        {"code 71", withBytes(intFrame(3, 1, 0x18), {{0, 0x71}}), "", {}, "", ""},
        {"second byte 01", withBytes(intFrame(3, 1, 0x18), {{1, 0x01}}), "", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_PROCESS({
            test::BootedBoard b;
            const bool combined = swtest::combinedForm(b);
            Zl50409& zl = b->zl();
            zl.clearCycles();
            zl.queueInterruptFrame(c.frame);
            ASSERT_TRUE(b->runUntilIdle());
            EXPECT_EQ(b.output(), combined ? c.combinedLine : c.line);

            // The routine reads the register and masks bit 1; the handler
            // reads 40 bytes, ends with command 0x02, acts, unmasks bit 1.
            // (Bits 3-6 stay masked, and in the combined form the
            // statistics source, bit 2.)
            const unsigned m = swtest::restingMask(b);
            std::vector<RegOp> ops = {R(0x306, m), W(0x306, m | 0x02)};
            if (!combined) ops.insert(ops.end(), c.heartbeatOps.begin(), c.heartbeatOps.end());
            ops.insert(ops.end(), {R(0x306, m | 0x02), W(0x306, m)});
            EXPECT_EQ(swtest::regOps(zl), ops);
            std::vector<swtest::BusCycle> ctrl;
            for (const auto& cy : swtest::busCycles(zl))
                if (cy.addr == 6 || cy.addr == 4) ctrl.push_back(cy);
            std::vector<swtest::BusCycle> expectCtrl;
            for (int i = 0; i < 40; ++i) expectCtrl.push_back({false, 6, c.frame[i]});
            expectCtrl.push_back({true, 4, 0x02});
            EXPECT_EQ(ctrl, expectCtrl);
            EXPECT_EQ(zl.interruptFramesQueued(), 0u);
            if (!c.rmon.empty()) {
                const std::string port = std::to_string(c.frame[6]);
                EXPECT_EQ(b.command("rmon " + port).substr(0, c.rmon.size()), c.rmon);
            }
        });
    }
}

// Also the combined form must go on serving interrupt frames after the
// first one (it used to leave bit 1 masked for good). Its line is shorter.
TEST(SwitchCtrl1, EveryInterruptFrameIsServedOneAfterTheOther) {
    FRESH_PROCESS({
        test::BootedBoard b;
        const bool combined = swtest::combinedForm(b);
        Zl50409& zl = b->zl();
        for (int port : {2, 5, 7}) {
            SCOPED_TRACE(port);
            zl.queueInterruptFrame(intFrame(port, 0x40000000, 0x04));
            ASSERT_TRUE(b->runUntilIdle());
            EXPECT_EQ(b.output(), combined ? swtest::irqLineCombined(port, 1, 0, 1, 0) : irqLine(port, 1, 1, 0, 0));
            EXPECT_EQ(zl.reg(0x306) & 0x02, 0) << "bit 1 unmasked again";
        }
        EXPECT_EQ(b.command("event"), countsLine(3, 0, 3, 0, 0));
    });
}

// ---------------------------------------------------------------- statistics frames

TEST(SwitchCtrl2, StatisticsFrameIsReadEndedHandedOnThenUnmasked) {
    FRESH_PROCESS({
        test::BootedBoard b;
        if (swtest::combinedForm(b))
            GTEST_SKIP() << "the combined form leaves statistics frames alone";
        Zl50409& zl = b->zl();
        Zl50409::Frame40 stats{};
        for (int i = 0; i < 40; ++i) stats[i] = static_cast<std::uint8_t>(0x41 + i % 26);
        stats[6] = 4;
        zl.clearCycles();
        zl.queueStatisticsFrame(stats);
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_EQ(b.output(), "") << "nothing printed";

        std::vector<swtest::BusCycle> expected = {{false, 5, 0x04}};
        auto regRead = [&](unsigned index, unsigned v) {
            expected.insert(expected.end(), {{true, 0, index & 0xFF}, {true, 1, index >> 8}, {false, 2, v}});
        };
        auto regWrite = [&](unsigned index, unsigned v) {
            expected.insert(expected.end(), {{true, 0, index & 0xFF}, {true, 1, index >> 8}, {true, 2, v}});
        };
        regRead(0x306, 0x78);
        regWrite(0x306, 0x7C);
        for (int i = 0; i < 40; ++i) expected.push_back({false, 7, stats[i]});
        expected.push_back({true, 4, 0x04});
        regRead(0x306, 0x7C);
        regWrite(0x306, 0x78);
        EXPECT_EQ(swtest::busCycles(zl), expected);

        // Handed on before the unmask: the statistics service has it.
        const std::string rmon = b.command("rmon 4");
        EXPECT_EQ(rmon.substr(0, rmon.find("\r\n") + 2),
                  "rmon: port[04] overflows[0] bits[00000000] stats[1]\r\n");
        EXPECT_NE(rmon.find("rmon: last stats frame, port[04]\r\n"), std::string::npos);
        EXPECT_NE(rmon.find("ABCDEF.HIJKLMNOP"), std::string::npos) << rmon;
    });
}

// A statistics frame and two interrupt frames at once: while the
// statistics event is outstanding its source stays pending (masked) in the
// interrupt register, and the second interrupt frame's entry must not post
// it again (the statistics service would get a second, empty frame).
// The combined form binds no statistics handler and leaves the source
// masked from start-up on.
TEST(SwitchCtrl2, AnOutstandingSourceIsNotPostedAgain) {
    FRESH_PROCESS({
        test::BootedBoard b;
        const bool combined = swtest::combinedForm(b);
        Zl50409& zl = b->zl();
        EXPECT_EQ(zl.reg(0x306), swtest::restingMask(b)) << "only sources with a handler unmasked";
        zl.queueStatisticsFrame(intFrame(4, 0x01020304));
        zl.queueInterruptFrame(intFrame(1));
        zl.queueInterruptFrame(intFrame(2));
        ASSERT_TRUE(b->runUntilIdle());
        const std::string lines = b.output();
        EXPECT_EQ(lines, combined ? swtest::irqLineCombined(1, 0, 0, 0, 0) + swtest::irqLineCombined(2, 0, 0, 0, 0)
                                  : irqLine(1, 0, 0, 0, 0) + irqLine(2, 0, 0, 0, 0));
        EXPECT_EQ(b.command("event"), countsLine(2, 0, 2, combined ? 0 : 1, 0));
        if (combined) {
            EXPECT_EQ(zl.statisticsFramesQueued(), 1u) << "left unread";
            return;
        }
        const std::string rmon = b.command("rmon");
        EXPECT_NE(rmon.find("rmon: port[04] overflows[0] bits[00000000] stats[1]\r\n"), std::string::npos) << rmon;
        EXPECT_NE(rmon.find("rmon: port[00] overflows[0] bits[00000000] stats[0]\r\n"), std::string::npos) << rmon;
        EXPECT_NE(rmon.find("rmon: last stats frame, port[04]\r\n"), std::string::npos) << rmon;
        EXPECT_EQ(zl.reg(0x306), 0x78);
    });
}

TEST(SwitchRmon, CountsPerPortAndKeepsOtherPortsApart) {
    FRESH_PROCESS({
        test::BootedBoard b;
        Zl50409& zl = b->zl();
        zl.reportCounterOverflow(1, 0x11);
        ASSERT_TRUE(b->runUntilIdle());
        zl.reportCounterOverflow(1, 0x300);
        zl.queueInterruptFrame(intFrame(0x40, 0x1));
        ASSERT_TRUE(b->runUntilIdle());
        b.output();
        const std::string all = b.command("rmon");
        EXPECT_NE(all.find("rmon: port[01] overflows[2] bits[00000311] stats[0]\r\n"), std::string::npos) << all;
        EXPECT_NE(all.find("rmon: port[00] overflows[0] bits[00000000] stats[0]\r\n"), std::string::npos);
        EXPECT_NE(all.find("rmon: other ports overflows[1] stats[0]\r\n"), std::string::npos);
        EXPECT_NE(all.find("rmon: no stats frame yet\r\n"), std::string::npos);
        EXPECT_EQ(b.command("rmon a"), "") << "no port 10";
    });
}

// ---------------------------------------------------------------- heartbeat

TEST(SwitchLhb, InitAndSetupWriteTheirRegisters) {
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, std::uint8_t>> before;
        std::function<void()> op;
        std::vector<RegOp> ops;
    };
    const std::vector<Case> cases = {
        {"init", {}, [] { zarlinkLhbInit(); }, {W(0x610, 0x80), W(0x611, 0x5A), W(0x612, 0x4C)}},
        {"setup 0 on", {{0x80, 0x00}, {0x81, 0x18}}, [] { zarlinkLhbSetup(0, true); },
         {R(0x80, 0x00), R(0x81, 0x18), W(0x81, 0x58), W(0x80, 0x80)}},
        {"setup 5 off", {{0x8A, 0xFF}, {0x8B, 0xFF}}, [] { zarlinkLhbSetup(5, false); },
         {R(0x8A, 0xFF), R(0x8B, 0xFF), W(0x8B, 0xBF), W(0x8A, 0x7F)}},
        {"setup 3 with 2 is off", {{0x86, 0x80}, {0x87, 0x58}}, [] { zarlinkLhbSetup(3, 2); },
         {R(0x86, 0x80), R(0x87, 0x58), W(0x87, 0x18), W(0x86, 0x00)}},
        {"detect 4", {}, [] { zarlinkLhbRxDetect(4); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_PROCESS({
            sim::Board board;
            for (auto [index, v] : c.before) board.zl().setReg(static_cast<std::uint16_t>(index), v);
            test::runAsFirmware(board, [&] {
                velmorInit();
                board.zl().clearCycles();
                c.op();
            });
            EXPECT_EQ(swtest::regOps(board.zl()), c.ops);
        });
    }
}

TEST(SwitchLhb, TimeoutDropsTheHeartbeatBitForOneDelayUnit) {
    struct Case {
        std::uint8_t ecr4;
        std::uint8_t dropped;
    };
    for (const Case c : {Case{0x58, 0x18}, Case{0x18, 0x18}}) {
        SCOPED_TRACE(c.ecr4);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            zl.setReg(0x85, c.ecr4);
            test::runAsFirmware(board, [&] {
                velmorInit();
                timer0Init();
                zl.clearCycles();
                zarlinkLhbRxTimeout(2);
            });
            EXPECT_EQ(swtest::regOps(zl), (std::vector<RegOp>{R(0x85, c.ecr4), W(0x85, c.dropped), W(0x85, c.ecr4)}));
            // The delay lies between the two data cycles of the writes.
            std::vector<sim::Time> writeTimes;
            for (const auto& cy : zl.cycles())
                if (cy.write && cy.addr == 2) writeTimes.push_back(cy.time);
            ASSERT_EQ(writeTimes.size(), 2u);
            EXPECT_GE(writeTimes[1] - writeTimes[0], sim::Time{config::kTimer0UnitUs} * sim::kUs);
        });
    }
}

// ---------------------------------------------------------------- zlreset

TEST(SwitchZlreset, ReconfiguresAndKeepsServingFramesAndBuffers) {
    FRESH_PROCESS({
        test::BootedBoard b;
        Zl50409& zl = b->zl();
        const bool combined = swtest::combinedForm(b);
        const unsigned m = swtest::restingMask(b);
        EXPECT_EQ(zl.reg(0x306), m) << "start-up unmasked what has handlers";
        // The command answers the reset itself; the chip's report of it,
        // served behind the prompt, finds it answered.
        EXPECT_EQ(b.type("zlreset\r"), std::string("zlreset\r\n") + "*** eeek! the switch reset!!\r\n" +
                                           "*** restored: interrupt masks, CPU MAC, heartbeat, 0 trunk(s), "
                                           "0 mirror(s)\r\n" + test::kPrompt);
        EXPECT_EQ(zl.reg(0x306), m) << "every source with a handler unmasked again";
        EXPECT_EQ(zl.reg(0x609), 0x50) << "configured anew";
        zl.queueInterruptFrame(intFrame(4, 0, 0x08));
        zl.queueStatisticsFrame(intFrame(6));
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_EQ(b.output(), combined ? swtest::irqLineCombined(4, 0, 0, 0, 0) : irqLine(4, 0, 0, 1, 0));
        EXPECT_EQ(b.command("event"), countsLine(2, 0, 1, combined ? 0 : 1, 1)) << "the reset, then both buffers at once";
        if (combined) return;  // it leaves statistics frames masked and unread
        EXPECT_EQ(zl.statisticsFramesQueued(), 0u);
        EXPECT_EQ(zl.reg(0x306), 0x78);
    });
}

// The chip's register file as it reads back without side effects (the MII
// status, the quick status and the probe register read as their state
// shows them).
std::vector<std::uint8_t> chipRegisters(const Zl50409& zl) {
    std::vector<std::uint8_t> regs;
    for (unsigned index = 0; index < 0x10000; ++index) regs.push_back(zl.reg(static_cast<std::uint16_t>(index)));
    return regs;
}

// The registers that differ, "index: before -> after" each.
std::string registersChanged(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after) {
    std::string out;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) continue;
        char line[40];
        std::snprintf(line, sizeof line, "%04zx: %02x -> %02x\n", i, before[i], after[i]);
        out += line;
    }
    return out;
}

// Where the chip sends a broadcast entering each port, as the monitor shows it.
std::string trafficOfEveryPort(sim::Board& board) {
    std::string out;
    for (int port = 0; port < Zl50409::kPorts; ++port)
        out += sim::monitorCommand(board, "traffic " + std::to_string(port));
    return out;
}

// Both kinds of reset leave the chip at its power-on values. The firmware
// brings it up again with everything set on it: masks, CPU MAC address,
// heartbeat supervision, the trunk with the port that carries its traffic
// now, both mirrors. The registers read back as before, the traffic goes
// where it went, and failover still works (the combined form does no
// heartbeat work, so no failover there).
TEST(SwitchZlreset, BothResetsBringTheChipBackAsItWas) {
    const std::string restored =
        "*** eeek! the switch reset!!\r\n"
        "*** restored: interrupt masks, CPU MAC, heartbeat, 1 trunk(s), 2 mirror(s)\r\n";
    for (const bool hardware : {false, true}) {
        SCOPED_TRACE(hardware ? "the chip's own reset" : "zlreset");
        FRESH_PROCESS({
            test::BootedBoard b;
            const bool combined = swtest::combinedForm(b);
            Zl50409& zl = b->zl();
            for (int port : {1, 2, 3, 4, 5}) zl.plug(port);
            ASSERT_TRUE(b->runUntilIdle());
            b.output();
            b.command("setmac 1 2 3");
            ASSERT_EQ(b.command("trunk 1 2 1"), "trunk: trunk[0] active port[1] standby port[2] threshold 1 traffic on active\r\n");
            b.command("mirror 3 ingress 4");
            b.command("mirror 5 egress 4");
            auto reset = [&] {
                if (!hardware) return b.command("zlreset");
                EXPECT_EQ(sim::monitorCommand(b.board(), "reset"), "switch chip reset\n");
                EXPECT_TRUE(b->runUntilIdle());
                return b.output();
            };

            const auto before = chipRegisters(zl);
            const std::string traffic = trafficOfEveryPort(b.board());
            EXPECT_NE(traffic.find("a broadcast entering port 3 leaves by ports 1 4 5 8\n"), std::string::npos)
                << traffic;
            EXPECT_EQ(reset(), restored);
            EXPECT_EQ(registersChanged(before, chipRegisters(zl)), "");
            EXPECT_EQ(trafficOfEveryPort(b.board()), traffic);
            EXPECT_NE(b.command("event").find(" reset[1]\r\n"), std::string::npos) << "one report, one restart";
            if (combined) return;

            // The active port's cable pulled: the heartbeat is lost, the
            // trunk fails over. A reset now keeps the traffic on the standby port.
            zl.unplug(1);
            ASSERT_TRUE(b->runUntilIdle());
            EXPECT_NE(b.output().find("portmgr: trunk[0] failed over to standby port[2]\r\n"), std::string::npos);
            const auto failedOver = chipRegisters(zl);
            const std::string trafficFailedOver = trafficOfEveryPort(b.board());
            EXPECT_NE(trafficFailedOver.find("a broadcast entering port 3 leaves by ports 2 4 5 8\n"),
                      std::string::npos)
                << trafficFailedOver;
            EXPECT_EQ(reset(), restored);
            EXPECT_EQ(registersChanged(failedOver, chipRegisters(zl)), "");
            EXPECT_EQ(trafficOfEveryPort(b.board()), trafficFailedOver);
            EXPECT_NE(b.command("portmgr").find("threshold 1 traffic on standby\r\n"), std::string::npos);
            // And back once the active port's heartbeat returns.
            zl.plug(1);
            ASSERT_TRUE(b->runUntilIdle());
            EXPECT_NE(b.output().find("portmgr: trunk[0] failed back to active port[1]\r\n"), std::string::npos);
            EXPECT_EQ(trafficOfEveryPort(b.board()), traffic);
        });
    }
}

TEST(SwitchZlreset, ChipGoneAfterTheResetLeavesItsMessageOnly) {
    FRESH_PROCESS({
        test::BootedBoard b;
        Zl50409& zl = b->zl();
        zl.setProbeAnswerFrom(0);
        zl.clearCycles();
        EXPECT_EQ(b.type("zlreset\r"), std::string("zlreset\r\n") + "*** eeek! the switch reset!!\r\n" +
                                           "\r\nzarlinkInit: ZL50409 not found, dareg[00]\r\n" + test::kPrompt);
        std::vector<RegOp> writes;
        for (const auto& op : swtest::regOps(zl))
            if (op.write) writes.push_back(op);
        // The reset, then the routine's mask of the reset source; nothing else.
        EXPECT_EQ(writes, (std::vector<RegOp>{W(0xF00, 0x08), W(0x306, 0x80)}));
    });
}

// ---------------------------------------------------------------- end to end

// A cable pulled from a port whose heartbeat is supervised: the chip puts a
// link-change and a heartbeat-timeout frame into control buffer 1 and pulls
// its line; the firmware prints both, drops and restores the port's
// heartbeat bit, and tells the port manager.
TEST(SwitchScenario, UnpluggedPortReachesTheConsoleAndThePortManager) {
    FRESH_PROCESS({
        test::BootedBoard b;
        if (swtest::combinedForm(b)) GTEST_SKIP() << "the combined form leaves the heartbeat alone";
        Zl50409& zl = b->zl();
        zl.plug(3);
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_EQ(b.output(), irqLine(3, 1, 0, 0, 0));
        EXPECT_EQ(b.command("zl w 86 80"), "zl reg[0086] <-- 80\n");
        EXPECT_EQ(b.command("zl w 87 58"), "zl reg[0087] <-- 58\n");
        ASSERT_TRUE(zl.heartbeatSupervised(3));

        zl.clearCycles();
        zl.unplug(3);
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_EQ(b.output(), irqLine(3, 1, 0, 0, 0) + irqLine(3, 0, 1, 0, 1));
        std::vector<RegOp> ecr4;
        for (const auto& op : swtest::regOps(zl))
            if (op.index == 0x87) ecr4.push_back(op);
        EXPECT_EQ(ecr4, (std::vector<RegOp>{R(0x87, 0x58), W(0x87, 0x18), W(0x87, 0x58)}));
        const std::string pm = b.command("portmgr");
        const std::size_t at = pm.find("port[3]");
        ASSERT_NE(at, std::string::npos) << pm;
        EXPECT_NE(pm.substr(at, pm.find("\r\n", at) - at).find("timeout 1"), std::string::npos) << pm;
        EXPECT_EQ(zl.reg(0x306), 0x78);
    });
}

}  // namespace
