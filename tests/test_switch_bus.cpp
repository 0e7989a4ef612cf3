// The switch bus and the chip's bring-up, on what the GPIO registers and the
// chip model saw: cycle by cycle, access by access, and with the switch
// interrupt raised at every single access of task-context bus work.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/armvic.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "board/velmor_rev2.h"
#include "firmware_context.h"
#include "harness.h"
#include "services/uart0.h"
#include "sim/board.h"
#include "switch/zarlink.h"
#include "switch/zl_bus.h"
#include "switch/zl_ctrl1.h"
#include "switch/zl_event.h"
#include "test_switch_helpers.h"

namespace {

using sim::Zl50409;
using swtest::BusCycle;
using swtest::R;
using swtest::RegOp;
using swtest::W;

constexpr std::uint32_t kCs = 1u << 30, kWr = 1u << 28, kRd = 1u << 29;
constexpr std::uint32_t kStrobes = kCs | kWr | kRd;
// P0.7 as an extra output: a pin outside the bus that must keep its direction.
constexpr std::uint32_t kIodirBefore = 0x70600070u | 0x80u;

// Board pins set up, with IODIR holding a bit that is not the bus's.
void busSetUp() {
    velmorInit();
    mmio::write32(lpc::IO0DIR, kIodirBefore);
}

// ---------------------------------------------------------------- cycles

TEST(SwitchBus, EveryRegisterLevelOperationMakesItsCyclesAndPutsThePinsBack) {
    struct Case {
        const char* name;
        std::function<unsigned()> op;  // returns what the operation returned (0 for none)
        std::vector<BusCycle> cycles;
        unsigned result;
    };
    // Control buffers hold a frame beginning 34 12; the CPU port model is
    // absent, so its status reads 0x10 and its data 0.
    const std::vector<Case> cases = {
        {"IndexedWrite(1234, 56)", [] { zarlinkIndexedWrite(0x1234, 0x56); return 0u; },
         {{true, 0, 0x34}, {true, 1, 0x12}, {true, 2, 0x56}}, 0},
        {"IndexedRead(0FFF)", [] { return unsigned{zarlinkIndexedRead(0x0FFF)}; },
         {{true, 0, 0xFF}, {true, 1, 0x0F}, {false, 2, 0xDA}}, 0xDA},
        {"CommandWrite(40)", [] { zarlinkCommandWrite(0x40); return 0u; }, {{true, 4, 0x40}}, 0},
        {"StatusRead", [] { return unsigned{zarlinkStatusRead()}; }, {{false, 4, 0x10}}, 0x10},
        {"FrameWrite8(ab)", [] { zarlinkFrameWrite8(0xAB); return 0u; }, {{true, 3, 0xAB}}, 0},
        {"FrameWrite(1234)", [] { zarlinkFrameWrite(0x1234); return 0u; },
         {{true, 3, 0x34}, {true, 3, 0x12}}, 0},
        {"FrameRead8", [] { return unsigned{zarlinkFrameRead8()}; }, {{false, 3, 0}}, 0},
        {"FrameRead", [] { return unsigned{zarlinkFrameRead()}; }, {{false, 3, 0}, {false, 3, 0}}, 0},
        {"CtrlBuffer1Write(1234)", [] { zarlinkCtrlBuffer1Write(0x1234); return 0u; },
         {{true, 6, 0x34}, {true, 6, 0x12}}, 0},
        {"CtrlBuffer1Read", [] { return unsigned{zarlinkCtrlBuffer1Read()}; },
         {{false, 6, 0x34}, {false, 6, 0x12}}, 0x1234},
        {"CtrlBuffer2Read", [] { return unsigned{zarlinkCtrlBuffer2Read()}; },
         {{false, 7, 0x34}, {false, 7, 0x12}}, 0x1234},
        {"InterruptWrite(ff)", [] { zarlinkInterruptWrite(0xFF); return 0u; }, {{true, 5, 0x07}}, 0},
        {"InterruptRead", [] { return unsigned{zarlinkInterruptRead()}; }, {{false, 5, 0x06}}, 0x06},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            Zl50409::Frame40 frame{};
            frame[0] = 0x34;
            frame[1] = 0x12;
            zl.queueInterruptFrame(frame);
            zl.queueStatisticsFrame(frame);
            unsigned result = 0;
            test::runAsFirmware(board, [&] {
                busSetUp();
                zl.clearCycles();
                result = c.op();
            });
            EXPECT_EQ(swtest::busCycles(zl), c.cycles);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(board.gpio().direction(0), kIodirBefore);
            EXPECT_EQ(board.gpio().levels(0) & kStrobes, kStrobes) << "strobes and chip select high";
            EXPECT_FALSE(zl.drivingData());
        });
    }
}

// One register access the controller made, as the recorder has it; the
// value of a read of IOPIN or of the delay register is not compared.
struct Acc {
    bool write;
    std::uint32_t addr;
    std::uint32_t value;
    bool operator==(const Acc& o) const {
        const bool anyValue = !write && (addr == lpc::RTC_CTIME0 || addr == lpc::IO0PIN);
        return write == o.write && addr == o.addr && (anyValue || value == o.value);
    }
};
void PrintTo(const Acc& a, std::ostream* os) {
    *os << (a.write ? "W " : "R ") << std::hex << a.addr << "=" << a.value;
}

// The accesses of one write cycle and one read cycle, as the bus must make
// them: directions saved and changed, pins set, strobes with their delays.
void writeCycle(std::vector<Acc>& out, unsigned addr, unsigned data) {
    const std::uint32_t mask = ((data << 8) & 0xFF00u) | ((addr << 4) & 0x70u);
    const Acc d{false, lpc::RTC_CTIME0, 0};
    out.insert(out.end(), {{false, lpc::IO0DIR, kIodirBefore}, {true, lpc::IO0DIR, kIodirBefore | 0xFF70},
                           {true, lpc::IO0SET, mask}, {true, lpc::IO0CLR, ~mask & 0xFF70}, d, d,
                           {true, lpc::IO0CLR, kCs}, d, {true, lpc::IO0CLR, kWr}, d, d,
                           {true, lpc::IO0SET, kWr}, d, {true, lpc::IO0SET, kCs}, d,
                           {true, lpc::IO0DIR, kIodirBefore}});
}
void readCycle(std::vector<Acc>& out, unsigned addr) {
    const std::uint32_t mask = (addr << 4) & 0x70u;
    const Acc d{false, lpc::RTC_CTIME0, 0};
    out.insert(out.end(),
               {{false, lpc::IO0DIR, kIodirBefore}, {true, lpc::IO0DIR, (kIodirBefore | 0x70) & ~0xFF00u},
                {true, lpc::IO0SET, mask}, {true, lpc::IO0CLR, ~mask & 0x70}, d, d,
                {true, lpc::IO0CLR, kCs}, d, {true, lpc::IO0CLR, kRd}, d, d, {false, lpc::IO0PIN, 0},
                {true, lpc::IO0SET, kRd}, d, {true, lpc::IO0SET, kCs}, d,
                {true, lpc::IO0DIR, kIodirBefore}});
}

TEST(SwitchBus, IndexedReadAndWriteAreExactlyTheirPeripheralAccesses) {
    FRESH_PROCESS({
        sim::Board board;
        std::vector<sim::Access> readAccesses, writeAccesses;
        test::runAsFirmware(board, [&] {
            busSetUp();
            board.recorder().start();
            EXPECT_EQ(zarlinkIndexedRead(0x0FFF), 0xDA);
            readAccesses = board.recorder().accesses();
            board.recorder().clear();
            zarlinkIndexedWrite(0x1234, 0x56);
            writeAccesses = board.recorder().accesses();
            board.recorder().stop();
        });
        auto toAcc = [](const std::vector<sim::Access>& log) {
            std::vector<Acc> out;
            for (const auto& a : log) out.push_back({a.write, a.addr, a.value});
            return out;
        };
        std::vector<Acc> expectRead, expectWrite;
        writeCycle(expectRead, 0, 0xFF);
        writeCycle(expectRead, 1, 0x0F);
        readCycle(expectRead, 2);
        writeCycle(expectWrite, 0, 0x34);
        writeCycle(expectWrite, 1, 0x12);
        writeCycle(expectWrite, 2, 0x56);
        EXPECT_EQ(toAcc(readAccesses), expectRead);
        EXPECT_EQ(toAcc(writeAccesses), expectWrite);
        // The figures of the closing note: 49 and 48 peripheral accesses.
        EXPECT_EQ(readAccesses.size(), 49u);
        EXPECT_EQ(writeAccesses.size(), 48u);
        // The data the chip drove is what came back.
        EXPECT_EQ((readAccesses[16 + 16 + 11].value >> 8) & 0xFF, 0xDAu);
    });
}

// ---------------------------------------------------------------- bring-up

TEST(SwitchBringUp, ProbesUpToTenTimesThenWritesTheConfigurationInOrder) {
    struct Case {
        int answerFrom;  // 0: never
        int result;
        int probeReads;
        const char* message;
    };
    const std::vector<Case> cases = {
        {1, 0, 1, ""},
        {10, 0, 10, ""},
        {11, -1, 10, "\r\nzarlinkInit: ZL50409 not found, dareg[00]\r\n"},
        {0, -1, 10, "\r\nzarlinkInit: ZL50409 not found, dareg[00]\r\n"},
    };
    std::vector<RegOp> config = {W(0xE10, 0x07), W(0x306, 0x87)};
    for (unsigned r = 0x310; r <= 0x314; ++r) config.push_back(W(r, 0x77));
    config.push_back(W(0x609, 0x50));
    for (unsigned r = 0x81; r <= 0x8B; r += 2) config.push_back(W(r, 0x98));
    for (unsigned r = 0x81; r <= 0x8B; r += 2) config.push_back(W(r, 0x18));
    config.insert(config.end(), {W(0x602, 0x01), W(0x170, 0x40), W(0x323, 0xFF), W(0x011, 0x04)});

    for (const auto& c : cases) {
        SCOPED_TRACE("answer from read " + std::to_string(c.answerFrom));
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            zl.setProbeAnswerFrom(c.answerFrom);
            int result = 99;
            test::runAsFirmware(board, [&] {
                velmorInit();
                armvicInit();
                uart0Init();
                zl.clearCycles();
                board.recorder().start();
                result = zarlinkInit();
                board.recorder().stop();
            });
            EXPECT_EQ(result, c.result);
            std::vector<RegOp> expected;
            for (int i = 1; i <= c.probeReads; ++i)
                expected.push_back(R(0xFFF, i == c.answerFrom ? 0xDA : 0x00));
            if (c.result == 0) expected.insert(expected.end(), config.begin(), config.end());
            EXPECT_EQ(swtest::regOps(zl), expected);
            EXPECT_EQ(board.uart0().takeOutput(), c.message);

            // The hold: one run of exactly 100 delay reads and nothing else,
            // after the six 0x98 writes and before the first 0x18 (a bus
            // cycle has at most two delay reads in a row).
            if (c.result == 0) {
                const auto& log = board.recorder().accesses();
                std::size_t run = 0, longest = 0, writeCyclesBefore = 0, writeCycles = 0;
                for (const auto& a : log) {
                    if (!a.write && a.addr == lpc::RTC_CTIME0) {
                        if (++run > longest) {
                            longest = run;
                            writeCyclesBefore = writeCycles;
                        }
                        continue;
                    }
                    run = 0;
                    if (a.write && a.addr == lpc::IO0SET && a.value == kWr) ++writeCycles;
                }
                EXPECT_EQ(longest, 100u);
                EXPECT_EQ(writeCyclesBefore, 2u * c.probeReads + 3u * 14u);
            }
        });
    }
}

TEST(SwitchBringUp, InitDoneWritesTheMarkerRegister) {
    FRESH_PROCESS({
        sim::Board board;
        test::runAsFirmware(board, [&] {
            velmorInit();
            board.zl().clearCycles();
            zarlinkInitDone();
        });
        EXPECT_EQ(swtest::regOps(board.zl()), (std::vector<RegOp>{W(0xF00, 0x10)}));
    });
}

// ---------------------------------------------------------------- interleaving

// Task-context bus work with the switch interrupt raised right before each
// of its register accesses in turn. The interrupt routine reads the
// interrupt register and rewrites 0x306; were it let in between two
// accesses of the work, it would redirect the work's index or overwrite a
// mask. The proof: for every k, the routine runs (once) only after the
// work's last access, the work's result is intact and no mask bit is lost.
struct InterleaveCase {
    const char* name;
    std::uint64_t taskAccesses;                 // of the work
    std::function<void(Zl50409&)> arrange;      // chip state before
    std::function<void(Zl50409&)> raise;        // the interrupt source
    std::function<void()> work;
    std::function<void(Zl50409&)> check;        // after the routine ran
};

void runInterleaved(const InterleaveCase& c) {
    for (std::uint64_t k = 0; k < c.taskAccesses; ++k) {
        SCOPED_TRACE(std::string(c.name) + ", interrupt raised before access " + std::to_string(k));
        FRESH_PROCESS({
            sim::Board board;
            Zl50409& zl = board.zl();
            std::uint64_t workAccesses = 0;
            test::runAsFirmware(board, [&] {
                velmorInit();
                armvicInit();
                zarlinkEventInit(true);
                c.arrange(zl);
                cpu::setCpsr(cpu::getCpsr() & ~0x80u);  // IRQ on, as in the main loop
                ASSERT_FALSE(zl.interruptLineLow());
                board.recorder().start();
                const std::uint64_t base = board.accessCount();
                bool raised = false;
                board.onTaskAccess([&](std::uint64_t n) {
                    if (!raised && n == base + k) {
                        raised = true;
                        c.raise(zl);
                    }
                });
                c.work();
                board.onTaskAccess(nullptr);
                board.recorder().stop();
                for (const auto& a : board.recorder().accesses()) workAccesses += a.inIrq ? 0 : 1;
            });
            EXPECT_EQ(workAccesses, c.taskAccesses);
            // The routine's accesses all come after the work's last one, and
            // it ran exactly once.
            const auto& log = board.recorder().accesses();
            std::size_t firstIrq = log.size();
            for (std::size_t i = 0; i < log.size(); ++i)
                if (log[i].inIrq) {
                    firstIrq = i;
                    break;
                }
            ASSERT_LT(firstIrq, log.size()) << "the routine never ran";
            std::size_t taskAfterRoutine = 0;
            for (std::size_t i = firstIrq; i < log.size(); ++i) taskAfterRoutine += log[i].inIrq ? 0 : 1;
            EXPECT_EQ(taskAfterRoutine, 0u) << "the routine ran inside the work";
            int routineEnds = 0;
            for (const auto& a : log) routineEnds += a.inIrq && a.write && a.addr == lpc::VICVectAddr;
            EXPECT_EQ(routineEnds, 1);
            c.check(zl);
        });
    }
}

// The whole register file but the registers a case expects to change.
std::vector<std::uint8_t> registerFile(const Zl50409& zl) {
    std::vector<std::uint8_t> regs;
    for (unsigned i = 0; i < 0x1000; ++i) regs.push_back(i == 0x306 || i == 0x0A5 ? 0 : zl.reg(i));
    return regs;
}

TEST(SwitchBusInterleaving, IndexedWriteIsNeverEnteredByTheRoutine) {
    std::vector<std::uint8_t> before;
    runInterleaved({"zarlinkIndexedWrite(0a5, 3c)", 48,
                    [&](Zl50409& zl) {
                        zl.setReg(0x306, 0x85);  // ctrl1 waiting, ctrl2's event outstanding
                        before = registerFile(zl);
                    },
                    [](Zl50409& zl) { zl.queueInterruptFrame(swtest::intFrame(1)); },
                    [] { zarlinkIndexedWrite(0x0A5, 0x3C); },
                    [&](Zl50409& zl) {
                        EXPECT_EQ(zl.reg(0x0A5), 0x3C);
                        EXPECT_EQ(zl.reg(0x306), 0x87);
                        EXPECT_EQ(registerFile(zl), before) << "no other register written";
                    }});
}

TEST(SwitchBusInterleaving, UnmaskKeepsTheMaskTheRoutineSets) {
    runInterleaved({"zarlinkEventUnmaskIrq(04)", 97,
                    [](Zl50409& zl) { zl.setReg(0x306, 0x85); },
                    [](Zl50409& zl) { zl.queueInterruptFrame(swtest::intFrame(1)); },
                    [] { zarlinkEventUnmaskIrq(0x04); },
                    [](Zl50409& zl) {
                        // Bit 2 unmasked by the work, bit 1 masked by the routine.
                        EXPECT_EQ(zl.reg(0x306), 0x83);
                    }});
}

TEST(SwitchBusInterleaving, Ctrl1RetrievalReadsItsFrameWhole) {
    Zl50409::Frame40 frameA{};
    for (int i = 0; i < 40; ++i) frameA[i] = static_cast<std::uint8_t>(0xA0 + i);
    unsigned short words[ZL_CTRL_FRAME_WORDS] = {};
    runInterleaved({"zarlinkCtrlRetrieveCtrl1", 20 * 2 * 17 + 16,
                    [&](Zl50409& zl) {
                        zl.setReg(0x306, 0x83);  // ctrl1's event outstanding
                        zl.queueInterruptFrame(frameA);
                    },
                    [](Zl50409& zl) { zl.queueStatisticsFrame(swtest::intFrame(2)); },
                    [&] { EXPECT_EQ(zarlinkCtrlRetrieveCtrl1(words), 0); },
                    [&](Zl50409& zl) {
                        for (int i = 0; i < ZL_CTRL_FRAME_WORDS; ++i)
                            EXPECT_EQ(words[i], frameA[2 * i] | frameA[2 * i + 1] << 8) << i;
                        EXPECT_EQ(zl.interruptFramesQueued(), 0u) << "ended with command 0x02";
                        EXPECT_EQ(zl.statisticsFramesQueued(), 1u);
                        EXPECT_EQ(zl.reg(0x306), 0x87);
                    }});
}

}  // namespace
