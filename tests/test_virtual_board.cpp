// The virtual board itself: what the firmware's tests lean on.
#include <gtest/gtest.h>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "harness.h"
#include "services/timer0.h"

namespace {

int routineCalls;

void countingRoutine() {
    ++routineCalls;
    mmio::write32(lpc::VICSoftIntClear, 1u << 1);
    mmio::write32(lpc::VICVectAddr, 0);
}

}  // namespace

TEST(VirtualBoard, UnclaimedAddressIsALoudFault) {
    testing::internal::CaptureStderr();
    int status = test::inFreshProcess([] {
        sim::Board board;
        mmio::read32(0xE0030000);
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 70);
    EXPECT_NE(err.find("read of 0xE0030000, which no device claims"), std::string::npos) << err;
}

// An interrupt is taken between two register accesses of task code, never
// while IRQ is masked in the CPSR, and its routine runs with I set.
TEST(VirtualBoard, InterruptsArriveBetweenAccessesWhenUnmasked) {
    FRESH_PROCESS({
        sim::Board board;
        mmio::write32(lpc::VICVectAddr0 + 4 * 3, cpu::isrHandle(countingRoutine));
        mmio::write32(lpc::VICVectCntl0 + 4 * 3, 0x20 | 1);
        mmio::write32(lpc::VICIntEnable, 1u << 1);
        mmio::write32(lpc::VICSoftInt, 1u << 1);  // pending, but CPSR I is set
        mmio::read32(lpc::IO0PIN);
        EXPECT_EQ(routineCalls, 0);
        board.recorder().start();
        cpu::setCpsr(board.cpsr() & ~0x80u);
        EXPECT_EQ(routineCalls, 1);
        auto log = board.recorder().accesses();
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[0].addr, lpc::VICVectAddr);  // the IRQ vector's load
        EXPECT_TRUE(log[0].inIrq);
        EXPECT_EQ(log[0].value, cpu::isrHandle(countingRoutine));
        EXPECT_EQ(board.cpsr() & 0x80u, 0u) << "CPSR restored after the routine";
    });
}

TEST(VirtualBoard, RoutineThatForgetsEndOfInterruptIsAFault) {
    int status = test::inFreshProcess([] {
        sim::Board board;
        mmio::write32(lpc::VICDefVectAddr, cpu::isrHandle([] {
                          mmio::write32(lpc::VICSoftIntClear, 2);
                      }));
        mmio::write32(lpc::VICIntEnable, 2);
        mmio::write32(lpc::VICSoftInt, 2);
        cpu::setCpsr(0x1F);
    });
    EXPECT_EQ(status, 70);
}

// EINT0 on P0.16: edge mode latches one falling edge; level mode follows
// the line while it is low and cannot be cleared until it goes high.
TEST(VirtualBoard, Eint0EdgeAndLevel) {
    FRESH_PROCESS({
        sim::Board board;
        mmio::write32(lpc::PINSEL1, 1);  // P0.16 = EINT0
        mmio::write8(lpc::EXTMODE, 1);
        mmio::write8(lpc::EXTPOLAR, 0);
        mmio::write8(lpc::EXTINT, 1);
        EXPECT_EQ(mmio::read8(lpc::EXTINT), 0);
        board.gpio().drive(0, 16, false);
        EXPECT_EQ(mmio::read8(lpc::EXTINT), 1);
        mmio::write8(lpc::EXTINT, 1);
        EXPECT_EQ(mmio::read8(lpc::EXTINT), 0) << "edge flag clears though the line stays low";
        EXPECT_FALSE(board.vic().source(14));

        mmio::write8(lpc::EXTMODE, 0);  // level, active low
        EXPECT_EQ(mmio::read8(lpc::EXTINT), 1);
        mmio::write8(lpc::EXTINT, 1);
        EXPECT_EQ(mmio::read8(lpc::EXTINT), 1) << "level flag stays while the line is low";
        board.gpio().release(0, 16);
        mmio::write8(lpc::EXTINT, 1);
        EXPECT_EQ(mmio::read8(lpc::EXTINT), 0);
    });
}

// timer0Delay's unit is 10 us of virtual time, on the PLL's clock.
TEST(VirtualBoard, Timer0DelayLastsItsUnits) {
    FRESH_PROCESS({
        test::BootedBoard b;
        for (unsigned units : {1u, 5u, 100u}) {
            sim::Time t0 = b->clock().now();
            timer0Delay(units);
            sim::Time dt = b->clock().now() - t0;
            EXPECT_GE(dt, units * 10 * sim::kUs);
            EXPECT_LT(dt, units * 10 * sim::kUs + 2 * sim::kUs);
        }
    });
}
