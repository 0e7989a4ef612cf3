// Controller and board support: VIC, CPSR masking, pin set-up, LEDs, SFP
// cages and the backplane line, checked on what the board's registers and
// pins saw.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/armirq.h"
#include "board/armvic.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "board/velmor_rev2.h"
#include "firmware_context.h"
#include "harness.h"
#include "services/config.h"
#include "services/eventq.h"
#include "sim/monitor.h"
#include "sim/vcd.h"
#include "test_switch_helpers.h"

namespace {

using test::Write;
using test::writesSeen;

// Both LEDs sit on port 1, so the tests expect these masks in IO1SET to light an LED and in IO1CLR
// to put it out.
constexpr std::uint32_t kGreen = 1u << 25;
constexpr std::uint32_t kOrange = 1u << 24;
// In the ARM CPSR a set bit masks the interrupt: 0x80 set means IRQ is off, 0x40 set means FIQ is
// off. The polarity is easy to read backwards in the checks below.
constexpr std::uint32_t kCpsrI = 0x80;
constexpr std::uint32_t kCpsrF = 0x40;

// Serves as a distinct routine whose handle can be compared with the default one. Writing
// VICVectAddr is how a vectored routine tells the VIC that it has finished.
void someIsr() { mmio::write32(lpc::VICVectAddr, 0); }

// The slot registers are 32 bits wide and four bytes apart: slot 3 is at offset 12, which gives
// the 0xFFFFF10C and 0xFFFFF20C spelled out in the disconnect test. The slot must be 0 to 15, as
// nothing here checks it.
std::uint32_t slotAddr(int slot) { return lpc::VICVectAddr0 + 4u * slot; }
std::uint32_t slotCntl(int slot) { return lpc::VICVectCntl0 + 4u * slot; }

// The handle armvicInit gave the default routine.
std::uint32_t defaultRoutineHandle(const sim::Recorder& rec) {
    // The recorder must be running before armvicInit is called, and init must have run exactly
    // once since, or the count below fails.
    auto w = rec.writesTo(lpc::VICDefVectAddr);
    EXPECT_EQ(w.size(), 1u);
    // EXPECT_EQ lets the function go on after a failure, so the empty case needs its own way out:
    // front() on an empty vector is undefined.
    return w.empty() ? 0 : w.front().value;
}

// ---------------------------------------------------------------- armvic

TEST(Armvic, InitDisablesEverythingAndPointsAllSlotsAtTheDefaultRoutine) {
    // The write lists are compared whole, so order counts as much as content: all sources are
    // disabled before the selection, the default routine and the slots are touched. Comparing the
    // access count with the write count then rules out reads, which writesSeen leaves out.
    FRESH_PROCESS({
        sim::Board board;
        board.recorder().start();
        EXPECT_EQ(armvicInit(), 0);
        const std::uint32_t dflt = defaultRoutineHandle(board.recorder());
        std::vector<Write> expected = {
            {lpc::VICIntEnClr, 0xFFFFFFFFu}, {lpc::VICIntSelect, 0}, {lpc::VICDefVectAddr, dflt}};
        for (int slot = 0; slot < 16; ++slot) {
            // The control word is cleared before the address changes, so a slot is never live
            // while its routine is being replaced.
            expected.push_back({slotCntl(slot), 0});
            expected.push_back({slotAddr(slot), dflt});
        }
        EXPECT_EQ(writesSeen(board.recorder()), expected);
        EXPECT_EQ(board.recorder().accesses().size(), expected.size()) << "no register is read";
        EXPECT_EQ(board.vic().enabled(), 0u);
    });
}

TEST(Armvic, ConnectChecksSlotThenSourceAndWritesNothingWhenRefused) {
    struct Case {
        int slot, source;
    };
    // Slots run from 0 to 15 and sources from 0 to 21. The values lie just outside each limit, and
    // the last pair breaks both at once. Since accesses() holds reads as well, a refused call must
    // not touch the controller at all.
    const Case refused[] = {{-1, 0}, {16, 0}, {0, 22}, {0, -1}, {16, 22}};
    for (const auto& c : refused) {
        SCOPED_TRACE("slot " + std::to_string(c.slot) + " source " + std::to_string(c.source));
        // The child is a fork, so it sees the loop's case and the trace text as they stand. Its
        // failures reach the parent as exit status 1, which FRESH_PROCESS turns into a failure of
        // this test.
        FRESH_PROCESS({
            sim::Board board;
            board.recorder().start();
            EXPECT_EQ(armvicIntConnect(c.slot, c.source, someIsr), -1);
            EXPECT_TRUE(board.recorder().accesses().empty());
        });
    }
}

TEST(Armvic, ConnectWritesRoutineThenControlWord) {
    struct Case {
        int slot, source;
        std::uint32_t cntl;
    };
    // The control word is the slot's enable bit, 0x20, with the source number in the low five
    // bits: source 21 is 0x15 and gives 0x35, source 14 is 0x0E and gives 0x2E. Source 0 still
    // needs the enable bit, hence 0x20. The address is written first, so the slot goes live with
    // its routine already in place.
    const Case cases[] = {{15, 21, 0x35}, {8, 14, 0x2E}, {0, 0, 0x20}};
    for (const auto& c : cases) {
        SCOPED_TRACE("slot " + std::to_string(c.slot));
        FRESH_PROCESS({
            sim::Board board;
            board.recorder().start();
            EXPECT_EQ(armvicIntConnect(c.slot, c.source, someIsr), 0);
            const std::vector<Write> expected = {{slotAddr(c.slot), cpu::isrHandle(someIsr)},
                                                 {slotCntl(c.slot), c.cntl}};
            EXPECT_EQ(writesSeen(board.recorder()), expected);
            EXPECT_EQ(board.vic().enabled(), 0u) << "connecting does not enable the source";
        });
    }
}

// Disconnecting works in the reverse order of connecting: the control word is cleared first, then
// the default routine's handle goes back into the address register. Source 15 stays enabled in the
// VIC, so a caller that wants it quiet must also call armvicIntDisable. The recorder is cleared
// after the set-up so that the list holds the disconnect's writes alone.
TEST(Armvic, DisconnectFreesTheSlotButLeavesTheSourceEnabled) {
    FRESH_PROCESS({
        sim::Board board;
        board.recorder().start();
        armvicInit();
        const std::uint32_t dflt = defaultRoutineHandle(board.recorder());
        ASSERT_EQ(armvicIntConnect(3, 15, someIsr), 0);
        ASSERT_EQ(armvicIntEnable(15), 0);
        board.recorder().clear();

        EXPECT_EQ(armvicIntDisconnect(3), 0);
        const std::vector<Write> expected = {{0xFFFFF20Cu, 0}, {0xFFFFF10Cu, dflt}};
        EXPECT_EQ(writesSeen(board.recorder()), expected);
        EXPECT_EQ(board.vic().enabled(), 1u << 15);

        board.recorder().clear();
        EXPECT_EQ(armvicIntDisconnect(16), -1);
        EXPECT_EQ(armvicIntDisconnect(-1), -1);
        EXPECT_TRUE(board.recorder().accesses().empty());
    });
}

TEST(Armvic, SingleSourceOperationsAndTheirRanges) {
    struct Case {
        const char* what;
        // All the operations in the table take one int and return a status, so a plain function
        // pointer is enough. armvicSoftIntNegateAll takes no argument and is tested apart, after
        // the loop.
        int (*op)(int);
        int arg;
        int result;
        std::vector<Write> writes;
    };
    // The written value is one bit, 1 << source: 21 gives 0x00200000 and 14 gives 0x4000. Enabling
    // and disabling use separate registers that act on the ones written to them, so no read is
    // needed and other sources keep their state. The two soft interrupt calls return -1 even for
    // sources in range, and write nothing.
    const std::vector<Case> cases = {
        {"enable 21", armvicIntEnable, 21, 0, {{lpc::VICIntEnable, 0x00200000u}}},
        {"enable 0", armvicIntEnable, 0, 0, {{lpc::VICIntEnable, 0x1u}}},
        {"enable 22", armvicIntEnable, 22, -1, {}},
        {"enable -1", armvicIntEnable, -1, -1, {}},
        {"disable 14", armvicIntDisable, 14, 0, {{lpc::VICIntEnClr, 0x4000u}}},
        {"disable 22", armvicIntDisable, 22, -1, {}},
        {"soft assert 0", armvicSoftIntAssert, 0, -1, {}},
        {"soft negate 5", armvicSoftIntNegate, 5, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            board.recorder().start();
            EXPECT_EQ(c.op(c.arg), c.result);
            EXPECT_EQ(writesSeen(board.recorder()), c.writes);
            EXPECT_EQ(board.recorder().accesses().size(), c.writes.size()) << "nothing is read";
        });
    }
    FRESH_PROCESS({
        sim::Board board;
        board.recorder().start();
        EXPECT_EQ(armvicSoftIntNegateAll(), -1);
        EXPECT_TRUE(board.recorder().accesses().empty());
    });
}

// The level takes the place of the source number in the slot's control word. For 0x45, bit 6 is
// dropped, the low five bits give 0x05, and the enable bit 0x20 is added, which makes 0x25. The
// slot's routine address is not written.
TEST(Armvic, PriorityLevelRewritesOnlyTheControlWord) {
    FRESH_PROCESS({
        sim::Board board;
        board.recorder().start();
        EXPECT_EQ(armvicIntPrioLevelSet(2, 0x45), 0);
        EXPECT_EQ(writesSeen(board.recorder()), (std::vector<Write>{{slotCntl(2), 0x25}}));
        board.recorder().clear();
        EXPECT_EQ(armvicIntPrioLevelSet(16, 1), -1);
        EXPECT_TRUE(board.recorder().accesses().empty());
    });
}

// The counter lasts across commands and printing does not clear it: one spurious interrupt is
// reported as 1 twice, and the second brings it to 2. Words after the command name are ignored.
// The board runs until idle after each injection so that the interrupt has been taken before the
// command is typed.
TEST(Armvic, VicstatCountsAnInterruptNobodyClaims) {
    FRESH_PROCESS({
        test::BootedBoard b;
        b->vic().injectSpurious();
        EXPECT_TRUE(b->runUntilIdle());
        EXPECT_EQ(b.command("vicstat"), "vicstat: unassigned Vector IRQs[1]\r\n");
        EXPECT_EQ(b.command("vicstat with extra words"), "vicstat: unassigned Vector IRQs[1]\r\n");
        b->vic().injectSpurious();
        EXPECT_TRUE(b->runUntilIdle());
        EXPECT_EQ(b.command("vicstat"), "vicstat: unassigned Vector IRQs[2]\r\n");
    });
}

// ---------------------------------------------------------------- armirq

TEST(Armirq, NestedStretchesRestoreTheOuterState) {
    // Each disable returns the CPSR from before it, and the restores must run in reverse order
    // with their own values. Starting from 0x1F, the outer call returns 0x1F and leaves 0x9F; the
    // inner one returns 0x9F, so restoring it keeps IRQ off. Only the outer value turns it on
    // again.
    FRESH_PROCESS({
        sim::Board board;
        cpu::setCpsr(0x1F);  // System mode, IRQ and FIQ enabled
        const unsigned outer = disableIRQ();
        EXPECT_EQ(outer & kCpsrI, 0u);
        const unsigned inner = disableIRQ();
        EXPECT_EQ(inner & kCpsrI, kCpsrI);
        EXPECT_EQ(board.cpsr() & kCpsrF, 0u) << "FIQ is left alone";
        EXPECT_EQ(restoreIRQ(inner), 0x9Fu);
        EXPECT_EQ(board.cpsr(), 0x9Fu) << "inner restore leaves IRQ disabled";
        restoreIRQ(outer);
        EXPECT_EQ(board.cpsr(), 0x1Fu);
    });
}

TEST(Armirq, EachOperationChangesOnlyItsBitAndReturnsThePreviousCpsr) {
    struct Case {
        const char* what;
        std::uint32_t before;
        unsigned (*op)(unsigned);
        unsigned arg;
        std::uint32_t after;
    };
    // The operations without an argument, wrapped to share the table.
    static unsigned (*const dIrq)(unsigned) = [](unsigned) { return disableIRQ(); };
    static unsigned (*const eIrq)(unsigned) = [](unsigned) { return enableIRQ(); };
    static unsigned (*const dFiq)(unsigned) = [](unsigned) { return disableFIQ(); };
    static unsigned (*const eFiq)(unsigned) = [](unsigned) { return enableFIQ(); };
    // Whole CPSR values are compared, so a change to the mode, the flags or the other mask bit
    // fails a case. The restores take a single bit from their argument: restoreIRQ(0xF00000D2) on
    // 0x1F uses just 0x80 and gives 0x9F, and restoreFIQ(0xC0) on 0x1F uses just 0x40 and gives
    // 0x5F.
    const Case cases[] = {
        {"disableIRQ", 0x6000001F, dIrq, 0, 0x6000009F},
        {"enableIRQ", 0x600000DF, eIrq, 0, 0x6000005F},
        {"enableIRQ already enabled", 0x1F, eIrq, 0, 0x1F},
        {"disableFIQ", 0x1F, dFiq, 0, 0x5F},
        {"enableFIQ", 0xDF, eFiq, 0, 0x9F},
        {"restoreIRQ(0) enables", 0xD3, restoreIRQ, 0, 0x53},
        {"restoreIRQ(0x80) disables", 0x13, restoreIRQ, 0x80, 0x93},
        {"restoreIRQ ignores mode, F and flags", 0x1F, restoreIRQ, 0xF00000D2, 0x9F},
        {"restoreIRQ leaves F set", 0xDF, restoreIRQ, 0x00, 0x5F},
        {"restoreFIQ(0) enables", 0xDF, restoreFIQ, 0, 0x9F},
        {"restoreFIQ ignores I", 0x1F, restoreFIQ, 0xC0, 0x5F},
        {"restoreFIQ leaves I clear", 0x1F, restoreFIQ, 0x80, 0x1F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            cpu::setCpsr(c.before);
            EXPECT_EQ(c.op(c.arg), c.before);
            EXPECT_EQ(board.cpsr(), c.after);
        });
    }
}

// ---------------------------------------------------------------- velmor_rev2

TEST(VelmorBoard, InitWritesPinsLevelsBeforeDirectionsThenStartsTheClock) {
    // Levels come before directions because a pin starts to drive its latch the moment it becomes
    // an output; the other order could briefly power a cage or light an LED. The port 0 direction
    // mask 0x70600070 is the set mask 0x70000000 joined with the clear mask 0x00600070, so each
    // output has had its level chosen. On port 1, 0x03E00000 covers bits 21 to 25: the power pins
    // of cages 1 to 3 and both LEDs.
    FRESH_PROCESS({
        sim::Board board;
        board.recorder().start();
        EXPECT_EQ(velmorInit(), 0);
        const std::vector<Write> expected = {
            {lpc::PINSEL0, 0x55},          {lpc::PINSEL1, 0x2A9},
            {lpc::IO0SET, 0x70000000},     {lpc::IO0CLR, 0x00600070},
            {lpc::IO0DIR, 0x70600070},     {lpc::IO1SET, 0},
            {lpc::IO1CLR, 0x03E00000},     {lpc::IO1DIR, 0x03E00000},
            {lpc::RTC_CCR, 1},
        };
        EXPECT_EQ(writesSeen(board.recorder()), expected);
        EXPECT_EQ(board.recorder().accesses().size(), expected.size()) << "nothing is read";

        auto& dev = board.devices();
        EXPECT_FALSE(dev.greenLed());
        EXPECT_FALSE(dev.orangeLed());
        for (int cage = 0; cage < 4; ++cage) EXPECT_FALSE(dev.sfpPowered(cage)) << cage;
        for (int pin : {28, 29, 30}) {
            // Pins 28 to 30 are the three bits of 0x70000000, the outputs that init leaves high.
            EXPECT_TRUE(board.gpio().isOutput(0, pin)) << pin;
            EXPECT_TRUE(board.gpio().level(0, pin)) << pin;
        }
        EXPECT_FALSE(board.gpio().isOutput(0, 8)) << "the backplane line stays an input";
        EXPECT_EQ(board.gpio().function(0, 16), 1u);
        EXPECT_TRUE(board.rtc().running());
    });
}

// No register is read, so a toggle must decide from a value kept in the firmware's variables. The
// setter writes even when the LED is already in the wanted state: the toggle lights orange and the
// set with 5 writes IO1SET again, hence two equal entries in the list. The recorder starts after
// velmorInit to keep the init writes out.
TEST(VelmorBoard, LedsToggleAndSetWithSingleSetOrClearWrites) {
    FRESH_PROCESS({
        sim::Board board;
        velmorInit();
        auto& dev = board.devices();
        board.recorder().start();

        velmorToggleGreenLed();
        EXPECT_TRUE(dev.greenLed());
        EXPECT_FALSE(dev.orangeLed());
        velmorToggleGreenLed();
        EXPECT_FALSE(dev.greenLed());
        velmorToggleOrangeLed();
        EXPECT_TRUE(dev.orangeLed());
        EXPECT_FALSE(dev.greenLed());
        velmorSetOrangeLed(5);  // any non-zero value lights it
        EXPECT_TRUE(dev.orangeLed());
        velmorSetOrangeLed(false);
        EXPECT_FALSE(dev.orangeLed());

        const std::vector<Write> expected = {{lpc::IO1SET, kGreen},  {lpc::IO1CLR, kGreen},
                                             {lpc::IO1SET, kOrange}, {lpc::IO1SET, kOrange},
                                             {lpc::IO1CLR, kOrange}};
        EXPECT_EQ(writesSeen(board.recorder()), expected);
        EXPECT_EQ(board.recorder().accesses().size(), expected.size()) << "no read-modify-write";
    });
}

TEST(VelmorBoard, ToggleTestsTheStoredValueForExactlyOne) {
    // After a set with 5 (LED on) the stored value is not 1, so the first
    // toggle switches the LED "on" again and only the second turns it off.
    FRESH_PROCESS({
        sim::Board board;
        velmorInit();
        velmorSetGreenLed(5);
        velmorToggleGreenLed();
        EXPECT_TRUE(board.devices().greenLed());
        velmorToggleGreenLed();
        EXPECT_FALSE(board.devices().greenLed());
    });
}

TEST(VelmorBoard, LedEventsDriveTheGreenLedOnly) {
    FRESH_PROCESS({
        sim::Board board;
        test::runAsFirmware(board, [] {
            velmorInit();
            eventqInit();
            // Orange is lit after velmorInit, which clears both LEDs, so that a handler touching
            // the wrong LED would show in the checks.
            velmorSetOrangeLed(true);
            // The queue must be initialised before this. The event waits there with interrupts
            // still off, until eventqRun takes it.
            eventqPut(EVT_LED_ON);
            enableIRQ();
            eventqRun();
        });
        EXPECT_TRUE(board.devices().greenLed());
        EXPECT_TRUE(board.devices().orangeLed());

        // Posted while the main loop sleeps, as an interrupt routine would.
        eventqPut(EVT_LED_OFF);
        EXPECT_TRUE(board.runUntilIdle());
        EXPECT_FALSE(board.devices().greenLed());
        EXPECT_TRUE(board.devices().orangeLed());
    });
}

TEST(VelmorBoard, SfpPowerPerChannel) {
    struct Case {
        int channel;
        boolean state;
        std::uint32_t reg, mask;
        bool powered;
    };
    // Cage 0 hangs on port 0, pin 22; cages 1 to 3 are on port 1, pins 21 to 23. The register
    // therefore changes with the channel as well as with the state.
    const Case cases[] = {
        {0, 1, lpc::IO0SET, 1u << 22, true},  {1, 1, lpc::IO1SET, 1u << 21, true},
        {2, 1, lpc::IO1SET, 1u << 22, true},  {3, 1, lpc::IO1SET, 1u << 23, true},
        {0, 0, lpc::IO0CLR, 1u << 22, false}, {3, 0, lpc::IO1CLR, 1u << 23, false},
        // Only exactly 1 powers a cage.
        {1, 2, lpc::IO1CLR, 1u << 21, false}, {0, -1, lpc::IO0CLR, 1u << 22, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + " state " + std::to_string(c.state));
        // A case that ends without power first powers its cage, so that the clear has something to
        // switch off. This happens before the recorder starts, which leaves the one write under
        // test in the list. All four cages are then checked, to catch a write that hits a
        // neighbour.
        FRESH_PROCESS({
            sim::Board board;
            velmorInit();
            if (!c.powered) velmorSfpPowerStateSet(c.channel, 1);
            board.recorder().start();
            velmorSfpPowerStateSet(c.channel, c.state);
            EXPECT_EQ(writesSeen(board.recorder()), (std::vector<Write>{{c.reg, c.mask}}));
            for (int cage = 0; cage < 4; ++cage)
                EXPECT_EQ(board.devices().sfpPowered(cage), cage == c.channel && c.powered) << cage;
        });
    }
}

// Inserting and removing a module shows in the very next call, with no event or new init between
// them, so the state is not cached. For cage 1 a call costs exactly one read of IO1PIN and no
// write.
TEST(VelmorBoard, SfpInsertionIsReadFromThePinEachTime) {
    FRESH_PROCESS({
        sim::Board board;
        velmorInit();
        for (int cage = 0; cage < 4; ++cage) EXPECT_EQ(velmorSfpInsertStateGet(cage), 0) << cage;
        board.devices().insertSfp(2);
        for (int cage = 0; cage < 4; ++cage)
            EXPECT_EQ(velmorSfpInsertStateGet(cage), cage == 2 ? 1 : 0) << cage;
        board.devices().removeSfp(2);
        EXPECT_EQ(velmorSfpInsertStateGet(2), 0);
        board.recorder().start();
        velmorSfpInsertStateGet(1);
        ASSERT_EQ(board.recorder().accesses().size(), 1u);
        EXPECT_FALSE(board.recorder().accesses()[0].write);
        EXPECT_EQ(board.recorder().accesses()[0].addr, lpc::IO1PIN);
    });
}

// ---------------------------------------------------------------- spibpirq

TEST(Spibpirq, OnePulseClearDelaySetThenTheMessage) {
    // The second line shows that words after the command name change neither the pulse nor the
    // reply.
    for (const std::string line : {"bpirq", "bpirq now please"}) {
        SCOPED_TRACE(line);
        FRESH_PROCESS({
            test::BootedBoard b;
            b->recorder().start();
            EXPECT_EQ(b.command(line), "bpirq: backplane SPI IRQ asserted, now idle\n");
            b->recorder().stop();

            const auto& log = b->recorder().accesses();
            std::vector<std::size_t> pinWrites;
            for (std::size_t i = 0; i < log.size(); ++i) {
                const auto& a = log[i];
                // Port 0 set and clear writes are the ones that can change the line's level here,
                // so everything else in the log is passed over.
                if (!a.write || (a.addr != lpc::IO0CLR && a.addr != lpc::IO0SET)) continue;
                // Bit 8 is P0.8. An exact match also fails the test if the command sets or clears
                // any other port 0 pin along with it.
                EXPECT_EQ(a.value, 0x100u) << sim::toString(a);
                // Indices are kept rather than copies, because the accesses between the two writes
                // are scanned further down.
                pinWrites.push_back(i);
            }
            ASSERT_EQ(pinWrites.size(), 2u);
            const auto& low = log[pinWrites[0]];
            const auto& high = log[pinWrites[1]];
            EXPECT_EQ(low.addr, lpc::IO0CLR);
            EXPECT_EQ(high.addr, lpc::IO0SET);
            // Five delay units, not more.
            constexpr sim::Time kUnit = config::kTimer0UnitUs * sim::kUs;
            EXPECT_GE(high.time - low.time, 5 * kUnit);
            EXPECT_LT(high.time - low.time, 6 * kUnit);

            // The delay is timer 0's (its counter is read between the two
            // writes), and the message goes out only once the line is idle.
            int timerReads = 0, sentDuringPulse = 0;
            for (std::size_t i = pinWrites[0] + 1; i < pinWrites[1]; ++i) {
                const auto& a = log[i];
                // The range takes in timer 0's registers, and only reads count: polling the
                // counter is the sign that the delay waits on the timer.
                if (!a.write && a.addr >= lpc::T0_BASE && a.addr < lpc::T0_BASE + 0x80) ++timerReads;
                // A write to U0THR hands a character to the UART, so this counts output sent while
                // the line is low.
                if (a.write && a.addr == lpc::U0THR) ++sentDuringPulse;
            }
            EXPECT_GT(timerReads, 0);
            EXPECT_EQ(sentDuringPulse, 0);
            EXPECT_TRUE(b->gpio().latch(0) & 0x100u) << "line left idle (high)";
        });
    }
}

// Low periods of data0 (P0.8) in a VCD of the switch bus: start and width.
std::vector<std::pair<sim::Time, sim::Time>> data0Lows(const std::string& path) {
    // If the file cannot be opened the list comes back empty, and the caller's search for the
    // pulse then fails.
    std::ifstream in(path);
    std::vector<std::pair<sim::Time, sim::Time>> lows;
    sim::Time now = 0, fell = 0;
    bool low = false;
    for (std::string line; std::getline(in, line);) {
        // Lines that start with # carry the time of the changes after them. The length test keeps
        // a lone # away from std::stoull, which throws when there are no digits.
        if (line.size() > 1 && line[0] == '#') now = std::stoull(line.substr(1));
        // The VCD identifier D must be the one VcdWriter gives data0. For example, the lines
        // #1000, 0D, #1500, 1D give one entry with start 1000 and width 500. The low flag keeps a
        // repeated 0D from moving the start.
        if (line == "0D" && !low) {
            low = true;
            fell = now;
        } else if (line == "1D" && low) {
            low = false;
            lows.emplace_back(fell, now - fell);
        }
    }
    // A period that is still low at the end of the file is not in the list, as entries are added
    // on the rising edge.
    return lows;
}

// P0.8 is also data line 0 of the switch bus: the pulse drives it as an
// output for the pulse only, with IRQ off and the bus idle, then hands it
// back as an input. The backplane sees one pulse of five delay units, the
// VCD and the monitor show it, and no bus cycle falls into it (a cycle
// seeing P0.8 driven while the chip drives the data lines is a fault of
// the board model).
TEST(Spibpirq, ThePulseReachesTheLineAndTheBusNeverSeesIt) {
    // The cycle log and the recorder start empty just before the command, so all they hold belongs
    // to it. The VCD is closed before it is read back, and its start and width must equal the
    // model's exactly, so both must use the same time unit. The monitor's limits of 50 and 60
    // match five and six delay units of 10 microseconds.
    FRESH_PROCESS({
        char dir[] = "/tmp/velmor-bpirq-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string vcdPath = std::string(dir) + "/bus.vcd";
        test::BootedBoard b;
        constexpr sim::Time kUnit = config::kTimer0UnitUs * sim::kUs;
        const auto& pulses = b->devices().backplanePulses();
        const auto wide = [&] {
            // Bus traffic also pulls P0.8 low, for shorter times; periods under one delay unit are
            // left out so that the command's pulse stands alone. The list is bound by reference,
            // so each call looks at the pulses seen up to then.
            std::vector<sim::BoardDevices::Pulse> out;
            for (const auto& p : pulses)
                if (p.width >= kUnit) out.push_back(p);
            return out;
        };
        ASSERT_TRUE(wide().empty());
        sim::VcdWriter vcd(b.board(), vcdPath);
        ASSERT_TRUE(vcd.ok());
        // The chip has news the moment the pulse begins: its routine waits
        // until the pulse is over and the line handed back.
        bool news = false;
        b->gpio().onChange([&](int port, std::uint32_t) {
            // The hook sees every pin change, but the frame must be queued once, at the start of
            // the pulse. The flag is set before queueing, so a pin change during the queueing
            // cannot add a second frame. The expected output has the news after the prompt, which
            // shows that its handling was put off.
            if (news || port != 0 || !b->devices().backplaneAsserted()) return;
            news = true;
            b->zl().queueInterruptFrame(sim::Zl50409::linkChangeFrame(3));
        });
        const std::string newsLine = swtest::combinedForm(b)
                                         ? swtest::irqLineCombined(3, 1, 0, 0, 0)
                                         : swtest::irqLine(3, 1, 0, 0, 0);
        b->zl().clearCycles();
        b->recorder().start();
        EXPECT_EQ(b.type("bpirq\r"), "bpirq\r\nbpirq: backplane SPI IRQ asserted, now idle\n" +
                                         std::string(test::kPrompt) + newsLine);
        b->recorder().stop();
        vcd.close();

        const auto seen = wide();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_GE(seen[0].width, 5 * kUnit);
        EXPECT_LT(seen[0].width, 6 * kUnit);
        EXPECT_FALSE(b->gpio().isOutput(0, 8)) << "handed back to the bus as an input";
        for (const auto& c : b->zl().cycles()) {
            // Both ends of the pulse count as inside, so a cycle starting at the very moment the
            // line is handed back also fails.
            EXPECT_FALSE(c.time >= seen[0].start && c.time <= seen[0].start + seen[0].width)
                << "a bus cycle during the pulse";
        }
        // IRQ stays off for the whole pulse.
        for (const auto& a : b->recorder().accesses()) {
            if (a.time >= seen[0].start && a.time <= seen[0].start + seen[0].width) {
                // Register accesses go on during the pulse, since the delay polls the timer; what
                // must not appear is one made from an interrupt routine, even with the chip's news
                // waiting.
                EXPECT_FALSE(a.inIrq) << sim::toString(a);
            }
        }

        bool inVcd = false;
        for (const auto& [start, width] : data0Lows(vcdPath))
            inVcd = inVcd || (start == seen[0].start && width == seen[0].width);
        EXPECT_TRUE(inVcd) << "the VCD shows the pulse on data0";
        const std::string info = sim::monitorCommand(b.board(), "info");
        EXPECT_NE(info.find("backplane line (P0.8): idle"), std::string::npos) << info;
        const std::size_t at = info.find("widest ");
        ASSERT_NE(at, std::string::npos) << info;
        const double us = std::atof(info.c_str() + at + 7);
        EXPECT_GE(us, 50.0) << info;
        EXPECT_LT(us, 60.0) << info;
        std::system((std::string("rm -rf ") + dir).c_str());
    });
}

// The backplane model keeps what it saw in bounded memory: every low
// period of the line is counted, the most recent ones and the widest kept.
TEST(BackplaneModel, PulsesAreCountedInBoundedMemory) {
    FRESH_PROCESS({
        sim::Board board;
        auto& gpio = board.gpio();
        constexpr int kPulses = 100000;
        test::runAsFirmware(board, [] {
            // The pin must be an output before the loop, or the writes below would change the
            // latch without moving the line.
            mmio::write32(lpc::IO0DIR, 0x100);
            // The lambda captures nothing and can still use kPulses, because it is a constexpr
            // value. The number must stay above kPulsesKept, or the check for a full list fails.
            for (int i = 0; i < kPulses; ++i) {
                // A clear and a set make one low period, and each pass ends with the line high, so
                // the count equals the number of passes. The later check for a width above zero
                // relies on simulated time moving on between the two writes.
                mmio::write32(lpc::IO0CLR, 0x100);
                mmio::write32(lpc::IO0SET, 0x100);
            }
            // Handing the line back as an input must not count as another pulse; the exact count
            // checks that too.
            mmio::write32(lpc::IO0DIR, 0);
        });
        const auto& dev = board.devices();
        EXPECT_EQ(dev.backplanePulseCount(), static_cast<std::uint64_t>(kPulses));
        EXPECT_LE(dev.backplanePulses().size(), sim::BoardDevices::kPulsesKept);
        EXPECT_EQ(dev.backplanePulses().size(), sim::BoardDevices::kPulsesKept);
        EXPECT_GT(dev.widestBackplanePulse().width, 0u);
        EXPECT_FALSE(gpio.isOutput(0, 8));
    });
}

}  // namespace
