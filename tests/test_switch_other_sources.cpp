// The switch interrupt register's other sources (bits 3-6), which the
// firmware serves with no event: the routine's paths for them, on the
// booted board. Assertions on the console, the chip's registers and the bus
// cycles it saw.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace {

using sim::Zl50409;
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

// Only an other source pending: the routine is entered, counts the entry,
// posts nothing, rewrites 0x306 as it was and leaves; the read that
// reported the source cleared it, so the line is back up.
TEST(SwitchOtherSources, AnEntryForThemAloneCountsAndRewritesTheMaskUnchanged) {
    for (const int bit : {3, 4, 5, 6}) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        FRESH_PROCESS({
            test::BootedBoard b;
            Zl50409& zl = b->zl();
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

// An other source held pending with an interrupt frame: the routine serves
// the frame's source and masks it; the line is still low (the other source
// keeps it so), so it reads the register again, finds nothing new and
// leaves. Once the source is gone, the next frame makes a new edge.
TEST(SwitchOtherSources, AHeldOneEndsTheRoutinesSecondLookAndLaterFramesStillCome) {
    FRESH_PROCESS({
        test::BootedBoard b;
        Zl50409& zl = b->zl();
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
