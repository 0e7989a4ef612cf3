// The switch interrupt register's other sources (bits 3-6), which the
// firmware serves with no event: masked from start-up on and after every
// reset, so one held pending cannot hold the line low and keep the served
// sources' edges away; and the routine's paths for them once unmasked by
// hand. Assertions on the console, the chip's registers, its line and the
// bus cycles it saw.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.h"
#include "sim/monitor.h"
#include "test_switch_helpers.h"
#include "test_uip_frames.h"

namespace {

using sim::Zl50409;
using swtest::restingMask;
using Other = Zl50409::OtherSource;

int interruptReads(const Zl50409& zl) {
    int n = 0;
    for (const auto& c : zl.cycles()) n += !c.write && c.addr == 5;
    return n;
}

// Writes of `value` to register 0x306 among the cycles: index bytes 06 03,
// then the data.
int maskWrites(const Zl50409& zl, std::uint8_t value) {
    const auto& c = zl.cycles();
    int n = 0;
    for (std::size_t i = 2; i < c.size(); ++i)
        n += c[i - 2].write && c[i - 2].addr == 0 && c[i - 2].data == 0x06 && c[i - 1].write && c[i - 1].addr == 1 &&
             c[i - 1].data == 0x03 && c[i].write && c[i].addr == 2 && c[i].data == value;
    return n;
}

std::string counts(unsigned events, unsigned ctrl1) {
    return "event: events[" + std::to_string(events) + "] rxFrame[0] ctrl1[" + std::to_string(ctrl1) +
           "] ctrl2[0] reset[0]\r\n";
}

// Clears the mask bit of `bit` by hand, as an operator would.
void unmaskByHand(test::BootedBoard& b, int bit) {
    char line[24];
    std::snprintf(line, sizeof line, "zl w 306 %x", b->zl().reg(0x306) & ~(1u << bit));
    ASSERT_NE(b.command(line).find("<--"), std::string::npos);
}

// Whether the chip's last cycles were an indexed write of `value` to `index`.
bool lastWriteWas(const Zl50409& zl, unsigned index, std::uint8_t value) {
    const auto& c = zl.cycles();
    const std::size_t n = c.size();
    return n >= 3 && c[n - 3].write && c[n - 3].addr == 0 && c[n - 3].data == (index & 0xFF) && c[n - 2].write &&
           c[n - 2].addr == 1 && c[n - 2].data == index >> 8 && c[n - 1].write && c[n - 1].addr == 2 &&
           c[n - 1].data == value;
}

TEST(SwitchOtherSources, MaskedAtRestAfterStartUpAndAfterEitherReset) {
    FRESH_PROCESS({
        test::BootedBoard b;
        Zl50409& zl = b->zl();
        const unsigned resting = restingMask(b);
        EXPECT_EQ(unsigned{zl.reg(0x306)}, resting) << "after start-up";
        (void)b.command("zlreset");
        EXPECT_EQ(unsigned{zl.reg(0x306)}, resting) << "after zlreset";
        EXPECT_EQ(sim::monitorCommand(b.board(), "reset"), "switch chip reset\n");
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_NE(b.output().find("*** restored: "), std::string::npos);
        EXPECT_EQ(unsigned{zl.reg(0x306)}, resting) << "after the chip's own reset";
    });
}

// Bit 3 held pending from power-on, with an interrupt frame waiting: the
// line is low before the firmware starts. Start-up's unmask must still
// make the falling edge that brings the routine in.
TEST(SwitchOtherSources, HeldFromPowerOnTheWaitingNewsIsRead) {
    FRESH_PROCESS({
        test::BootedBoard b({}, [](sim::Board& board) {
            board.zl().setOtherSource(3, Other::Held);
            board.zl().queueInterruptFrame(Zl50409::linkChangeFrame(3));
        });
        ASSERT_TRUE(b->runUntilIdle());
        const std::string out = b.bootOutput() + b.output();
        EXPECT_NE(out.find("port[03] LnkStat[1]"), std::string::npos) << out;
        EXPECT_EQ(b->zl().interruptFramesQueued(), 0u);
        EXPECT_FALSE(b->zl().interruptLineLow()) << "held, but masked";
        EXPECT_EQ(unsigned{b->zl().reg(0x306)}, restingMask(b));
    });
}

// Bit 3 held pending on a running board: link news and frames for the
// board still come in, each on an edge of its own.
TEST(SwitchOtherSources, HeldTheBoardStillHearsLinksAndFrames) {
    FRESH_PROCESS({
        test::BootedBoard b({}, [](sim::Board& board) { board.zl().plug(0); });
        Zl50409& zl = b->zl();
        ASSERT_TRUE(b->runUntilIdle());
        (void)b.output();
        zl.setOtherSource(3, Other::Held);
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_FALSE(zl.interruptLineLow()) << "masked";
        zl.plug(3);
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_NE(b.output().find("port[03] LnkStat[1]"), std::string::npos) << "the link news decoded";
        for (unsigned i = 0; i < 2; ++i) {
            int replies = 0;
            const int id = zl.onWireTransmit([&](int port, const std::vector<std::uint8_t>&) { replies += port == 0; });
            ASSERT_TRUE(zl.injectFrame(0, uiptest::arpFrame(1, uiptest::kPeerIp, uiptest::kOurIp)));
            ASSERT_TRUE(b->runUntilIdle());
            zl.removeWireListener(id);
            EXPECT_EQ(replies, 1) << "ARP request " << i << " answered";
        }
        EXPECT_EQ(unsigned{zl.reg(0x306)}, restingMask(b));
    });
}

// A chip reset unmasks everything; while the firmware brings the chip up
// again (its bring-up's 0x87 in 0x306 leaves bits 3-6 open), bit 3 turns
// held and link news arrives, masked for now. The line is low already, so
// the restart's unmask must take it high before it lets the news in.
TEST(SwitchOtherSources, RaisedDuringARestartTheNewsIsStillRead) {
    for (const bool hardware : {false, true}) {
        SCOPED_TRACE(hardware ? "the chip's own reset" : "zlreset");
        FRESH_PROCESS({
            test::BootedBoard b;
            Zl50409& zl = b->zl();
            bool raised = false;
            b->gpio().onChange([&](int port, std::uint32_t) {
                if (raised || port != 0 || b->inIrq() || !lastWriteWas(zl, 0x306, 0x87)) return;
                raised = true;
                zl.setOtherSource(3, Other::Held);
                zl.queueInterruptFrame(Zl50409::linkChangeFrame(5));
            });
            zl.clearCycles();
            std::string out;
            if (hardware) {
                zl.resetChip();
                ASSERT_TRUE(b->runUntilIdle());
                out = b.output();
            } else {
                out = b.command("zlreset");
            }
            ASSERT_TRUE(raised);
            ASSERT_TRUE(b->runUntilIdle());
            out += b.output();
            EXPECT_NE(out.find("port[05] LnkStat[1]"), std::string::npos) << out;
            EXPECT_EQ(zl.interruptFramesQueued(), 0u);
            EXPECT_FALSE(zl.interruptLineLow());
            EXPECT_EQ(unsigned{zl.reg(0x306)}, restingMask(b));
        });
    }
}

// Unmasked by hand, only an other source pending: the routine is entered, counts the entry,
// posts nothing, rewrites 0x306 as it was and leaves; the read that
// reported the source cleared it, so the line is back up.
TEST(SwitchOtherSources, AnEntryForThemAloneCountsAndRewritesTheMaskUnchanged) {
    for (const int bit : {3, 4, 5, 6}) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        FRESH_PROCESS({
            test::BootedBoard b;
            Zl50409& zl = b->zl();
            unmaskByHand(b, bit);
            const std::uint8_t mask = zl.reg(0x306);
            zl.clearCycles();
            zl.setOtherSource(bit, Other::UntilRead);
            ASSERT_TRUE(b->runUntilIdle());
            EXPECT_EQ(interruptReads(zl), 1);
            EXPECT_EQ(maskWrites(zl, mask), 1);
            EXPECT_EQ(zl.reg(0x306), mask);
            EXPECT_FALSE(zl.interruptLineLow());
            EXPECT_EQ(b.output(), "");
            EXPECT_EQ(b.command("event"), counts(1, 0));
        });
    }
}

// An other source unmasked by hand and held pending with an interrupt frame: the routine serves
// the frame's source and masks it; the line is still low (the other source
// keeps it so), so it reads the register again, finds nothing new and
// leaves. Once the source is gone, the next frame makes a new edge.
TEST(SwitchOtherSources, AHeldOneEndsTheRoutinesSecondLookAndLaterFramesStillCome) {
    FRESH_PROCESS({
        test::BootedBoard b;
        Zl50409& zl = b->zl();
        unmaskByHand(b, 6);
        zl.clearCycles();
        zl.setOtherSource(6, Other::Held);
        zl.queueInterruptFrame(Zl50409::linkChangeFrame(3));
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_EQ(interruptReads(zl), 2);
        EXPECT_NE(b.output().find("port[03] LnkStat[1]"), std::string::npos) << "the frame decoded";
        EXPECT_TRUE(zl.interruptLineLow());
        EXPECT_EQ(b.command("event"), counts(1, 1));

        zl.setOtherSource(6, Other::Off);
        EXPECT_FALSE(zl.interruptLineLow());
        zl.queueInterruptFrame(Zl50409::linkChangeFrame(4));
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_NE(b.output().find("port[04] LnkStat[1]"), std::string::npos) << "the frame decoded";
        EXPECT_EQ(b.command("event"), counts(2, 2));
    });
}

}  // namespace
