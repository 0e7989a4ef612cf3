// The ZL50409 model through the real bus: cycles made with GPIO register
// writes exactly as the switch bus produces them, assertions on what the
// pins, the chip's cycle log and its control API show.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "harness.h"
#include "sim/board.h"
#include "sim/monitor.h"
#include "sim/vcd.h"

namespace {

using sim::Zl50409;

// The switch bus, cycle by cycle, as the firmware's bus layer drives it.
namespace bus {

// The strobes sit on P0.28 to P0.30 and are active low: a write to IO0CLR asserts one and a write
// to IO0SET releases it. Together the three masks make 0x70000000, the idle level that setUp()
// sets.
constexpr std::uint32_t kCs = 1u << 30, kWr = 1u << 28, kRd = 1u << 29;

// The value read is thrown away; the point is the time that one peripheral access takes. The step
// cases further down measure 4 core clock cycles for an access, so dropping a delay() shortens an
// interval by 4.
void delay() { (void)mmio::read32(lpc::RTC_CTIME0); }

// Board start-up: EINT0 on P0.16, the strobes outputs at their idle level.
void setUp() {
    // The pin function is chosen first, so that P0.16 already serves as EINT0 when a test makes
    // the chip pull its interrupt line low.
    mmio::write32(lpc::PINSEL1, 1);
    // Levels go into the output latch before IO0DIR turns the pins into outputs. With the order
    // reversed, the strobes would come up at whatever the latch held, and a low there would look
    // to the chip like the start of a cycle.
    mmio::write32(lpc::IO0SET, 0x70000000);
    mmio::write32(lpc::IO0CLR, 0x00000070);
    // Outputs are the three strobes and the address pins P0.4 to P0.6. The data pins P0.8 to P0.15
    // stay inputs between cycles; write() turns them round for its own cycle and puts the old
    // directions back.
    mmio::write32(lpc::IO0DIR, 0x70000070);
}

// One write cycle. The address goes to P0.4 to P0.6, so bits of addr above 7 are masked away, and
// the data goes to P0.8 to P0.15. For address 2 and data 0x5A the ones are 0x5A20 and the zeros,
// ~mask & 0xFF70, are 0xA550; both are written because IO0SET and IO0CLR leave pins with a 0 bit
// as they were.
void write(std::uint8_t addr, std::uint8_t data) {
    const std::uint32_t mask = ((data << 8) & 0xFF00u) | ((addr << 4) & 0x70u);
    // The directions are saved here and written back as the last step, after the hold time, so the
    // data lines are inputs again before a following read lets the chip drive them.
    const std::uint32_t dir = mmio::read32(lpc::IO0DIR);
    mmio::write32(lpc::IO0DIR, dir | 0xFF70);
    mmio::write32(lpc::IO0SET, mask);
    mmio::write32(lpc::IO0CLR, ~mask & 0xFF70);
    delay(), delay();
    // The comma operator finishes the register write before its delay() starts, so each delay is
    // spent after the edge it belongs to. Joining two edges in one register write would leave no
    // time between them.
    mmio::write32(lpc::IO0CLR, kCs), delay();
    mmio::write32(lpc::IO0CLR, kWr), delay(), delay();
    mmio::write32(lpc::IO0SET, kWr), delay();
    mmio::write32(lpc::IO0SET, kCs), delay();
    mmio::write32(lpc::IO0DIR, dir);
}

// One read cycle. It mirrors write(), but puts out just the address and takes the data from the
// pins while the strobe is still low.
std::uint8_t read(std::uint8_t addr) {
    const std::uint32_t dir = mmio::read32(lpc::IO0DIR);
    // The data pins have to be inputs before the read strobe falls, since the chip drives them
    // from then on. A pin left as an output would be driven from both ends, which the board
    // reports as contention.
    mmio::write32(lpc::IO0DIR, (dir | 0x70) & ~0xFF00u);
    const std::uint32_t mask = (addr << 4) & 0x70u;
    mmio::write32(lpc::IO0SET, mask);
    mmio::write32(lpc::IO0CLR, ~mask & 0x70);
    delay(), delay();
    mmio::write32(lpc::IO0CLR, kCs), delay();
    mmio::write32(lpc::IO0CLR, kRd), delay(), delay();
    // The sample must come after the two delay units and before the strobe rises. After the rising
    // edge the chip lets go and the lines float high, so a late sample would give 0xFF whatever
    // the register holds.
    const std::uint32_t pins = mmio::read32(lpc::IO0PIN);
    mmio::write32(lpc::IO0SET, kRd), delay();
    mmio::write32(lpc::IO0SET, kCs), delay();
    mmio::write32(lpc::IO0DIR, dir);
    return (pins >> 8) & 0xFF;
}

// Registers are reached indirectly: bus address 0 takes the low byte of the index, address 1 the
// high byte, and address 2 is the data. For index 0x306 the cycles write 0x06, 0x03 and then the
// value. The index must be complete before the data cycle, or the value lands in another register.
void regWrite(std::uint16_t index, std::uint8_t value) {
    write(0, index & 0xFF);
    write(1, index >> 8);
    write(2, value);
}

// Same index set-up as regWrite(), then a read at bus address 2, so one call makes three bus
// cycles. Tests that count logged cycles depend on that.
std::uint8_t regRead(std::uint16_t index) {
    write(0, index & 0xFF);
    write(1, index >> 8);
    return read(2);
}

// Port status is a two-step lookup: the port number is written to 0xF03 and the status of that
// port is then read from 0xF04. The selection stays in the chip, so the write has to come right
// before the read it is meant for.
std::uint8_t quick(int port) {
    regWrite(0xF03, static_cast<std::uint8_t>(port));
    return regRead(0xF04);
}

// Reads the same bus address 40 times and relies on the chip to step to the next byte after each
// read. Address 6 gives control buffer 1 and address 7 control buffer 2. The frame stays queued
// afterwards: the caller drops it with write(4, 0x02) or write(4, 0x04), which also starts the
// next frame at its byte 0.
Zl50409::Frame40 readFrame(std::uint8_t addr) {
    Zl50409::Frame40 f{};
    for (auto& b : f) b = read(addr);
    return f;
}

// A management cycle as the PHY access code runs it; counts the status
// reads of its last wait.
struct MiiResult {
    // 0 when the cycle completed, -1 when the interface did not become free, -2 when the cycle was
    // started but did not complete. In both failures value is 0, so look at result before using
    // value.
    int result;
    std::uint16_t value;
    int statusReads;
};

// Polls status register 0x606 until all the bits asked for are set together, giving up with -1
// after 1000 reads. The count goes into reads and includes the successful one; it starts from 0 on
// each call, so a caller that waits twice with one variable keeps the count of the second wait.
int waitFor(std::uint8_t bits, int& reads) {
    std::uint8_t s = 0;
    for (reads = 0; reads < 1000;) {
        s = regRead(0x606);
        ++reads;
        if ((s & bits) == bits) return 0;
    }
    return -1;
}

// Waits for the interface to be free (0x80), starts the cycle, then waits for 0xC0. The two waits
// share the counter, so statusReads belongs to the wait that ended the call: the second one on
// success or -2, the first one on -1.
MiiResult miiRead(int phy, int reg) {
    // The old value of 0x602 is kept because bit 6, which enables the management interface, is
    // switched on for this cycle and put back once the data has been read.
    const std::uint8_t fen = regRead(0x602);
    regWrite(0x602, fen | 0x40);
    int reads;
    if (waitFor(0x80, reads) != 0) return {-1, 0, reads};
    // The low five bits carry the PHY's register number and 0x40 marks a read; miiWrite() uses
    // 0x20 in the same place. Reading register 2 therefore writes 0x42.
    regWrite(0x605, static_cast<std::uint8_t>((reg & 0x1F) | 0x40));
    // 0x606 has two roles: written, it takes the PHY address; read, it gives the status that
    // waitFor() polls. The command in 0x605 must be in place before this write.
    regWrite(0x606, static_cast<std::uint8_t>(phy & 0x1F));
    if (waitFor(0xC0, reads) != 0) return {-2, 0, reads};
    // Low byte from 0x607, high byte from 0x608: 0x2D and 0x78 make 0x782D. C++ does not fix which
    // of the two reads runs first, and it does not matter here because regRead() writes the full
    // index each time.
    const std::uint16_t v = static_cast<std::uint16_t>(regRead(0x607) | (regRead(0x608) << 8));
    regWrite(0x602, fen);
    return {0, v, reads};
}

// Like miiRead() up to the free check, but the data bytes go to 0x603 and 0x604 before the
// command. There is no second wait: 0 means the write was issued, and the next management access
// does the waiting through its own check for 0x80.
int miiWrite(int phy, int reg, std::uint16_t value) {
    const std::uint8_t fen = regRead(0x602);
    regWrite(0x602, fen | 0x40);
    int reads;
    if (waitFor(0x80, reads) != 0) return -1;
    regWrite(0x603, value & 0xFF);
    regWrite(0x604, value >> 8);
    regWrite(0x605, static_cast<std::uint8_t>((reg & 0x1F) | 0x20));
    regWrite(0x606, static_cast<std::uint8_t>(phy & 0x1F));
    regWrite(0x602, fen);
    return 0;
}

}  // namespace bus

// Looks at the level on P0.16, the controller's end of the wire. The interrupt line is active low,
// so true means that an interrupt is being signalled.
bool lineLow(sim::Board& b) { return !b.gpio().level(0, 16); }

// Writes 7 into the nibble of ten ports, two ports to a register: port p is in 0x310 + p / 2, with
// odd ports in the high nibble. Port 5, for example, is the high nibble of 0x312. Frames about
// link changes and heartbeats are queued after this.
void enablePortEvents() {
    for (std::uint16_t r = 0x310; r <= 0x314; ++r) bus::regWrite(r, 0x77);
}

// ---------------------------------------------------------------------------

TEST(Zl50409Model, ChipIdReadIsTwoIndexWritesAndADataRead) {
    // The cycle log is cleared after setUp(), so the three entries expected are those of a single
    // regRead(): index bytes 0xFF and 0x0F written, then 0xDA read.
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        board.zl().clearCycles();
        EXPECT_EQ(bus::regRead(0xFFF), 0xDA);
        const auto& c = board.zl().cycles();
        ASSERT_EQ(c.size(), 3u);
        const Zl50409::Cycle want[] = {{0, true, 0, 0xFF}, {0, true, 1, 0x0F}, {0, false, 2, 0xDA}};
        for (std::size_t i = 0; i < 3; ++i) {
            // The fields are compared one at a time because the time in the wanted entries is just
            // a filler 0. Time is checked separately, by the order of the first two cycles.
            EXPECT_EQ(c[i].write, want[i].write) << i;
            EXPECT_EQ(c[i].addr, want[i].addr) << i;
            EXPECT_EQ(c[i].data, want[i].data) << i;
        }
        EXPECT_LT(c[0].time, c[1].time);
    });
}

// Runs twelve chip id reads and writes the outcome as a string, so that a mismatch shows at which
// read the answer changed.
TEST(Zl50409Model, ProbeAnswersFromTheNthReadCountedAgainAfterReset) {
    struct Case {
        int from;
        const char* twelveReads;  // D = 0xDA, 0 = 0x00
    };
    // An answer from read N gives N - 1 zeros first: 3 gives two zeros and ten D, 10 gives nine
    // zeros and three D. The value 0 stands for a chip that does not answer at all, hence twelve
    // zeros.
    const Case cases[] = {{1, "DDDDDDDDDDDD"}, {3, "00DDDDDDDDDD"}, {10, "000000000DDD"}, {0, "000000000000"}};
    for (const auto& k : cases) {
        FRESH_PROCESS({
            sim::Board board;
            bus::setUp();
            board.zl().setProbeAnswerFrom(k.from);
            for (int round = 0; round < 2; ++round) {
                std::string got;
                for (int i = 0; i < 12; ++i) {
                    const std::uint8_t v = bus::regRead(0xFFF);
                    // Checked apart from the string, because the next line turns anything other
                    // than 0xDA into '0' and would hide a wrong value such as 0xFF.
                    EXPECT_TRUE(v == 0xDA || v == 0x00) << int(v);
                    got += v == 0xDA ? 'D' : '0';
                }
                EXPECT_EQ(got, k.twelveReads) << "answer from " << k.from << ", round " << round;
                // Without this reset the second round would carry on counting. With an answer from
                // read 3, reads 13 to 24 would all give D instead of starting with two zeros
                // again.
                bus::regWrite(0xF00, 0x08);  // the count starts again
            }
        });
    }
}

TEST(Zl50409Model, NoChipLeavesTheBusPulledUp) {
    // With no chip on the bus the index writes reach nobody and nothing drives the data lines in
    // the read cycle, so all eight read as 1. That gives 0xFF, which tells a missing chip from one
    // that answers 0x00.
    FRESH_PROCESS({
        sim::BoardOptions o;
        o.switchChip = false;
        sim::Board board(o);
        bus::setUp();
        EXPECT_EQ(bus::regRead(0xFFF), 0xFF);
        EXPECT_FALSE(board.hasSwitchChip());
    });
}

// 0xF00 = 0x08: power-on values, bit 7 raised and the line low (the mask is
// back at its power-on 0); the read that reports bit 7 clears it.
TEST(Zl50409Model, SoftwareResetRaisesBit7UntilItIsRead) {
    // Registers 0x123 and 0x306 get non-zero values first, so the zeros read after the reset prove
    // that it took effect. The mask matters twice: 0x87 covers bit 7 before the reset, and its
    // return to 0 is what lets the reset bit pull the line low. Bus address 5 is read last because
    // that read clears the bit.
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        bus::regWrite(0x123, 0x55);
        bus::regWrite(0x306, 0x87);
        bus::regWrite(0xF00, 0x10);
        EXPECT_EQ(bus::regRead(0xF00), 0x10) << "init done is kept";
        EXPECT_FALSE(lineLow(board));
        EXPECT_EQ(board.zl().interruptRegister(), 0x00) << "power-on is not reported as a reset";

        bus::regWrite(0xF00, 0x08);
        EXPECT_TRUE(lineLow(board));
        EXPECT_EQ(bus::regRead(0x123), 0x00);
        EXPECT_EQ(bus::regRead(0x306), 0x00);
        EXPECT_EQ(bus::regRead(0xF00), 0x00);
        bus::regWrite(0x306, 0x80);
        EXPECT_FALSE(lineLow(board)) << "masked";
        bus::regWrite(0x306, 0x00);
        EXPECT_TRUE(lineLow(board));
        EXPECT_EQ(bus::read(5), 0x80);
        EXPECT_FALSE(lineLow(board));
        EXPECT_EQ(bus::read(5), 0x00);
    });
}

// The line is low exactly while an unmasked source is pending; the other
// sources (bits 3-6) count as any other, each masked by its own bit.
TEST(Zl50409Model, MaskRegisterGatesTheInterruptLine) {
    struct Case {
        std::uint8_t pending, mask;
        bool low;
    };
    // The rule behind the column is low = (pending & ~mask) != 0. Pending 0x50 with mask 0x40
    // leaves 0x10, so the line is low; pending 0x89 with mask 0xF9 leaves nothing, so it is high.
    // A mask bit for a source that is not pending, as in 0x02 with 0x85, changes nothing.
    const Case cases[] = {
        {0x00, 0x00, false}, {0x02, 0x00, true},  {0x02, 0x02, false}, {0x02, 0x85, true},
        {0x04, 0x87, false}, {0x04, 0x83, true},  {0x01, 0x86, true},  {0x01, 0x01, false},
        {0x80, 0x07, true},  {0x80, 0x80, false}, {0x02, 0x78, true},  {0x87, 0x87, false},
        {0x08, 0x87, true},  {0x40, 0x87, true},  {0x48, 0x48, false}, {0x50, 0x40, true},
        {0x89, 0xF9, false},
    };
    // The order inside matters. A chip reset, used to raise bit 7, sets the mask back to 0 and
    // lowers the other sources, so it has to come before the case's mask is written and before the
    // remaining sources are raised.
    for (const auto& k : cases) {
        FRESH_PROCESS({
            sim::Board board;
            bus::setUp();
            Zl50409& zl = board.zl();
            bus::regWrite(0x306, 0xFF);
            if (k.pending & 0x80) bus::regWrite(0xF00, 0x08);
            bus::regWrite(0x306, k.mask);
            if (k.pending & 0x01) zl.setFrameWaiting(true);
            if (k.pending & 0x02) zl.queueInterruptFrame(Zl50409::linkChangeFrame(1));
            if (k.pending & 0x04) zl.queueStatisticsFrame({});
            for (int bit = 3; bit <= 6; ++bit)
                if (k.pending & (1u << bit)) zl.setOtherSource(bit, Zl50409::OtherSource::Held);
            EXPECT_EQ(zl.interruptRegister(), k.pending);
            EXPECT_EQ(lineLow(board), k.low) << std::hex << "pending " << int(k.pending) << " mask "
                                             << int(k.mask);
            EXPECT_EQ(zl.interruptLineLow(), k.low);
        });
    }
}

// The other sources (bits 3-6): held until lowered, or until the read
// that reports them; the acknowledge (a write of bus address 5) is for bits
// 0-2 only; a chip reset lowers them. Each step, then the interrupt
// register as two reads in a row show it.
TEST(Zl50409Model, OtherInterruptSourcesHoldOrClearOnRead) {
    using Other = Zl50409::OtherSource;
    // One action followed by the two values that back-to-back reads of bus address 5 must give.
    // Two are needed because the read itself can clear a source, and the first read alone cannot
    // tell a held source from one that goes away.
    struct Step {
        std::function<void(Zl50409&)> act;
        std::uint8_t first, second;
    };
    // Returns a callable with bit and how copied into it. The copies are needed because the steps
    // are run long after this call has returned.
    auto set = [](int bit, Other how) { return [=](Zl50409& zl) { zl.setOtherSource(bit, how); }; };
    // An inner list is a sequence on one board, so a step starts from what the previous one left.
    // In the third, source 4 is held and survives the write of 0x07 to address 5; the chip reset
    // then lowers it and raises bit 7 instead, which reads as 0x80 once and as 0x00 after that.
    const std::vector<std::vector<Step>> cases = {
        {{set(3, Other::Held), 0x08, 0x08}, {set(3, Other::Off), 0x00, 0x00}},
        {{set(5, Other::UntilRead), 0x20, 0x00}},
        {{set(4, Other::Held), 0x10, 0x10}, {[](Zl50409&) { bus::write(5, 0x07); }, 0x10, 0x10},
         {[](Zl50409&) { bus::regWrite(0xF00, 0x08); }, 0x80, 0x00}},
        {{set(6, Other::UntilRead), 0x40, 0x00}, {set(6, Other::Held), 0x40, 0x40}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        FRESH_PROCESS({
            sim::Board board;
            bus::setUp();
            for (std::size_t i = 0; i < cases[k].size(); ++i) {
                // The action runs just before the two reads, with no other read of address 5 in
                // between, since an extra one would use up a source that is cleared on read.
                cases[k][i].act(board.zl());
                EXPECT_EQ(bus::read(5), cases[k][i].first) << "case " << k << ", step " << i;
                EXPECT_EQ(bus::read(5), cases[k][i].second) << "case " << k << ", step " << i;
            }
        });
    }
}

// Quick status bits: 0 flow control, 1 FDX, 2 fast, 3 link down, 4
// autonegotiation, 7 module.
TEST(Zl50409Model, QuickStatusFollowsCablesAndPortControl) {
    // The steps build on one another on a single board. Port control is register 2 * port, so
    // ports 2 and 6 use 4 and 12. After "pup" the control goes back to 0 with the 10/half cable
    // still in, which is why the status returns to 0x10 and not to 0x18. Forced up, a port reports
    // 0x06 even without a cable.
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        Zl50409& zl = board.zl();
        struct Step {
            const char* what;
            std::function<void()> act;
            // Worked values: 0x18 is link down with autonegotiation, 0x17 is autonegotiation,
            // fast, full duplex and flow control with the link up, and 0x86 is the forced 0x06
            // with the module bit added.
            std::uint8_t port2, port6;  // a PHY port and one without
        };
        const Step steps[] = {
            {"power-on", [] {}, 0x18, 0x18},
            {"plugged 100/full", [&] { zl.plug(2), zl.plug(6); }, 0x17, 0x17},
            {"plugged 10/half", [&] { zl.plug(2, false, false), zl.plug(6, false, false); }, 0x10, 0x10},
            {"pdown", [] { bus::regWrite(4, 0xD0), bus::regWrite(12, 0xD0); }, 0x08, 0x08},
            {"pup", [] { bus::regWrite(4, 0xD8), bus::regWrite(12, 0xD8); }, 0x06, 0x06},
            {"control back to auto", [] { bus::regWrite(4, 0), bus::regWrite(12, 0); }, 0x10, 0x10},
            {"unplugged", [&] { zl.unplug(2), zl.unplug(6); }, 0x18, 0x18},
            {"pup without cable", [] { bus::regWrite(4, 0xD8), bus::regWrite(12, 0xD8); }, 0x06, 0x06},
            {"module inserted", [&] { zl.setModule(2, true), zl.setModule(6, true); }, 0x86, 0x86},
        };
        for (const auto& s : steps) {
            s.act();
            EXPECT_EQ(bus::quick(2), s.port2) << s.what;
            EXPECT_EQ(bus::quick(6), s.port6) << s.what;
            // The expected link state is derived from bit 3 of the status, which is set when the
            // link is down, so the control API and the register view are held to the same answer.
            EXPECT_EQ(zl.linkUp(2), !(s.port2 & 0x08)) << s.what;
        }
        EXPECT_EQ(bus::quick(8), 0x06) << "the CPU port is always up at 100/full";
        EXPECT_EQ(bus::quick(9), 0x18);
    });
}

// Power-on port event masks keep every news out; the firmware's 0x77 lets
// link changes in. One nibble per port, low nibble for the even port.
TEST(Zl50409Model, LinkChangesBecomeInterruptFramesWhenThePortMaskAllows) {
    // The test goes from fully masked, to one port let through, to all ports. The later count of
    // four is made of one frame for port 3 going down, none for the repeated 0xD0, and three for
    // port 4 going up, down and up.
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        Zl50409& zl = board.zl();
        zl.plug(3);
        zl.unplug(3);
        EXPECT_EQ(zl.interruptFramesQueued(), 0u) << "power-on masks";

        bus::regWrite(0x311, 0x10);  // port 3 (high nibble): link news only
        zl.plug(2);
        EXPECT_EQ(zl.interruptFramesQueued(), 0u) << "port 2 stays masked";
        zl.plug(3);
        ASSERT_EQ(zl.interruptFramesQueued(), 1u);
        EXPECT_TRUE(lineLow(board));
        EXPECT_EQ(bus::read(5), 0x02);
        Zl50409::Frame40 want{};
        want[0] = 0x70, want[6] = 3, want[11] = 0x40;
        EXPECT_EQ(bus::readFrame(6), want);
        EXPECT_EQ(bus::read(6), 0x00) << "past the 40th byte";
        EXPECT_EQ(zl.interruptFramesQueued(), 1u) << "reading does not drop the frame";
        bus::write(4, 0x02);
        EXPECT_EQ(zl.interruptFramesQueued(), 0u);
        EXPECT_FALSE(lineLow(board));
        EXPECT_EQ(bus::read(5), 0x00);

        enablePortEvents();
        bus::regWrite(2 * 3, 0xD0);                    // pdown
        bus::regWrite(2 * 3, 0xD0);                    // again: no change, no news
        zl.plug(4), zl.unplug(4), zl.plug(4, false);   // up, down, up
        EXPECT_EQ(zl.interruptFramesQueued(), 4u);
        // An interrupted read still drops its frame; the next starts at byte 0.
        for (int i = 0; i < 7; ++i) (void)bus::read(6);
        bus::write(4, 0x02);
        for (int port : {4, 4, 4}) {
            // Port 3's frame was dropped after seven of its bytes had been read, so these are the
            // three frames of port 4. Byte 0 being 0x70 shows that the read position started over;
            // had it carried on, this would be the eighth byte. Up and down give the same frame,
            // since it reports just that the link changed.
            const auto f = bus::readFrame(6);
            EXPECT_EQ(f[0], 0x70);
            EXPECT_EQ(f[6], port);
            EXPECT_EQ(f[11], 0x40);
            // Dropping the frame makes the next one current. Without it the loop would read on
            // past the 40th byte of the same frame.
            bus::write(4, 0x02);
        }
        EXPECT_EQ(zl.interruptFramesQueued(), 0u);
    });
}

// Supervision on (ECR3 bit 7, ECR4 bit 6): losing the link reports a
// heartbeat timeout, getting it back a detected heartbeat, each in a frame
// of its own after the link change.
TEST(Zl50409Model, HeartbeatSupervisionReportsTimeoutAndDetect) {
    // The two registers for port p are 0x80 + 2p (ECR3) and 0x81 + 2p (ECR4), so port 1 uses 0x82
    // and 0x83 and port 5 uses 0x8A and 0x8B. 0x58 has bit 6 set and 0x18 has not, which makes
    // port 5 the control case with link frames alone. The two writes of 0x02 first drop the frames
    // that plugging in queued.
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        Zl50409& zl = board.zl();
        enablePortEvents();
        zl.plug(1);
        zl.plug(5);
        bus::write(4, 0x02), bus::write(4, 0x02);
        bus::regWrite(0x83, 0x58), bus::regWrite(0x82, 0x80);  // port 1 on
        bus::regWrite(0x8B, 0x18), bus::regWrite(0x8A, 0x80);  // port 5: ECR4 bit 6 clear
        EXPECT_TRUE(zl.heartbeatSupervised(1));
        EXPECT_FALSE(zl.heartbeatSupervised(5));
        struct Want {
            // What one frame must show. A link change has 0x40 in byte 11 and 0 in byte 12; a
            // heartbeat frame has 0 in byte 11 and 0x14 for a timeout or 0x0C for a detected
            // heartbeat in byte 12.
            int port;
            std::uint8_t byte11, byte12;
        };
        auto expectFrames = [&](const char* what, std::vector<Want> want) {
            // The number of frames is settled before any is read, so a missing frame is reported
            // as such and not as a row of wrong bytes. A failed ASSERT leaves this lambda, not the
            // whole test body.
            ASSERT_EQ(zl.interruptFramesQueued(), want.size()) << what;
            for (const auto& w : want) {
                const auto f = bus::readFrame(6);
                // Frames are dropped as they are checked, so the queue is empty when the next
                // action is made and the next count starts from 0.
                bus::write(4, 0x02);
                EXPECT_EQ(f[6], w.port) << what;
                EXPECT_EQ(f[11], w.byte11) << what;
                EXPECT_EQ(f[12], w.byte12) << what;
            }
        };
        zl.unplug(1);
        zl.unplug(5);
        expectFrames("unplugged", {{1, 0x40, 0}, {1, 0, 0x14}, {5, 0x40, 0}});
        zl.plug(1);
        expectFrames("plugged", {{1, 0x40, 0}, {1, 0, 0x0C}});
    });
}

TEST(Zl50409Model, StatisticsFramesComeThroughControlBuffer2) {
    // The frame's bytes run from 0xA0 to 0xC7 with no value repeated, so a skipped, doubled or
    // shifted byte would show. One frame waits in each control buffer, which gives 0x06 (bits 1
    // and 2); dropping the statistics frame leaves 0x02.
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        Zl50409& zl = board.zl();
        Zl50409::Frame40 f{};
        for (int i = 0; i < 40; ++i) f[i] = static_cast<std::uint8_t>(0xA0 + i);
        zl.queueStatisticsFrame(f);
        zl.queueInterruptFrame(Zl50409::linkChangeFrame(2));
        EXPECT_EQ(bus::read(5), 0x06);
        EXPECT_EQ(bus::readFrame(7), f);
        bus::write(4, 0x04);
        EXPECT_EQ(zl.statisticsFramesQueued(), 0u);
        EXPECT_EQ(zl.interruptFramesQueued(), 1u) << "0x04 leaves control buffer 1 alone";
        EXPECT_EQ(bus::read(5), 0x02);
    });
}

TEST(Zl50409Model, InterruptStormRefillsControlBuffer1) {
    // While the storm is on, a dropped frame is replaced after kStormGap of virtual time, and this
    // test moves the clock itself.
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        Zl50409& zl = board.zl();
        zl.setInterruptStorm(true);
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(bus::read(5), 0x02) << i;
            EXPECT_EQ(bus::readFrame(6)[0], 0x70);
            bus::write(4, 0x02);
            // This read comes straight after the drop and its bus cycle takes virtual time too, so
            // the check holds as long as kStormGap is longer than that one cycle.
            EXPECT_EQ(bus::read(5), 0x00) << "the next one follows a moment later";
            // Moves past the gap so that the next round finds a frame waiting. After the last
            // round one is still queued, which is why the test drops one more once the storm is
            // off before it expects 0x00.
            board.clock().advance(Zl50409::kStormGap);
        }
        zl.setInterruptStorm(false);
        bus::write(4, 0x02);
        board.clock().advance(Zl50409::kStormGap);
        EXPECT_EQ(bus::read(5), 0x00);
    });
}

// A management read shows busy for kMiiBusyReads status reads, then 0xC0.
TEST(Zl50409Model, MiiReadsThePhysAfterSomeStatusReads) {
    // PHY addresses are the port number plus 8, so PHY 8 is port 0 and PHY 10 is port 2, which has
    // no cable here. The status 0x782D differs from 0x7809 by 0x0024: bit 5 for autonegotiation
    // done and bit 2 for link.
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        Zl50409& zl = board.zl();
        zl.plug(0);
        zl.plug(1, false, false);
        struct Case {
            int phy, reg;
            std::uint16_t value;
        };
        const Case cases[] = {
            {8, 2, Zl50409::kPhyId1}, {13, 3, Zl50409::kPhyId2},
            {8, 1, 0x782D},   // capabilities, autoneg done, link
            {9, 1, 0x782D},   {10, 1, 0x7809},  // no cable
            {8, 0, 0x3100},   {8, 4, 0x01E1},
            {8, 5, 0x4101},   {9, 5, 0x4021},   // partner: 100/full, 10/half
            {9, 0x1F, 0x0004}, {8, 0x1F, 0x0018}, {10, 0x1F, 0x0000},
            {7, 1, 0xFFFF},   {14, 2, 0xFFFF},  // no PHY there
        };
        for (const auto& k : cases) {
            const auto r = bus::miiRead(k.phy, k.reg);
            // The result is 0 for addresses without a PHY as well: the management cycle completes
            // and the value is 0xFFFF. An absent PHY is therefore told by its value and not by a
            // timeout.
            EXPECT_EQ(r.result, 0) << k.phy << "/" << k.reg;
            EXPECT_EQ(r.value, k.value) << std::hex << k.phy << "/" << k.reg;
            // The extra one is the read that finds 0xC0 and ends the wait, after kMiiBusyReads
            // reads that showed busy.
            EXPECT_EQ(r.statusReads, Zl50409::kMiiBusyReads + 1);
        }
    });
}

TEST(Zl50409Model, MiiWritesPowerDownAndResetThePhy) {
    // The cable stays in port 0 throughout, so the link is lost and regained through PHY register
    // 0 alone. Writing 0x0800 replaces the whole register and so clears bit 12, autonegotiation,
    // which is why the quick status is 0x08 and not 0x18. The reset brings back 0x3100, and with
    // it the 0x17 of a plugged 100/full port.
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        Zl50409& zl = board.zl();
        zl.plug(0);
        ASSERT_EQ(bus::miiWrite(8, 0, 0x0800), 0);
        EXPECT_TRUE(zl.phy(8).poweredDown);
        EXPECT_EQ(bus::quick(0), 0x08) << "no link, and 0x0800 alone turned autonegotiation off";
        EXPECT_EQ(bus::miiRead(8, 1).value & 0x0004, 0);
        ASSERT_EQ(bus::miiWrite(8, 0, 0x8000), 0);
        EXPECT_EQ(zl.phy(8).resets, 1);
        EXPECT_FALSE(zl.phy(8).poweredDown);
        EXPECT_EQ(bus::miiRead(8, 0).value, 0x3100) << "reset clears itself";
        EXPECT_EQ(bus::quick(0), 0x17);
        bus::miiWrite(8, 0x15, 0x1234);
        EXPECT_EQ(bus::miiRead(8, 0x15).value, 0x1234);
    });
}

// Clause 22 status register (1): link status latches low when the link
// fails and stays low until the register is read; jabber detect and remote
// fault latch high until read; so the first read after an event tells of
// it and the second the present state. A PHY reset and a restart of
// autonegotiation restart the link (the link bit latches low); both bits
// clear themselves. Each step acts, then reads register 1 (or 0) of PHY 8
// (port 0) in turn; the reads are the bits of the listed registers.
TEST(Zl50409Model, PhyStatusBitsLatchUntilRead) {
    // Comparison is limited to these three bits, so the capability bits and the autonegotiation
    // bit of register 1 do not have to appear in the table.
    constexpr std::uint16_t kLink = 0x0004, kJabber = 0x0002, kRemoteFault = 0x0010;
    struct Step {
        std::function<void(Zl50409&)> act;
        // An empty list means that nothing reads the register after the action, so whatever it
        // latched is still there for the next step's first read.
        std::vector<std::uint16_t> reads;  // of register 1, masked to the bits above
    };
    auto plug = [](Zl50409& zl) { zl.plug(0); };
    auto unplug = [](Zl50409& zl) { zl.unplug(0); };
    auto none = [](Zl50409&) {};
    // Writes PHY register 0 over the bus. The value is captured by copy, since the callable is
    // stored in the table and run later in the child's board.
    auto bmcr = [](std::uint16_t v) { return [v](Zl50409&) { ASSERT_EQ(bus::miiWrite(8, 0, v), 0); }; };
    auto event = [](Zl50409::PhyEvent e) { return [e](Zl50409& zl) { zl.phyEvent(0, e); }; };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Take the pull that no read saw: plugging in reads as link; the unplug latches the bit low
    // with no read to release it; after plugging in again, the first read still gives 0 and the
    // next two give link. When a read did see the pull, that read used up the latch and the first
    // read after replugging shows link at once.
    const std::vector<Case> cases = {
        {"no cable: down, no latch needed", {{none, {0, 0}}}},
        {"plugged after power-on: up at the first read (no link failed)", {{plug, {kLink, kLink}}}},
        {"a pull seen by a read, then plugged again",
         {{plug, {kLink}}, {unplug, {0, 0}}, {plug, {kLink, kLink}}}},
        {"a pull not seen by a read: the first read still tells of it",
         {{plug, {kLink}}, {unplug, {}}, {plug, {0, kLink, kLink}}}},
        {"a pull not read before power-on's first read", {{plug, {}}, {unplug, {}}, {plug, {0, kLink}}}},
        {"pulled for good", {{plug, {kLink}}, {unplug, {0, 0, 0}}}},
        {"a PHY reset restarts the link", {{plug, {kLink}}, {bmcr(0x8000), {0, kLink}}}},
        {"a PHY reset without cable", {{bmcr(0x8000), {0, 0}}}},
        {"restarting autonegotiation restarts the link",
         {{plug, {kLink}}, {bmcr(0x1200), {0, kLink}}}},
        {"powered down and up again", {{plug, {kLink}}, {bmcr(0x0800), {0, 0}}, {bmcr(0x3100), {kLink}}}},
        {"jabber latches high until read", {{event(Zl50409::PhyEvent::Jabber), {kJabber, 0}}}},
        {"a remote fault latches high until read, the link bit apart",
         {{plug, {kLink}}, {event(Zl50409::PhyEvent::RemoteFault), {kRemoteFault | kLink, kLink}}}},
        {"a reset clears what jabber and remote fault latched",
         {{event(Zl50409::PhyEvent::Jabber), {}}, {event(Zl50409::PhyEvent::RemoteFault), {}},
          {bmcr(0x8000), {0}}}},
        {"a pull and a jabber in one read",
         {{plug, {kLink}}, {unplug, {}}, {event(Zl50409::PhyEvent::Jabber), {}}, {plug, {kJabber, kLink}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            bus::setUp();
            Zl50409& zl = board.zl();
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                // Steps run in table order on one board, and the reads that follow are counted
                // exactly: one read more or less would release a latch at another point and shift
                // the later values.
                c.steps[i].act(zl);
                for (std::size_t r = 0; r < c.steps[i].reads.size(); ++r) {
                    const auto got = bus::miiRead(8, 1);
                    // A management read that fails returns value 0, which many steps expect, so
                    // the result is checked first. Otherwise a timeout could pass for a link that
                    // is down.
                    ASSERT_EQ(got.result, 0);
                    EXPECT_EQ(got.value & (kLink | kJabber | kRemoteFault), c.steps[i].reads[r])
                        << "step " << i << ", read " << r;
                }
            }
            // Reset and restart never read back; the link as the chip has it
            // came back at once.
            EXPECT_EQ(bus::miiRead(8, 0).value & 0x8200, 0);
            EXPECT_EQ(zl.linkUp(0), zl.cablePlugged(0) && !zl.phy(8).poweredDown);
        });
    }
}

// Register 0 bits and registers the model does not have: a strict board
// (the tests') stops, an interactive one warns and goes on.
TEST(Zl50409Model, UnmodelledPhyBitsAndRegistersFaultOnAStrictBoard) {
    // One write to a register of PHY 8, and whether the model is expected to object to it.
    struct Case {
        int reg;
        std::uint16_t value;
        bool unmodelled;
    };
    // 0xBB00 sets bits 15, 13, 12, 11, 9 and 8 at once, so it shows in a single case that all of
    // those are modelled. The rejected values for register 0 set one bit each, so that another bit
    // cannot be the cause.
    const Case cases[] = {
        {0, 0x3100, false}, {0, 0xBB00, false}, {0, 0x4000, true},  // loopback
        {0, 0x0400, true},                                           // isolate
        {0, 0x0080, true},  {0, 0x0001, true},                       // collision test, reserved
        {4, 0x01E1, false}, {7, 0x2001, false}, {0x15, 0, false}, {0x1B, 0x0500, false},
        {0x1F, 0x0000, false}, {9, 0x0300, true}, {0x10, 1, true}, {0x1E, 1, true},
    };
    for (const auto& k : cases) {
        // Both kinds of board get the same write, so the difference in outcome comes from the
        // strict option alone.
        for (const bool strict : {true, false}) {
            SCOPED_TRACE("register " + std::to_string(k.reg) + ", strict " + std::to_string(strict));
            testing::internal::CaptureStderr();
            const int status = test::inFreshProcess([&] {
                sim::BoardOptions o;
                o.strict = strict;
                sim::Board board(o);
                bus::setUp();
                bus::miiWrite(8, k.reg, k.value);
                // Reached if the write did not stop the board. It ends the child with 0 when a PHY
                // id read still completes and with 3 when it does not, which keeps a board that
                // hangs on apart from one that stopped with 70.
                _exit(bus::miiRead(8, 2).result == 0 ? 0 : 3);  // the board goes on
            });
            const std::string err = testing::internal::GetCapturedStderr();
            // 70 is expected when both conditions hold, an unmodelled write and a strict board.
            // The two strictness values have to give the same 0 for modelled writes.
            EXPECT_EQ(status, k.unmodelled && strict ? 70 : 0) << err;
            // The message is required in both modes and must be absent for modelled writes, so a
            // lenient board that ignores the write silently would fail here.
            EXPECT_EQ(err.find("PHY 8: write of") != std::string::npos, k.unmodelled) << err;
        }
    }
}

TEST(Zl50409Model, MiiFaultsTimeOutTheFirmwaresWaits) {
    struct Case {
        Zl50409::MiiFault fault;
        bool enable;  // 0x602 bit 6 set for the cycle
        int result, statusReads;
    };
    // 1000 is the limit in waitFor(). NeverFree runs out in the wait before the command and gives
    // -1; NeverCompletes passes that one and runs out in the wait after it, giving -2.
    const Case cases[] = {
        {Zl50409::MiiFault::None, true, 0, Zl50409::kMiiBusyReads + 1},
        {Zl50409::MiiFault::NeverFree, true, -1, 1000},
        {Zl50409::MiiFault::NeverCompletes, true, -2, 1000},
        {Zl50409::MiiFault::None, false, -2, 1000},  // interface not enabled: nothing starts
    };
    for (const auto& k : cases) {
        FRESH_PROCESS({
            sim::Board board;
            bus::setUp();
            board.zl().setMiiFault(k.fault);
            bus::MiiResult r;
            if (k.enable) {
                r = bus::miiRead(8, 2);
            } else {
                // Done by hand because miiRead() sets bit 6 of 0x602 itself. 0x42 is a read of
                // register 2 and 8 is the PHY address, the same command as in the other branch
                // with the interface left disabled.
                int reads;
                bus::regWrite(0x605, 0x42);
                bus::regWrite(0x606, 8);
                // The elements of a braced list are evaluated from left to right, so waitFor() has
                // filled in reads before it is copied as the third element.
                r = {bus::waitFor(0xC0, reads) == 0 ? 0 : -2, 0, reads};
            }
            EXPECT_EQ(r.result, k.result);
            EXPECT_EQ(r.statusReads, k.statusReads);
        });
    }
}

// The chip drives the data lines only between the falling and the rising
// edge of the read strobe (with chip select low); else they float high.
TEST(Zl50409Model, DataPinsAreDrivenOnlyDuringTheReadStrobe) {
    // The index 0x0FFF is set with normal cycles and the read is then made edge by edge. Writing 2
    // << 4 to IO0SET and 5 << 4 to IO0CLR puts address 2 (binary 010) on the pins. The data pins
    // are already inputs, since write() put the directions back. Two index writes and one read
    // make the three logged cycles, though the pins are sampled twice during the strobe.
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        bus::write(0, 0xFF);
        bus::write(1, 0x0F);
        auto data = [] { return (mmio::read32(lpc::IO0PIN) >> 8) & 0xFF; };
        mmio::write32(lpc::IO0SET, 2 << 4);
        mmio::write32(lpc::IO0CLR, 5 << 4);
        bus::delay(), bus::delay();
        mmio::write32(lpc::IO0CLR, bus::kCs);
        EXPECT_EQ(data(), 0xFFu) << "chip select alone";
        EXPECT_FALSE(board.zl().drivingData());
        mmio::write32(lpc::IO0CLR, bus::kRd);
        bus::delay(), bus::delay();
        EXPECT_EQ(data(), 0xDAu);
        EXPECT_EQ(data(), 0xDAu);
        EXPECT_TRUE(board.zl().drivingData());
        mmio::write32(lpc::IO0SET, bus::kRd);
        EXPECT_EQ(data(), 0xFFu) << "released at the strobe's rising edge";
        bus::delay();
        mmio::write32(lpc::IO0SET, bus::kCs);
        EXPECT_EQ(board.zl().cycles().back().data, 0xDA);
        EXPECT_EQ(board.zl().cycles().size(), 3u) << "one read per strobe, however often sampled";
    });
}

// The rules of a bus cycle. The chip's own timing needs are not published,
// so the board holds the controller to the cycle the bus layer is designed
// to make: address (and data) out, two delay units of set-up, chip select,
// one unit, the strobe for two units (the read sampled after them), one
// unit, chip select released, one unit, directions back; a delay unit is
// one read on the peripheral bus. A cycle with a step left out, moved or
// merged with another stops the board with the rule it broke, and a
// controller output on a data line the chip drives is contention. Each
// case is a cycle at bus address 2 (register 0x0FFF for reads), step by
// step.
namespace steps {

// A script is a list of these and run() carries it out. Every step costs at least one register
// access, so the steps take time too: from the last pin write over two D to CsLow is three
// accesses, or 12 core clock cycles.
enum Step {
    DirWrite,   // IODIR: address and data pins out
    DirRead,    // IODIR: address out, data in
    DirNone,    // IODIR: address and data pins in
    DirBack,    // IODIR as it was
    PinsW,      // IOSET the ones, IOCLR the zeros of address 2 and data 0x5A
    PinsR,      // the same for the address alone
    ZerosW,     // the frame port's way: IOCLR every bus pin but the address's ones,
    OnesW,      //   then IOSET the data's ones and the address
    OtherAddr,  // address 5 instead
    OtherData,  // data 0xA5 instead
    D,          // one delay unit
    CsLow, CsHigh, WrLow, WrHigh, RdLow, RdHigh,
    // One register write moves both pins at the same instant, so the interval between them
    // measures 0.
    CsWrLow,    // chip select and write strobe in one IOCLR
    WrCsHigh,   // both back in one IOSET
    Sample,     // IOPIN read
};

// Plays a script against the GPIO registers. dirSaved is IO0DIR as it was before the cycle; the
// direction steps are all derived from it, so DirBack restores it whatever came between.
void run(const std::vector<Step>& script, std::uint32_t dirSaved) {
    // kW is 0x5A20, data 0x5A with address 2, and kR is 0x0020, the address alone. Their
    // complements within 0xFF70 and 0x70 are the pins to clear.
    constexpr std::uint32_t kW = (0x5Au << 8) | (2u << 4), kR = 2u << 4;
    for (Step s : script) {
        switch (s) {
            case DirWrite: mmio::write32(lpc::IO0DIR, dirSaved | 0xFF70); break;
            case DirRead: mmio::write32(lpc::IO0DIR, (dirSaved | 0x70) & ~0xFF00u); break;
            case DirNone: mmio::write32(lpc::IO0DIR, dirSaved & ~0xFF70u); break;
            case DirBack: mmio::write32(lpc::IO0DIR, dirSaved); break;
            // Ones first, then zeros, in two register writes. Set-up time runs from the second
            // one, because that is when the last line settles.
            case PinsW: mmio::write32(lpc::IO0SET, kW), mmio::write32(lpc::IO0CLR, ~kW & 0xFF70); break;
            case PinsR: mmio::write32(lpc::IO0SET, kR), mmio::write32(lpc::IO0CLR, ~kR & 0x70); break;
            case ZerosW: mmio::write32(lpc::IO0CLR, 0xFF70 & ~kR); break;
            case OnesW: mmio::write32(lpc::IO0SET, kW); break;
            // Address 5 (101) is the complement of 2 (010) in three bits, so all the address lines
            // change. OtherData does the same on the eight data lines, 0xA5 being the complement
            // of 0x5A.
            case OtherAddr: mmio::write32(lpc::IO0SET, 5u << 4), mmio::write32(lpc::IO0CLR, 2u << 4); break;
            case OtherData: mmio::write32(lpc::IO0SET, 0xA5u << 8), mmio::write32(lpc::IO0CLR, 0x5Au << 8); break;
            case D: bus::delay(); break;
            case CsLow: mmio::write32(lpc::IO0CLR, bus::kCs); break;
            case CsHigh: mmio::write32(lpc::IO0SET, bus::kCs); break;
            case WrLow: mmio::write32(lpc::IO0CLR, bus::kWr); break;
            case WrHigh: mmio::write32(lpc::IO0SET, bus::kWr); break;
            case RdLow: mmio::write32(lpc::IO0CLR, bus::kRd); break;
            case RdHigh: mmio::write32(lpc::IO0SET, bus::kRd); break;
            case CsWrLow: mmio::write32(lpc::IO0CLR, bus::kCs | bus::kWr); break;
            case WrCsHigh: mmio::write32(lpc::IO0SET, bus::kCs | bus::kWr); break;
            case Sample: (void)mmio::read32(lpc::IO0PIN); break;
        }
    }
}

}  // namespace steps

TEST(Zl50409Model, BusCyclesFollowTheDesignedStepsOrStopTheBoard) {
    using namespace steps;
    const std::vector<Step> write = {DirWrite, PinsW, D, D, CsLow, D, WrLow, D, D, WrHigh, D, CsHigh, D, DirBack};
    const std::vector<Step> read = {DirRead, PinsR, D, D, CsLow, D, RdLow, D, D, Sample, RdHigh, D, CsHigh, D, DirBack};
    // The designed cycle with steps replaced: from index `at`, `drop` steps
    // give way to `put`.
    auto edit = [](std::vector<Step> s, std::size_t at, std::size_t drop, std::vector<Step> put = {}) {
        s.erase(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + drop));
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), put.begin(), put.end());
        return s;
    };
    struct Case {
        const char* what;
        std::vector<Step> script;
        const char* fault;  // nullptr: the cycles are taken
        std::vector<std::pair<bool, unsigned>> taken = {};  // write?, data; at bus address 2
    };
    const std::vector<Case> cases = {
        {"a write as designed", write, nullptr, {{true, 0x5A}}},
        {"a read as designed", read, nullptr, {{false, 0xDA}}},
        {"a write as the frame port bursts make it, zeros before ones",
         {DirWrite, ZerosW, OnesW, D, D, CsLow, D, WrLow, D, D, WrHigh, D, CsHigh, D, DirBack}, nullptr,
         {{true, 0x5A}}},
        {"a write after a read: directions back, saved, changed",
         {DirRead, PinsR, D, D, CsLow, D, RdLow, D, D, Sample, RdHigh, D, CsHigh, D, DirBack, DirWrite, PinsW, D,
          D, CsLow, D, WrLow, D, D, WrHigh, D, CsHigh, D, DirBack},
         nullptr, {{false, 0xDA}, {true, 0x5A}}},
        {"set-up one unit short", edit(write, 2, 1), "set-up: 8 core clock cycles"},
        {"no set-up at all", edit(write, 2, 2), "set-up: 4 core clock cycles"},
        {"the address set after chip select", {DirWrite, D, D, CsLow, PinsW}, "the address lines changed while chip select is low"},
        {"chip select and strobe in one write", edit(write, 4, 3, {CsWrLow}), "chip select to strobe: 0 core"},
        {"no unit between chip select and strobe", edit(write, 5, 1), "chip select to strobe: 4 core"},
        {"write strobe one unit short", edit(write, 7, 1), "write strobe width: 8 core"},
        {"data changed after the write strobe fell", edit(write, 7, 0, {OtherData}),
         "the data lines changed while the write strobe is low (write of 0x5a to bus address 2"},
        {"data changed between chip select and strobe", edit(write, 5, 0, {OtherData}),
         "the data lines changed while chip select is low"},
        {"data let go while the strobe is low", edit(write, 8, 0, {DirRead}),
         "the data lines changed while the write strobe is low"},
        {"address changed while chip select is low", edit(write, 10, 0, {OtherAddr}),
         "the address lines changed while chip select is low"},
        {"no unit between strobe and chip select", edit(write, 10, 1), "strobe to chip select: 4 core"},
        {"strobe and chip select back in one write", edit(write, 9, 3, {WrCsHigh}), "strobe to chip select: 0 core"},
        {"chip select back before the strobe", edit(write, 9, 3, {CsHigh, D, WrHigh}),
         "chip select rose before the strobe"},
        {"no hold after chip select", edit(write, 12, 1), "hold: 4 core"},
        {"write strobe without chip select", edit(write, 4, 2), "write strobe without chip select (write of 0x5a to bus address 2"},
        {"read strobe without chip select", edit(read, 4, 2), "read strobe without chip select (read of bus address 2"},
        {"strobe before chip select", edit(write, 4, 3, {WrLow, D, CsLow}), "write strobe without chip select"},
        {"a second strobe in one chip select", edit(write, 10, 0, {D, WrLow, D, D, WrHigh}),
         "a second strobe within one chip select"},
        {"write strobe with the data lines in", edit(write, 0, 1, {DirRead}),
         "write strobe with the data lines not driven"},
        {"chip select with the address lines in", edit(read, 0, 1, {DirNone}),
         "chip select fell with the address lines not driven"},
        {"sampled one unit early", edit(read, 7, 1), "read access: 8 core"},
        {"read strobe one unit short", edit(read, 9, 1), "read strobe width: 12 core"},
        {"both strobes low", edit(write, 6, 1, {WrLow, RdLow}), "write and read strobes low together"},
        {"data lines driven while the chip drives them", edit(read, 8, 0, {DirWrite}),
         "contention: P0.8 is an output of the controller while the ZL50409 drives it (read of bus address 2"},
        {"data lines driven right after the chip let go", edit(read, 11, 0, {DirWrite}), "turnaround: 4 core"},
        {"data lines driven while chip select is still low", edit(read, 12, 0, {D, D, DirWrite}),
         "the data lines changed while chip select is low"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
            const int status = test::inFreshProcess([&] {
            sim::Board board;
            // The peripheral clock at the core clock, as the clock set-up
            // leaves it: four cycles an access.
            mmio::write32(lpc::VPBDIV, 1);
            bus::setUp();
            bus::write(0, 0xFF);
            bus::write(1, 0x0F);
            board.zl().clearCycles();
            steps::run(c.script, mmio::read32(lpc::IO0DIR));
            std::vector<std::pair<bool, unsigned>> taken;
            for (const auto& cycle : board.zl().cycles()) {
                EXPECT_EQ(cycle.addr, 2);
                taken.emplace_back(cycle.write, cycle.data);
            }
            EXPECT_EQ(taken, c.taken);
            EXPECT_EQ(board.gpio().levels(0) & (bus::kCs | bus::kWr | bus::kRd), bus::kCs | bus::kWr | bus::kRd);
        });
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.fault) {
            EXPECT_EQ(status, 0) << err;
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(status, 70);
        EXPECT_NE(err.find(std::string("switch bus, ") + c.fault), std::string::npos) << err;
    }
}

// Where a broadcast (or a frame for the CPU MAC) goes, with trunks and
// mirrors programmed as the firmware programs them. Ports 0-7 have link.
TEST(Zl50409Model, TrunksAndMirrorsDecideTheEgressPorts) {
    // regs are written after the ports have link, ingress is the port the frame comes in by, and
    // toCpu chooses the CPU's MAC address as destination instead of a broadcast. Port 8 in egress
    // is the CPU port.
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::uint8_t>> regs;
        int ingress;
        bool toCpu;
        std::vector<int> egress;
    };
    // Registers 0x200 and 0x201 hold a trunk's members as port bits, 0x06 for ports 1 and 2; 0x228
    // and 0x22A hold the bit of the member that carries broadcasts. In a mirror register bit 7
    // switches it on, bits 4 to 6 are the destination and the low three bits the source: 0xD2
    // copies port 2 to port 5, and 0x52 is the same with the mirror off.
    const Case cases[] = {
        {"flood", {}, 1, false, {0, 2, 3, 4, 5, 6, 7, 8}},
        {"to the CPU MAC", {}, 1, true, {8}},
        {"trunk 0 of 1 and 2 carried by 1", {{0x200, 0x06}, {0x228, 0x02}}, 0, false, {1, 3, 4, 5, 6, 7, 8}},
        {"carried by the standby port", {{0x200, 0x06}, {0x228, 0x04}}, 0, false, {2, 3, 4, 5, 6, 7, 8}},
        {"from a member", {{0x200, 0x06}, {0x228, 0x02}}, 2, false, {0, 3, 4, 5, 6, 7, 8}},
        {"trunk 1 torn down", {{0x201, 0x00}, {0x22A, 0x08}}, 0, false, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"trunk 1 of 3 and 4", {{0x201, 0x18}, {0x22A, 0x10}}, 0, false, {1, 2, 4, 5, 6, 7, 8}},
        {"ingress mirror of 2 to 5", {{0x710, 0xD2}}, 2, true, {5, 8}},
        {"ingress mirror of another port", {{0x710, 0xD3}}, 2, true, {8}},
        {"egress mirror of 3 to a member that does not carry",
         {{0x200, 0x06}, {0x228, 0x02}, {0x711, 0xAB}}, 0, false, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"egress mirror of port 0 to 7", {{0x711, 0xF8}}, 0, true, {8}},
        {"mirror off", {{0x710, 0x52}}, 2, true, {8}},
    };
    // Two cases need a second look. A frame from trunk member 2 goes to neither 1 nor 2, since it
    // must not return to its own trunk. With an egress mirror of port 0, a frame that came in by
    // port 0 and goes to the CPU does not leave by port 0, so port 7 gets no copy.
    for (const auto& k : cases) {
        FRESH_PROCESS({
            sim::Board board;
            bus::setUp();
            Zl50409& zl = board.zl();
            for (int p = 0; p < 8; ++p) zl.plug(p);
            const std::uint8_t mac[6] = {0x02, 0xA7, 0x3E, 0x01, 0x02, 0x02};
            for (int i = 0; i < 6; ++i) bus::regWrite(static_cast<std::uint16_t>(0x300 + i), mac[i]);
            for (const auto& [r, v] : k.regs) bus::regWrite(r, v);
            EXPECT_EQ(zl.egressPorts(k.ingress, k.toCpu ? mac : nullptr), k.egress) << k.what;
        });
    }
}

// With port 2 alone having link, a broadcast from it goes to the CPU port 8 and the mirror's
// destination 5 is left out. Once port 5 is plugged it is both a flood target and the mirror's
// destination, and it appears once.
TEST(Zl50409Model, MirrorToAPortWithoutLinkReachesNobody) {
    FRESH_PROCESS({
        sim::Board board;
        bus::setUp();
        Zl50409& zl = board.zl();
        zl.plug(2);
        bus::regWrite(0x710, 0xD2);  // ingress of 2 to 5
        EXPECT_EQ(zl.egressPorts(2, nullptr), std::vector<int>{8});
        zl.plug(5);
        EXPECT_EQ(zl.egressPorts(2, nullptr), (std::vector<int>{5, 8}));
    });
}

// --- the waveform ---------------------------------------------------------

struct VcdCycle {
    bool write;
    unsigned addr, data;
    // Lets a whole vector of cycles be compared with a single EXPECT_EQ.
    bool operator==(const VcdCycle&) const = default;
};

// Reads the value changes of the bus VCD and rebuilds the cycles at the
// strobes' rising edges from the levels just before them. The address and
// data come from the vectors, or from the single lines when the file has
// no vectors.
std::vector<VcdCycle> decodeVcd(const std::string& path) {
    // Walks the file token by token. Value changes are gathered in cur, and at each time stamp cur
    // is compared with prev to find the strobes' edges.
    std::ifstream in(path);
    std::map<std::string, std::string> names;  // id -> signal
    // Signal levels by name: cur as of the changes read so far, prev as of the time stamp before.
    // Reading a missing name through operator[] gives 0.
    std::map<std::string, unsigned> cur, prev;
    std::vector<VcdCycle> out;
    bool vectors = false;
    auto bus = [&](const char* name, int width) {
        if (vectors) return;
        unsigned v = 0;
        // Puts the single lines name0, name1 and so on together, line i having weight 1 << i. For
        // 0xDA the lines data1, data3, data4, data6 and data7 are high.
        for (int i = 0; i < width; ++i) v |= cur[name + std::to_string(i)] << i;
        cur[name] = v;
    };
    auto edges = [&] {
        bus("addr", 3);
        bus("data", 8);
        // The count check skips the start of the file, where prev has no cs_n yet and the missing
        // entry would read as 0, that is as a selected chip.
        if (prev.count("cs_n") && prev["cs_n"] == 0) {
            // Address and data are taken from prev because the chip releases the data lines at the
            // strobe's rising edge; cur may already show them floating high.
            if (prev["wr_n"] == 0 && cur["wr_n"] == 1) out.push_back({true, prev["addr"], prev["data"]});
            if (prev["rd_n"] == 0 && cur["rd_n"] == 1) out.push_back({false, prev["addr"], prev["data"]});
        }
        prev = cur;
    };
    std::string tok;
    bool defs = true;
    while (in >> tok) {
        if (defs) {
            if (tok == "$var") {
                // A declaration reads like "$var wire 8 d data [7:0] $end". Four words are taken
                // here; the range and $end come round as ordinary tokens and are ignored because
                // they match neither test.
                std::string type, width, id, name;
                in >> type >> width >> id >> name;
                names[id] = name;
            } else if (tok == "$enddefinitions") {
                defs = false;
                // The vector form declares a signal named exactly "addr", the single-line form
                // addr0 and up. That decides whether bus() has to assemble the values.
                for (const auto& [id, name] : names) vectors |= name == "addr";
            }
            continue;
        }
        if (tok[0] == '#') {
            // A new time stamp means that all changes of the one before have been read, so this is
            // the moment to compare.
            edges();
        } else if (tok[0] == 'b') {
            std::string id;
            in >> id;
            // A vector change is "b", the binary digits, a space and the id; the id is the next
            // token, and substr(1) takes off the "b".
            cur[names[id]] = static_cast<unsigned>(std::stoul(tok.substr(1), nullptr, 2));
        } else if (tok[0] == '0' || tok[0] == '1') {
            // A single-line change has the value and the id in one token, with no space between
            // them. Other tokens match no branch and are passed over.
            cur[names[tok.substr(1)]] = tok[0] == '1';
        }
    }
    // No time stamp follows the last changes, so a strobe rising there would be missed without
    // this final comparison.
    edges();
    return out;
}

TEST(Zl50409Model, VcdOfARegisterReadDecodesToItsCycles) {
    // Written once with address and data as vectors and once as single lines; both must decode to
    // the same three cycles.
    for (const bool vectors : {true, false}) {
        char dir[] = "/tmp/zl-vcd-XXXXXX";
        const std::string d = mkdtemp(dir);
        const std::string vcd = d + "/bus.vcd";
        FRESH_PROCESS({
            sim::Board board;
            bus::setUp();
            sim::VcdWriter w(board, vcd, vectors);
            ASSERT_TRUE(w.ok());
            EXPECT_EQ(bus::regRead(0xFFF), 0xDA);
        });
        // The file is decoded after the block with the board and the writer has ended, so the
        // waveform is complete by then.
        const std::vector<VcdCycle> want = {{true, 0, 0xFF}, {true, 1, 0x0F}, {false, 2, 0xDA}};
        EXPECT_EQ(decodeVcd(vcd), want) << "vectors " << vectors;
        std::ifstream f(vcd);
        const std::string text((std::istreambuf_iterator<char>(f)), {});
        EXPECT_NE(text.find("$timescale 1 ns $end"), std::string::npos);
        // The 8-bit data declaration has to be present in vector mode and absent in the other, so
        // a writer that ignores its option fails in one of the two rounds.
        EXPECT_EQ(text.find("$var wire 8 d data [7:0] $end") != std::string::npos, vectors);
        // The converter is an optional extra check by an independent reader of the format; where
        // it is not installed, the test goes on without it.
        if (access("/usr/bin/vcd2fst", X_OK) == 0) {
            const std::string cmd = "/usr/bin/vcd2fst " + vcd + " " + d + "/bus.fst >/dev/null 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << "vcd2fst refused the file";
            EXPECT_EQ(access((d + "/bus.fst").c_str(), R_OK), 0);
        }
        std::system(("rm -rf " + d).c_str());
    }
}

// --- the monitor ----------------------------------------------------------

TEST(Zl50409Monitor, CommandsDriveTheBoard) {
    // The commands run in order on one board and their effects add up. The ctrl1 frames count up
    // to 5, and the line with "zz" must leave it at 5. Near the end info shows 0x82: bit 7 from
    // the reset, which no read has cleared, and bit 1 from the frame that "storm on" queued. Port
    // 4 has no link at "traffic 4" because it was unplugged at the start.
    FRESH_PROCESS({
        sim::Board board;
        Zl50409& zl = board.zl();
        struct Case {
            const char* line;
            const char* reply;  // a part of it
            // Evaluated after the command has run, so it checks the board's state and not just the
            // words of the reply.
            std::function<bool()> holds;
        };
        const Case cases[] = {
            {"plug 4 10 half", "port 4: link up, quick status 0x10", [&] { return zl.quickStatus(4) == 0x10; }},
            {"plug 5", "link up", [&] { return zl.quickStatus(5) == 0x17; }},
            {"unplug 4", "port 4: link down", [&] { return !zl.linkUp(4); }},
            {"plug 10", "usage: plug", [&] { return true; }},
            {"plug 3 fast", "usage: plug", [&] { return !zl.cablePlugged(3); }},
            {"sfp insert 2", "module inserted",
             [&] { return board.devices().sfpInserted(2) && zl.modulePresent(2); }},
            {"sfp remove 2", "empty", [&] { return !board.devices().sfpInserted(2) && !zl.modulePresent(2); }},
            {"sfp insert 4", "usage: sfp", [&] { return true; }},
            {"intbit 4 held", "interrupt register 0x10, line low", [&] { return zl.interruptLineLow(); }},
            {"intbit 4 off", "interrupt register 0x00, line high", [&] { return !zl.interruptLineLow(); }},
            {"intbit 6 once", "interrupt register 0x40", [&] { return zl.interruptRegister() == 0x40; }},
            {"intbit 6 off", "interrupt register 0x00", [&] { return zl.interruptRegister() == 0; }},
            {"intbit 7 held", "usage: intbit", [&] { return true; }},
            {"intbit 3 on", "usage: intbit", [&] { return true; }},
            {"ctrl1 link 5", "control buffer 1 holds 1", [&] { return zl.interruptFramesQueued() == 1; }},
            {"ctrl1 lhb-timeout 3", "holds 2", [&] { return zl.interruptFramesQueued() == 2; }},
            {"ctrl1 70 00 0000 00 00 ab", "holds 3", [&] { return zl.interruptFramesQueued() == 3; }},
            {"ctrl1 overflow 2 40000001", "holds 4", [&] { return zl.interruptFramesQueued() == 4; }},
            {"ctrl1 7", "holds 5", [&] { return true; }},
            {"ctrl1 zz", "ctrl1: 'zz' is not hex", [&] { return zl.interruptFramesQueued() == 5; }},
            {"stats 01 02 03", "control buffer 2 holds 1", [&] { return zl.statisticsFramesQueued() == 1; }},
            {"reset", "switch chip reset",
             [&] { return zl.interruptFramesQueued() == 0 && zl.interruptRegister() == 0x80; }},
            {"fault probe late 4", "from read 4", [&] { return zl.probeAnswerFrom() == 4; }},
            {"fault probe never", "never answers", [&] { return zl.probeAnswerFrom() == 0; }},
            {"fault probe ok", "from read 1", [&] { return zl.probeAnswerFrom() == 1; }},
            {"phy jabber 2", "PHY 10: jabber latched", [&] { return zl.phy(10).jabberLatched; }},
            {"phy remote-fault 5", "PHY 13: remote-fault latched", [&] { return zl.phy(13).remoteFaultLatched; }},
            {"phy jabber 6", "usage: phy", [&] { return true; }},
            {"phy loopback 1", "usage: phy", [&] { return true; }},
            {"fault mii busy", "mii: busy", [&] { return zl.miiFault() == Zl50409::MiiFault::NeverFree; }},
            {"fault mii incomplete", "mii",
             [&] { return zl.miiFault() == Zl50409::MiiFault::NeverCompletes; }},
            {"fault mii ok", "mii: ok", [&] { return zl.miiFault() == Zl50409::MiiFault::None; }},
            {"storm on", "storm on", [&] { return zl.interruptStorm() && zl.interruptFramesQueued() == 1; }},
            {"storm off", "storm off", [&] { return !zl.interruptStorm(); }},
            {"traffic 5", "leaves by port 8", [&] { return true; }},
            {"traffic 4", "(port 4 itself has no link)", [&] { return true; }},
            {"info", "interrupt register 0x82", [&] { return true; }},
            {"help", "fault mii busy|incomplete|ok", [&] { return true; }},
            {"frobnicate", "unknown command 'frobnicate'", [&] { return true; }},
        };
        for (const auto& k : cases) {
            // The reply is searched for a part of its text, which leaves the rest of the wording
            // free to change.
            const std::string reply = sim::monitorCommand(board, k.line);
            EXPECT_NE(reply.find(k.reply), std::string::npos) << k.line << " -> " << reply;
            EXPECT_TRUE(k.holds()) << k.line;
        }
        // The hex bytes land in the frame as typed.
        zl.resetChip();
        sim::monitorCommand(board, "ctrl1 70 00 0000 00 00 ab 00 01");
        bus::setUp();
        const auto f = bus::readFrame(6);
        EXPECT_EQ(f[0], 0x70);
        EXPECT_EQ(f[6], 0xAB);
        EXPECT_EQ(f[8], 0x01);
        EXPECT_EQ(sim::monitorCommand(board, ""), "");
    });
}

// The monitor served on a socket: a client types lines, gets replies and
// the prompt; the program polls, nothing blocks.
TEST(Zl50409Monitor, ServesClientsOnAUnixSocket) {
    // Client and server share one thread. connect() succeeds before the server has accepted,
    // because the kernel queues the connection on the listening socket; the accept, the reading
    // and the replies happen in poll().
    FRESH_PROCESS({
        sim::Board board;
        char dir[] = "/tmp/zl-mon-XXXXXX";
        const std::string path = std::string(mkdtemp(dir)) + "/monitor";
        sim::MonitorServer server;
        std::string err;
        ASSERT_TRUE(server.listen("unix:" + path, err)) << err;
        server.poll(board);  // nobody there yet
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        auto take = [&] {
            // The server has to run before the client looks: this call takes what the client sent
            // and writes the replies that are received below.
            server.poll(board);
            std::string got;
            char buf[4096];
            // MSG_DONTWAIT makes recv() return -1 once nothing is waiting, which ends the loop. A
            // blocking call would hang, since the server that should send more runs on this same
            // thread.
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, n);
            return got;
        };
        EXPECT_EQ(take(), "velmor-sim monitor; help lists the commands\r\n(velmor) ");
        const std::string typed = "plug 1\r\nunplug 7\n";
        send(fd, typed.data(), typed.size(), 0);
        EXPECT_EQ(take(), "port 1: link up, quick status 0x17\r\n(velmor) port 7: link down, quick status 0x18\r\n(velmor) ");
        EXPECT_TRUE(board.zl().linkUp(1));
        send(fd, "res", 3, 0);
        EXPECT_EQ(take(), "") << "half a line waits";
        send(fd, "et\n", 3, 0);
        EXPECT_EQ(take(), "switch chip reset\r\n(velmor) ");
        close(fd);
        server.poll(board);
    });
}

// velmor-sim: Ctrl-A c in piped input hands the following lines to the
// monitor, and --vcd writes the bus.
TEST(Zl50409Monitor, VelmorSimTakesMonitorLinesAndWritesTheBus) {
    // The input goes to the console, then to the monitor, then back: echo 0 to the firmware,
    // Ctrl-A c, two monitor lines, Ctrl-A c again, and echo 1 to the firmware.
    char dir[] = "/tmp/zl-sim-XXXXXX";
    const std::string d = mkdtemp(dir);
    {
        // The literal is split after \x01 because a hex escape takes in as many hex digits as
        // follow, so "\x01c" would be the single character 0x1C. The unnamed stream closes at the
        // end of the statement, so the file is complete before the command reads it.
        std::ofstream(d + "/in", std::ios::binary) << "echo 0\r\x01" "c\nplug 2 100 half\nfrob\n\x01" "c\recho 1\r";
    }
    const std::string cmd = test::simCommand() + " --vcd " + d + "/bus.vcd <" + d + "/in >" + d + "/out";
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
    std::stringstream out;
    // In the expected text the status 0x14 is autonegotiation and fast with the full duplex bit
    // clear, as the half in the command asks for.
    out << std::ifstream(d + "/out", std::ios::binary).rdbuf();
    // The console's own output (the link change's interrupt frame, say) is
    // not held back: it lands between the monitor's lines.
    for (const char* part : {"\r\n(velmor) plug 2 100 half\r\nport 2: link up, quick status 0x14\r\n(velmor) ",
                             "frob\r\nunknown command 'frob' (help lists the commands)\r\n(velmor) \r\n"})
        EXPECT_NE(out.str().find(part), std::string::npos) << out.str();
    // This shows that the second Ctrl-A c gave the input back: had the monitor kept it, echo 1
    // would have been answered as an unknown command.
    EXPECT_NE(out.str().find("echo: echo is on"), std::string::npos) << "back on the console";
    std::ifstream v(d + "/bus.vcd");
    std::string vcd((std::istreambuf_iterator<char>(v)), {});
    // rfind with start position 0 can match at the very beginning alone, so this tests that the
    // file starts with the version line.
    EXPECT_EQ(vcd.rfind("$version velmor-sim switch bus $end\n", 0), 0u);
    if (access("/usr/bin/vcd2fst", X_OK) == 0) {
        const std::string check = "/usr/bin/vcd2fst " + d + "/bus.vcd " + d + "/bus.fst >/dev/null 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0);
    }
    // The shell command removes the input, the output and the waveform together with the
    // directory.
    std::system(("rm -rf " + d).c_str());
}

}  // namespace
