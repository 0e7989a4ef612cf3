// The I2C master on the controller's I2C0 unit, the 24LC256 and the bus
// switch on its bus, their console commands, and the virtual board's models
// of all of them. Assertions are on what went over the wires (the bus log),
// on the devices' contents and on console text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board/lpc210x.h"
#include "board/lpc_clock.h"
#include "board/seam.h"
#include "board/velmor_rev2.h"
#include "firmware_context.h"
#include "harness.h"
#include "i2c/ee24lc256.h"
#include "i2c/i2cpacket.h"
#include "i2c/i2cswitch.h"
#include "services/i2cmaster.h"

namespace {

using sim::I2cEvent;

// Device addresses are written in the 8-bit form they have on the wire, with the low bit left
// clear for the direction. A read from 0xA0 therefore shows up in the log as A1, while calls into
// the master still name the device as 0xA0.
constexpr unsigned char kEe = 0xA0;
constexpr unsigned char kSwitch = 0xE0;
constexpr unsigned char kBranchDev = 0x90;

// The wires since event `from`, compactly: S start, Sr repeated start, P
// stop, X unit let go mid-transfer, L arbitration lost (in the byte it was
// sending); bytes in hex with + for ACK, - for NAK.
std::string wire(const std::vector<I2cEvent>& log, std::size_t from = 0) {
    std::string s;
    for (std::size_t i = from; i < log.size(); ++i) {
        const I2cEvent& e = log[i];
        if (!s.empty()) s += ' ';
        char b[8];
        switch (e.kind) {
            case I2cEvent::Start: s += "S"; break;
            case I2cEvent::RepeatedStart: s += "Sr"; break;
            case I2cEvent::Stop: s += "P"; break;
            case I2cEvent::Abandon: s += "X"; break;
            case I2cEvent::ArbitrationLost: s += "L"; break;
            default:
                std::snprintf(b, sizeof b, "%02X%c", e.byte, e.ack ? '+' : '-');
                s += b;
        }
    }
    return s;
}

// n bytes of erased EEPROM read in one transfer, the last not acknowledged.
std::string erasedReads(int n) {
    std::string s;
    // The conditional binds looser than the comparison and the sum, so it picks the sign for one
    // byte: n = 3 gives " FF+ FF+ FF-". Each piece starts with its own space, so callers append
    // the result directly after "A1+".
    for (int i = 0; i < n; ++i) s += i + 1 < n ? " FF+" : " FF-";
    return s;
}

// The clock, the pins and the I2C master, as the start-up sequence has them.
void i2cUp() {
    // Tests that make a bare sim::Board call this inside runAsFirmware before they use the master;
    // the tests on a BootedBoard do not need it. None of the three calls puts anything on the bus,
    // which is why several tests can compare the whole log from event 0.
    lpcClockInit();
    velmorInit();
    i2cmasterInit();
}

// The bytes a hex dump shows: the 16 after each line's offset.
std::vector<int> dumpedBytes(const std::string& out) {
    std::vector<int> bytes;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Each line gets its own stream, so words left over at its end cannot run into the next
        // line. An empty line yields no bytes.
        std::istringstream words(line);
        std::string w;
        words >> w;  // offset
        // Stopping after 16 words keeps whatever follows the hex columns out of the result. A word
        // among those 16 that does not start as a hex number makes std::stoi throw, so callers
        // pass only dump lines, without command echo or prompt.
        for (int i = 0; i < 16 && words >> w; ++i) bytes.push_back(std::stoi(w, nullptr, 16));
    }
    return bytes;
}

// ---------------------------------------------------------------- master and unit

TEST(I2cMaster, BusClockIs100kHzAndAByteTakesNineClocks) {
    // The period is in nanoseconds: 10000 gives exactly 100000 Hz, the highest rate accepted, and
    // anything from about 10101 up is too slow. With a period of 10000 the address byte has to be
    // acknowledged 90 us after the start, and less than 2 us later than that.
    FRESH_PROCESS({
        sim::Board b;
        int result = -1;
        test::runAsFirmware(b, [&] {
            i2cUp();
            result = i2cmasterProbe(kEe);
        });
        EXPECT_EQ(result, 0);
        const sim::Time period = b.i2c0().sclPeriod();
        EXPECT_LE(1000000000.0 / period, 100000.0);
        EXPECT_GT(1000000000.0 / period, 99000.0);
        const auto& log = b.i2cBus().log();
        ASSERT_EQ(wire(log), "S A0+ P");
        // From the start to the address byte's acknowledge: nine clocks,
        // plus the few register accesses the driver takes in between.
        EXPECT_GE(log[1].time - log[0].time, 9 * period);
        EXPECT_LT(log[1].time - log[0].time, 9 * period + 2 * sim::kUs);
    });
}

// What can go wrong on the bus, each giving its error within a bounded
// time, never a hang, and leaving the bus usable once the fault is gone.
TEST(I2cMaster, FailuresGiveAnErrorInBoundedTime) {
    struct Case {
        const char* what;
        std::function<void(sim::Board&)> fault, heal;
        std::function<int()> op;
        int result;
        std::string wire;
        sim::Time bound;
    };
    auto send3 = [] {
        for (unsigned char v : {0x00, 0x10, 0x55}) i2cmasterPut(kEe, v);
        return i2cmasterSend(kEe, 1);
    };
    const std::vector<Case> cases = {
        {"device absent", [](sim::Board& b) { b.eeprom().setAbsent(true); },
         [](sim::Board& b) { b.eeprom().setAbsent(false); }, [] { return i2cmasterProbe(kEe); },
         I2CMASTER_ERR_NAK_ADDR, "S A0- P", 150 * sim::kUs},
        {"NAK on data", [](sim::Board& b) { b.eeprom().setNakData(true); },
         [](sim::Board& b) { b.eeprom().setNakData(false); }, send3, I2CMASTER_ERR_NAK_DATA,
         "S A0+ 00- P", 250 * sim::kUs},
        {"a random read whose address phase fails reads nothing",
         [](sim::Board& b) { b.eeprom().setNakData(true); },
         [](sim::Board& b) { b.eeprom().setNakData(false); },
         [] {
             i2cmasterPut(kEe, 0x12);
             i2cmasterPut(kEe, 0x34);
             i2cmasterSend(kEe, 0);
             const int r = i2cmasterReceive(kEe, 4, 1);
             unsigned char a = 0, d = 0;
             EXPECT_NE(i2cmasterGet(&a, &d), 0) << "a byte handed out after a failed read";
             return r;
         },
         I2CMASTER_ERR_NAK_DATA, "S A0+ 12- P", 250 * sim::kUs},
        {"stuck bus: SDA held low, the start never completes",
         [](sim::Board& b) { b.i2cBus().holdSdaLow(true); },
         [](sim::Board& b) { b.i2cBus().holdSdaLow(false); }, [] { return i2cmasterProbe(kEe); },
         I2CMASTER_ERR_TIMEOUT, "", 250 * sim::kUs},
        // The unit has let go already: no stop of ours, and the next start
        // waits for the other master's.
        {"arbitration lost in the address byte", [](sim::Board& b) { b.i2cBus().loseArbitration(); },
         [](sim::Board&) {}, [] { return i2cmasterProbe(kEe); }, I2CMASTER_ERR_BUS, "S L", 150 * sim::kUs},
        {"arbitration lost in a data byte", [](sim::Board& b) { b.i2cBus().loseArbitration(2); },
         [](sim::Board&) {}, send3, I2CMASTER_ERR_BUS, "S A0+ 00+ L", 350 * sim::kUs},
        {"SDA stuck low mid-transfer: the stop never completes",
         [](sim::Board& b) {
             b.clock().scheduleIn(50 * sim::kUs, [&b] { b.i2cBus().holdSdaLow(true); });
         },
         [](sim::Board& b) { b.i2cBus().holdSdaLow(false); }, [] { return i2cmasterProbe(kEe); },
         I2CMASTER_ERR_TIMEOUT, "S A0+ X", 2 * sim::kMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board b;
            int result = 0, after = -1;
            sim::Time took = 0;
            std::string seen;
            test::runAsFirmware(b, [&] {
                i2cUp();
                c.fault(b);
                const sim::Time t0 = b.clock().now();
                result = c.op();
                took = b.clock().now() - t0;
                seen = wire(b.i2cBus().log());
                c.heal(b);
                after = i2cmasterProbe(kEe);
            });
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(seen, c.wire);
            EXPECT_LT(took, c.bound);
            EXPECT_EQ(after, 0) << "the bus stayed unusable after the fault went";
        });
    }
}

// The offset 0x1234 is sent high byte first and with no stop, and the receive then takes over the
// bus with a repeated start. The three bytes in the EEPROM differ, so a lost, doubled or swapped
// byte would show in the result as well as on the wires.
TEST(I2cMaster, RandomReadContinuesWithARepeatedStart) {
    FRESH_PROCESS({
        sim::Board b;
        b.eeprom().bytes()[0x1234] = 0x11;
        b.eeprom().bytes()[0x1235] = 0x22;
        b.eeprom().bytes()[0x1236] = 0x33;
        std::vector<int> got;
        int extra = 0;
        unsigned char from = 0;
        test::runAsFirmware(b, [&] {
            i2cUp();
            i2cmasterPut(kEe, 0x12);
            i2cmasterPut(kEe, 0x34);
            EXPECT_EQ(i2cmasterSend(kEe, 0), 0);
            EXPECT_EQ(i2cmasterReceive(kEe, 3, 1), 0);
            unsigned char d = 0;
            // The first byte is fetched with i2cmasterGet, which also reports the address it came
            // from. That is kEe (0xA0) as passed to the receive, not the A1 seen on the wire.
            EXPECT_EQ(i2cmasterGet(&from, &d), 0);
            got.push_back(d);
            for (int i = 0; i < 2; ++i) {
                i2cmasterGetData(&d);
                got.push_back(d);
            }
            // Three bytes were read and three have been taken out, so a fourth request has to be
            // refused.
            extra = i2cmasterGet(&from, &d);
        });
        EXPECT_EQ(wire(b.i2cBus().log()), "S A0+ 12+ 34+ Sr A1+ 11+ 22+ 33- P");
        EXPECT_EQ(got, (std::vector<int>{0x11, 0x22, 0x33}));
        EXPECT_EQ(from, kEe);
        EXPECT_NE(extra, 0) << "more bytes handed out than were read";
    });
}

// Two offset bytes and a 64-byte page go in one transfer; a byte more, or
// bytes for two addresses, must not go out cut or mixed.
TEST(I2cMaster, QueueTakes66BytesAndRefusesAnOverflowWhole) {
    // The field otherAddress makes the second queued byte name the EEPROM while the others name
    // the switch. The count in written covers only data bytes of the first send, not its address
    // byte, so a full transfer gives 66.
    struct Case {
        const char* what;
        int bytes;
        bool otherAddress;
        int result;
        std::size_t written;
    };
    const std::vector<Case> cases = {
        {"66 bytes go in one transfer", 66, false, 0, 66},
        {"67 bytes: nothing sent", 67, false, I2CMASTER_ERR_ARG, 0},
        {"bytes for two addresses: nothing sent", 4, true, I2CMASTER_ERR_ARG, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board b;
            int result = 1, next = 1;
            std::size_t afterFirst = 0;
            test::runAsFirmware(b, [&] {
                i2cUp();
                // The bytes go to the switch, which has no write cycle, so the send below can
                // follow at once. After a write the EEPROM would refuse its address for a while,
                // and the second result would say nothing about the queue.
                for (int i = 0; i < c.bytes; ++i)
                    i2cmasterPut(c.otherAddress && i == 1 ? kEe : kSwitch,
                                 static_cast<unsigned char>(i));
                // The results of the puts are not looked at; an overflow or a mix of addresses has
                // to come out here. A refused send gives I2CMASTER_ERR_ARG and leaves no Write
                // event in the log.
                result = i2cmasterSend(kSwitch, 1);
                // Marks where the first send's events end. Everything before it is counted for the
                // case, and everything from it on must be exactly the second send.
                afterFirst = b.i2cBus().log().size();
                // The queue starts empty again: a byte write goes out as it should.
                for (unsigned char v : {0x00, 0x05, 0x77}) i2cmasterPut(kSwitch, v);
                // This must succeed in each case. After 67 bytes or mixed addresses, anything
                // still queued would make this send fail or go out in front of 00 05 77.
                next = i2cmasterSend(kSwitch, 1);
            });
            const auto& log = b.i2cBus().log();
            std::size_t written = 0;
            for (std::size_t i = 0; i < afterFirst; ++i) written += log[i].kind == I2cEvent::Write;
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(written, c.written);
            EXPECT_EQ(next, 0);
            EXPECT_EQ(wire(log, afterFirst), "S E0+ 00+ 05+ 77+ P");
        });
    }
}

// Drives the unit's registers directly instead of through the master. The interrupt source is
// sampled three times: right after the start is requested, when the start is done, and after the
// unit is switched off.
TEST(I2cUnit, SiRaisesVicSource9WhileTheUnitIsEnabled) {
    FRESH_PROCESS({
        sim::Board b;
        std::vector<bool> seen;
        test::runAsFirmware(b, [&] {
            i2cUp();
            mmio::write32(lpc::I2CONSET, 0x20);  // STA
            // The start has only been requested and still needs bus time, so SI is not set yet and
            // the source must read false.
            seen.push_back(b.vic().source(lpc::VIC_I2C0));
            // Waits for SI, bit 0x08 of I2CONSET, which is set once the start is on the bus. The
            // status register then reads 0x08, the code for a start sent.
            while (!(mmio::read32(lpc::I2CONSET) & 0x08)) {
            }
            seen.push_back(b.vic().source(lpc::VIC_I2C0));
            EXPECT_EQ(mmio::read32(lpc::I2STAT), 0x08u);
            // SI itself is not cleared by this write, only the enable bit is. The source still has
            // to drop, and the status goes back to 0xF8, the code for nothing to report.
            mmio::write32(lpc::I2CONCLR, 0x40);  // I2EN off resets the unit
            seen.push_back(b.vic().source(lpc::VIC_I2C0));
            EXPECT_EQ(mmio::read32(lpc::I2STAT), 0xF8u);
        });
        EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
    });
}

// Another master wins the address byte: SI with 0x38, the unit no longer
// master (clearing SI sends nothing, no stop of ours), the EEPROM never
// selected; a start asked for then waits for the other master's stop, one
// SCL period after the lost byte.
TEST(I2cUnit, ArbitrationLostGives0x38AndAStartWaitsForTheBusToBeFree) {
    FRESH_PROCESS({
        sim::Board b;
        sim::Time lostAt = 0, startedAt = 0;
        test::runAsFirmware(b, [&] {
            i2cUp();
            const auto waitSi = [] {
                while (!(mmio::read32(lpc::I2CONSET) & 0x08)) {
                }
                return mmio::read32(lpc::I2STAT);
            };
            b.i2cBus().loseArbitration();
            mmio::write32(lpc::I2CONSET, 0x20);  // STA
            EXPECT_EQ(waitSi(), 0x08u);
            mmio::write32(lpc::I2CONCLR, 0x20);
            mmio::write32(lpc::I2DAT, kEe);
            mmio::write32(lpc::I2CONCLR, 0x08);
            EXPECT_EQ(waitSi(), 0x38u);
            lostAt = b.clock().now();
            mmio::write32(lpc::I2CONSET, 0x20);  // STA, SI cleared: a start once the bus is free
            mmio::write32(lpc::I2CONCLR, 0x08);
            EXPECT_EQ(waitSi(), 0x08u);
            startedAt = b.clock().now();
            mmio::write32(lpc::I2CONCLR, 0x20);
            mmio::write32(lpc::I2DAT, kEe);
            mmio::write32(lpc::I2CONCLR, 0x08);
            EXPECT_EQ(waitSi(), 0x18u) << "this time the byte is ours";
            mmio::write32(lpc::I2CONSET, 0x10);
            mmio::write32(lpc::I2CONCLR, 0x08);
            while (mmio::read32(lpc::I2CONSET) & 0x10) {
            }
        });
        EXPECT_EQ(wire(b.i2cBus().log()), "S L S A0+ P");
        const sim::Time period = b.i2c0().sclPeriod();
        EXPECT_GE(startedAt - lostAt, 2 * period) << "the other master's stop, then our start";
        EXPECT_LT(startedAt - lostAt, 3 * period);
    });
}

// ---------------------------------------------------------------- 24LC256 model

TEST(Eeprom24lc256Model, PageWriteWrapsInsideThePageAndReadsWrapAtTheEnd) {
    FRESH_PROCESS({
        sim::Board b;
        std::uint8_t* mem = b.eeprom().bytes();
        mem[0x7FFF] = 0xAB;
        mem[0x0000] = 0xCD;
        std::vector<int> wrapRead;
        test::runAsFirmware(b, [&] {
            i2cUp();
            unsigned char d = 0;
            i2cmasterPut(kEe, 0x7F);
            i2cmasterPut(kEe, 0xFF);
            // The offset 0x7FFF is set without a stop, so this starts no write cycle. That is why
            // the test can expect exactly one cycle at its end, the one of the page write.
            i2cmasterSend(kEe, 0);
            // Two bytes from the last offset: the first is 0xAB from 0x7FFF, and the second must
            // be 0xCD from 0x0000.
            i2cmasterReceive(kEe, 2, 1);
            while (i2cmasterGetData(&d) == 0) wrapRead.push_back(d);
            // Four bytes from 0x013E: two fit, two wrap to the page's start.
            for (unsigned char v : {0x01, 0x3E, 1, 2, 3, 4}) i2cmasterPut(kEe, v);
            // 0x013E is byte 62 of the 64-byte page at 0x0100, so 1 and 2 land in bytes 62 and 63
            // and 3 and 4 in bytes 0 and 1. Offset 0x0140, the first byte of the next page, has to
            // stay erased.
            EXPECT_EQ(i2cmasterSend(kEe, 1), 0);
        });
        EXPECT_EQ(wrapRead, (std::vector<int>{0xAB, 0xCD}));
        EXPECT_EQ(mem[0x13E], 1);
        EXPECT_EQ(mem[0x13F], 2);
        EXPECT_EQ(mem[0x100], 3);
        EXPECT_EQ(mem[0x101], 4);
        EXPECT_EQ(mem[0x140], 0xFF);
        EXPECT_EQ(b.eeprom().writeCycles(), 1u);
    });
}

// Measures the write cycle from outside, by probing until the device answers. With a clock of 10
// us a probe takes about 110 us, so a probe refused just before the cycle ends and the answered
// one after it take about 220 us, inside the 250 us allowed.
TEST(Eeprom24lc256Model, IgnoresItsAddressForTheWriteCycleAfterTheStop) {
    FRESH_PROCESS({
        sim::Board b;
        sim::Time stopAt = 0, answeredAt = 0;
        int refused = 0;
        test::runAsFirmware(b, [&] {
            i2cUp();
            for (unsigned char v : {0x00, 0x00, 0x42}) i2cmasterPut(kEe, v);
            i2cmasterSend(kEe, 1);
            // The last event in the log is the stop of the write just sent, the moment from which
            // the write cycle runs.
            stopAt = b.i2cBus().log().back().time;
            while (i2cmasterProbe(kEe) != 0) ++refused;
            // This is the stop of the answered probe, so the measured time includes that whole
            // probe.
            answeredAt = b.i2cBus().log().back().time;
        });
        EXPECT_GT(refused, 0);
        EXPECT_GE(answeredAt - stopAt, sim::Eeprom24lc256::kWriteCycleTime);
        // ... and answers the first probe after it (a probe takes 11 clocks).
        EXPECT_LT(answeredAt - stopAt, sim::Eeprom24lc256::kWriteCycleTime + 250 * sim::kUs);
    });
}

// A write that never reached its stop (repeated start, or the master gave
// up) writes nothing.
TEST(Eeprom24lc256Model, NoStopNoWrite) {
    FRESH_PROCESS({
        sim::Board b;
        test::runAsFirmware(b, [&] {
            // The queue holds offset 0x0010 and the data byte 0x99. They are sent without a stop,
            // and the receive goes on with a repeated start; the stop that ends the read must not
            // store the byte after all.
            i2cUp();
            for (unsigned char v : {0x00, 0x10, 0x99}) i2cmasterPut(kEe, v);
            i2cmasterSend(kEe, 0);
            i2cmasterReceive(kEe, 1, 1);
        });
        EXPECT_EQ(b.eeprom().bytes()[0x10], 0xFF);
        EXPECT_EQ(b.eeprom().writeCycles(), 0u);
    });
}

// ---------------------------------------------------------------- bus switch

TEST(I2cBusSwitch, BranchDevicesAnswerOnlyWhileTheirBranchIsConnected) {
    FRESH_PROCESS({
        sim::Board b;
        b.branchDevice(2).reg(0) = 0x5A;
        std::vector<int> probes;
        int fromBranch = -1, control = -1;
        test::runAsFirmware(b, [&] {
            i2cUp();
            // The switch's address is given once here; the calls that set and disable the bus take
            // none.
            i2cswitchInit(kSwitch);
            // No branch is connected yet, so this address has to go unanswered. The same probe is
            // repeated after connecting branch 2 and after disabling the switch, and only the
            // middle one may succeed.
            probes.push_back(i2cmasterProbe(kBranchDev));
            EXPECT_EQ(i2cswitchSetBus(2), 0);
            probes.push_back(i2cmasterProbe(kBranchDev));
            unsigned char d = 0;
            // Selects register 0 of the branch device, which holds 0x5A, and then reads it with a
            // repeated start, as with the EEPROM but with a single offset byte.
            i2cmasterPut(kBranchDev, 0);
            i2cmasterSend(kBranchDev, 0);
            i2cmasterReceive(kBranchDev, 1, 1);
            if (i2cmasterGetData(&d) == 0) fromBranch = d;
            // Nothing is queued before this read, since the switch has no register number to send.
            // It returns one byte with a bit for each branch: 1 << 2 is 0x04.
            i2cmasterReceive(kSwitch, 1, 1);  // the switch reads back its setting
            if (i2cmasterGetData(&d) == 0) control = d;
            EXPECT_EQ(i2cswitchDisable(), 0);
            probes.push_back(i2cmasterProbe(kBranchDev));
        });
        EXPECT_EQ(probes, (std::vector<int>{I2CMASTER_ERR_NAK_ADDR, 0, I2CMASTER_ERR_NAK_ADDR}));
        EXPECT_EQ(fromBranch, 0x5A);
        EXPECT_EQ(control, 0x04);
    });
}

// The control byte has the bit of the chosen bus set, so bus 2 sends 0x04, bus 3 sends 0x08 and
// bus 0 sends 0x01. Only a lower-case d at the start disables the switch; a capital D selects bus
// 0. An extra argument is ignored, and a missing or out-of-range bus prints and sends nothing.
TEST(I2cSwitch, I2cbusCommand) {
    struct Case {
        const char* line;
        std::string out;
        std::vector<std::uint8_t> sent;  // control bytes the switch received
    };
    const std::vector<Case> cases = {
        {"i2cbus 2", "i2cbus: bus set to [2]\n", {0x04}},
        {"i2cbus 3 1", "i2cbus: bus set to [3]\n", {0x08}},
        {"i2cbus D", "i2cbus: bus set to [0]\n", {0x01}},
        {"i2cbus d", "i2cbus: bus switch disabled\n", {0x00}},
        {"i2cbus disable", "i2cbus: bus switch disabled\n", {0x00}},
        {"i2cbus 4", "", {}},
        {"i2cbus -1", "", {}},
        {"i2cbus", "", {}},
    };
    // The received control bytes are compared from power-up on, so these cases also require that
    // start-up writes nothing to the switch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FRESH_PROCESS({
            test::BootedBoard b;
            EXPECT_EQ(b.command(c.line), c.out);
            EXPECT_EQ(b->i2cSwitch().controlWrites(), c.sent);
            if (!c.sent.empty()) {
                // The last byte sent must also be the setting in force. The check is skipped when
                // nothing was sent, because back() needs a nonempty vector.
                EXPECT_EQ(b->i2cSwitch().control(), c.sent.back());
            }
        });
    }
}

// The switch is taken away after start-up, so the commands are there and fail only on the bus.
// Both setting a bus and disabling the switch must report it.
TEST(I2cSwitch, ASwitchThatDoesNotAnswerPrintsTheErrorLines) {
    FRESH_PROCESS({
        test::BootedBoard b;
        b->i2cSwitch().setAbsent(true);
        EXPECT_EQ(b.command("i2cbus 1"), "i2cbus: error setting bus to [1]\n");
        EXPECT_EQ(b.command("i2cbus d"), "i2cbus: error disabling bus switch\n");
    });
}

// ---------------------------------------------------------------- EEPROM commands

// Every offset goes on the bus high byte first; page numbers wrap at 512,
// and a length is kept in 8 bits before it is cut to 64.
TEST(Ee24lc256, OffsetsAndLengthsOnTheBus) {
    struct Case {
        const char* line;
        std::string wire;
    };
    // The arguments of eeread are hexadecimal, those of readpage decimal. Page 511 starts at 511 *
    // 64 = 32704, or 0x7FC0, page 512 comes round to 0, and page 3 starts at 0x00C0. A length of
    // 300 becomes 300 - 256 = 44, 100 is cut to 64, and 0 reads the full 64. The offset 0x8000 is
    // sent as it is, not reduced to the EEPROM's size.
    const std::vector<Case> cases = {
        {"eeread 7fff", "S A0+ 7F+ FF+ Sr A1+" + erasedReads(1) + " P"},
        {"eeread 8000", "S A0+ 80+ 00+ Sr A1+" + erasedReads(1) + " P"},
        {"readpage 511", "S A0+ 7F+ C0+ Sr A1+" + erasedReads(64) + " P"},
        {"readpage 512", "S A0+ 00+ 00+ Sr A1+" + erasedReads(64) + " P"},
        {"readpage 3 0", "S A0+ 00+ C0+ Sr A1+" + erasedReads(64) + " P"},
        {"readpage 3 100", "S A0+ 00+ C0+ Sr A1+" + erasedReads(64) + " P"},
        {"readpage 3 300", "S A0+ 00+ C0+ Sr A1+" + erasedReads(44) + " P"},
        {"readpage 3 7", "S A0+ 00+ C0+ Sr A1+" + erasedReads(7) + " P"},
    };
    // The log already holds the traffic of start-up, so each case compares only the events after
    // its mark.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FRESH_PROCESS({
            test::BootedBoard b;
            const std::size_t mark = b->i2cBus().log().size();
            b.command(c.line);
            EXPECT_EQ(wire(b->i2cBus().log(), mark), c.wire);
        });
    }
}

// The command always prints 64 bytes, even when fewer were read, so the buffer's earlier contents
// are part of the output. The zeropage between the two reads matters: without it bytes 4 to 43 of
// the second dump would still be 0x84 to 0xAB from the first.
TEST(Ee24lc256, ReadpageDumpsTheWholeBufferWhateverTheLength) {
    FRESH_PROCESS({
        test::BootedBoard b;
        std::uint8_t* mem = b->eeprom().bytes();
        for (int i = 0; i < 64; ++i) mem[0xC0 + i] = static_cast<std::uint8_t>(0x80 + i);
        // 300 kept in 8 bits is 44: those bytes come from page 3, the rest
        // of the dump is what the buffer held (zero at start).
        std::vector<int> expected(64, 0);
        for (int i = 0; i < 44; ++i) expected[i] = 0x80 + i;
        EXPECT_EQ(dumpedBytes(b.command("readpage 3 300")), expected);

        mem[0] = 'a';
        mem[1] = 'b';
        mem[2] = 'c';
        mem[3] = 'd';
        b.command("zeropage");
        std::vector<int> four(64, 0);
        four[0] = 'a';
        four[1] = 'b';
        four[2] = 'c';
        four[3] = 'd';
        EXPECT_EQ(dumpedBytes(b.command("readpage 0 4")), four);
    });
}

// The pattern goes to the page, and the acknowledge polling really waits
// through the EEPROM's write cycle before the written line.
TEST(Ee24lc256, WritepageWritesThePatternAndPollsThroughTheWriteCycle) {
    // The offset is where the data must land, worked out from the wrapped page: 513 - 512 = 1, so
    // 0x40, although the message repeats the 513 as typed. The pattern counts up from 1, so 5
    // bytes are 1, 2, 3, 4, 5.
    struct Case {
        const char* line;
        int length;
        unsigned offset;
        const char* written;
    };
    const std::vector<Case> cases = {
        {"writepage 2 5", 5, 0x80, "writepage: [5] bytes written to page[2]\n"},
        {"writepage 2", 64, 0x80, "writepage: [64] bytes written to page[2]\n"},
        {"writepage 513 300", 44, 0x40, "writepage: [44] bytes written to page[513]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FRESH_PROCESS({
            test::BootedBoard b;
            const std::size_t mark = b->i2cBus().log().size();
            const std::string out = b.command(c.line);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(out, m, std::regex("AckPoll cnt (\\d+)\r\n(.*\n)")))
                << out;
            EXPECT_EQ(m[2].str(), c.written);
            const int count = std::stoi(m[1].str());
            EXPECT_GT(count, 0) << "the polling did not wait for the write cycle";

            const std::uint8_t* mem = b->eeprom().bytes();
            for (int i = 0; i < c.length; ++i) EXPECT_EQ(mem[c.offset + i], i + 1) << i;
            if (c.length < 64) {
                // The byte after a short write lies in the same page and must still be erased, so
                // the length really was cut. A full page has no such byte, and the check is left
                // out.
                EXPECT_EQ(mem[c.offset + c.length], 0xFF);
            }

            // On the wires: the write, then `count` refused probes, then one answered.
            const auto& log = b->i2cBus().log();
            std::size_t i = mark;
            while (log[i].kind != I2cEvent::Stop) ++i;
            const sim::Time stopAt = log[i].time;
            int refused = 0;
            for (; i < log.size(); ++i)
                if (log[i].kind == I2cEvent::Address) {
                    // The first acknowledged address after the write's stop ends the search, and i
                    // stays on that event. The time check below uses it, and a log without such an
                    // event fails the assertion on i.
                    if (log[i].ack) break;
                    // The number printed after "AckPoll cnt" must equal this count, so it covers
                    // the refused probes only and not the one that was answered.
                    ++refused;
                }
            ASSERT_LT(i, log.size());
            EXPECT_EQ(refused, count);
            EXPECT_GE(log[i].time - stopAt, sim::Eeprom24lc256::kWriteCycleTime);
        });
    }
}

// A byte write waits, as the page write does, until the EEPROM answers
// again after its write cycle: a second write typed ahead (or sent by a
// script) is then not refused by an EEPROM still busy, and a write that
// failed says so.
TEST(Ee24lc256, EewriteWaitsForTheWriteCycleAndReportsAFailure) {
    // Both lines are typed in one go, so the second is waiting while the first still runs. The
    // expected text here includes the echo and the prompts, which command() leaves out. On the
    // wires each write must be followed by at least one refused probe and then one answered,
    // before the next write starts.
    FRESH_PROCESS({
        test::BootedBoard b;
        const std::size_t mark = b->i2cBus().log().size();
        EXPECT_EQ(b.type("eewrite 1234 5a\reewrite 1235 a5\r"),
                  "eewrite 1234 5a\r\neewrite: writing [5a] to offset[1234]\n" + std::string(test::kPrompt) +
                      "eewrite 1235 a5\r\neewrite: writing [a5] to offset[1235]\n" + test::kPrompt);
        EXPECT_EQ(b->eeprom().bytes()[0x1234], 0x5A);
        EXPECT_EQ(b->eeprom().bytes()[0x1235], 0xA5);
        // The write, the probes the busy EEPROM refuses, the one it answers.
        const std::string one = "S A0\\+ 12\\+ 3[45]\\+ (5A|A5)\\+ P( S A0- P)+ S A0\\+ P";
        const std::string w = wire(b->i2cBus().log(), mark);
        EXPECT_TRUE(std::regex_match(w, std::regex(one + " " + one))) << w;

        // (A write cycle that never ends fails the same wait: the page write's case.)
        b->eeprom().setNakData(true);
        EXPECT_EQ(b.command("eewrite 11 2"),
                  "eewrite: writing [02] to offset[0011]\neewrite: write ERROR to offset[0011]\n");
    });
}

// Failures reach the operator: a refused byte read, a page that could not
// be read, a write cycle that never ends.
TEST(Ee24lc256, FailuresOnTheConsole) {
    struct Case {
        const char* what;
        std::function<void(sim::Board&)> fault;
        const char* line;
        std::string out;
    };
    auto nak = [](sim::Board& b) { b.eeprom().setNakData(true); };
    auto gone = [](sim::Board& b) { b.eeprom().setAbsent(true); };
    const std::vector<Case> cases = {
        {"NAK on the offset", nak, "eeread 10", "eeread: read ERROR from offset[0010]\n"},
        {"EEPROM gone", gone, "eeread 7fff", "eeread: read ERROR from offset[7fff]\n"},
        {"page read refused", nak, "readpage 1",
         "readpage: error reading [40] bytes from page[0001]\n"},
        {"page read, EEPROM gone", gone, "readpage 300 9",
         "readpage: error reading [09] bytes from page[012c]\n"},
        {"probe, EEPROM gone", gone, "eeprobe", "eeprobe: eeprom not found at [a0]\n"},
        {"another master wins the bus", [](sim::Board& b) { b.i2cBus().loseArbitration(1); }, "eeread 10",
         "eeread: read ERROR from offset[0010]\n"},
        {"write cycle never ends", [](sim::Board& b) { b.eeprom().setEndlessWriteCycle(true); },
         "writepage 2 5", "AckPoll cnt 10000\r\nwritepage: ERROR writing [5] bytes to page[2]\n"},
        {"page write refused", nak, "writepage 1 3",
         "AckPoll cnt 0\r\nwritepage: ERROR writing [3] bytes to page[1]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            test::BootedBoard b;
            c.fault(b.board());
            EXPECT_EQ(b.command(c.line), c.out);
        });
    }
}

// Offsets and values are hexadecimal, and a value keeps its low 8 bits, so 1ff is written as ff.
// The last read follows the write to the same offset directly and works because eewrite returns
// only after the write cycle.
TEST(Ee24lc256, CommandsThatSucceed) {
    FRESH_PROCESS({
        test::BootedBoard b;
        EXPECT_EQ(b.command("eeprobe"), "eeprobe: eeprom found at [a0]\n");
        EXPECT_EQ(b.command("eewrite 10 1ff"), "eewrite: writing [ff] to offset[0010]\n");
        EXPECT_EQ(b->eeprom().bytes()[0x10], 0xFF);
        EXPECT_EQ(b.command("eewrite 7fff 3c"), "eewrite: writing [3c] to offset[7fff]\n");
        EXPECT_EQ(b->eeprom().bytes()[0x7FFF], 0x3C);
        EXPECT_EQ(b.command("eeread 7fff"), "eeread: read [3c] from offset[7fff]\n");
    });
}

// eeread takes exactly one argument and eewrite exactly two, while readpage and writepage take one
// or two. Any other count in this list must end with no text and no traffic after the mark.
TEST(Ee24lc256, WrongArgumentCountsPrintAndSendNothing) {
    FRESH_PROCESS({
        test::BootedBoard b;
        const std::size_t mark = b->i2cBus().log().size();
        for (const char* line : {"eeread", "eeread 1 2", "eewrite 1", "eewrite 1 2 3", "readpage",
                                 "readpage 1 2 3", "writepage", "writepage 1 2 3"}) {
            SCOPED_TRACE(line);
            EXPECT_EQ(b.command(line), "");
        }
        EXPECT_EQ(wire(b->i2cBus().log(), mark), "");
    });
}

TEST(Ee24lc256, MissingBufferOrZeroLengthSendsNothing) {
    FRESH_PROCESS({
        sim::Board b;
        std::size_t mark = 0;
        test::runAsFirmware(b, [&] {
            i2cUp();
            EXPECT_EQ(ee24lc256Init(0), 0);
            // Taken after ee24lc256Init, so whatever the initialisation sends is not counted; the
            // calls below must add nothing to the log.
            mark = b.i2cBus().log().size();
            unsigned char buf[64] = {};
            EXPECT_EQ(ee24lc256ReadPage(1, 4, nullptr), -1);
            EXPECT_EQ(ee24lc256ReadPage(1, 0, buf), -1);
            EXPECT_EQ(ee24lc256WritePage(1, 4, nullptr), -1);
            EXPECT_EQ(ee24lc256WritePage(1, 0, buf), -1);
            EXPECT_EQ(ee24lc256ReadByte(1, nullptr), -1);
            unsigned int pages = 0, size = 0;
            // With one of its two pointers null the call must fail before it writes anything, so
            // pages stays 0. With both given it reports 512 pages of 64 bytes, 32768 bytes in all.
            EXPECT_EQ(ee24lc256GetDeviceInfo(&pages, nullptr), -1);
            EXPECT_EQ(pages, 0u);
            EXPECT_EQ(ee24lc256GetDeviceInfo(&pages, &size), 0);
            EXPECT_EQ(pages, 512u);
            EXPECT_EQ(size, 64u);
        });
        EXPECT_EQ(wire(b.i2cBus().log(), mark), "");
    });
}

// Without an EEPROM (or with the bus stuck at start-up) only "eeprobe" of
// the EEPROM commands exists, and start-up still ends.
TEST(Ee24lc256, NoEepromAtStartLeavesOnlyEeprobe) {
    // The function beforeBoot changes the board before the firmware starts, which is needed here
    // because the commands are registered during start-up. It is empty where the options alone
    // describe the case.
    struct Case {
        const char* what;
        sim::BoardOptions options;
        std::function<void(sim::Board&)> beforeBoot;
    };
    sim::BoardOptions none;
    none.eepromFitted = false;
    const std::vector<Case> cases = {
        {"not fitted", none, {}},
        {"bus stuck", {}, [](sim::Board& b) { b.i2cBus().holdSdaLow(true); }},
    };
    // The limit of 500 ms is simulated time. On the stuck bus each access has to run into its
    // timeout, and start-up must still finish within it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            test::BootedBoard b(c.options, c.beforeBoot);
            EXPECT_LT(b->clock().now(), 500 * sim::kMs);
            const std::string help = b.command("help");
            EXPECT_NE(help.find("eeprobe    eeprobe - look for eeprom\r\n"), std::string::npos);
            for (const char* gone : {"eeread", "eewrite", "readpage", "writepage", "zeropage"}) {
                // Each command must be missing from the help and also be unknown when typed. It is
                // given two arguments, a count that eewrite, readpage and writepage would accept.
                EXPECT_EQ(help.find(gone), std::string::npos) << gone;
                EXPECT_EQ(b.command(std::string(gone) + " 1 2"),
                          std::string(gone) + ": unknown command\r\n");
            }
            EXPECT_NE(help.find("i2cbus"), std::string::npos);
            EXPECT_EQ(b.command("eeprobe"), "eeprobe: eeprom not found at [a0]\n");
        });
    }
}

// Only address bytes equal to kEe are counted, so traffic to other devices does not disturb the
// number. Each comparison adds 0 or 1.
TEST(Ee24lc256, StartUpProbesAHundredTimesWithoutAnEeprom) {
    FRESH_PROCESS({
        sim::BoardOptions none;
        none.eepromFitted = false;
        test::BootedBoard b(none);
        int probes = 0;
        for (const auto& e : b->i2cBus().log())
            probes += e.kind == I2cEvent::Address && e.byte == kEe;
        EXPECT_EQ(probes, 100);
    });
}

// ---------------------------------------------------------------- packet interface

TEST(I2cPacket, InterfaceDoesNoWork) {
    FRESH_PROCESS({
        sim::Board b;
        char payload[4] = {};
        i2cPacket_t packet{sentOK, 0x10, 2, 4, payload};
        pi2cPacket_t p = &packet;
        test::runAsFirmware(b, [&] {
            // The master is up, so a packet call that did use the bus would leave events in the
            // log, which has to stay empty. Initialising twice must succeed, the four transfer
            // calls must fail, and neither the pointer nor the packet's status may change.
            i2cUp();
            EXPECT_EQ(i2cpacketInit(), 0);
            EXPECT_EQ(i2cpacketInit(), 0);
            EXPECT_NE(i2cpacketGet(&p, 8), 0);
            EXPECT_NE(i2cpacketReceive(&p, 0xA0), 0);
            EXPECT_NE(i2cpacketSend(&packet), 0);
            EXPECT_NE(i2cpacketPut(&packet), 0);
        });
        EXPECT_EQ(p, &packet);
        EXPECT_EQ(packet.status, sentOK);
        EXPECT_EQ(wire(b.i2cBus().log()), "");
    });
}

// ---------------------------------------------------------------- velmor-sim

struct SimRun {
    int status;
    std::string out;
};

// Runs the simulator as a separate program through the shell, with the input from one file and its
// standard output in another. Both files are overwritten by each run in the same directory. The
// arguments are pasted into the command line unquoted, so they must not contain spaces within one
// argument.
SimRun runSim(const std::string& dir, const std::string& input, const std::string& args) {
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the simulator opens it.
        std::ofstream(dir + "/in", std::ios::binary) << input;
    }
    const std::string cmd =
        test::simCommand() + " " + args + " <" + dir + "/in >" + dir + "/out";
    // If the shell cannot find the program it ends with status 127, which the callers' check for 0
    // catches.
    const int status = std::system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(dir + "/out", std::ios::binary).rdbuf();
    return {WEXITSTATUS(status), ss.str()};
}

// Gives each test its own directory for the input, the output and the EEPROM file, so that tests
// running side by side do not share a file.
class VelmorSimEeprom : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp replaces the X characters in
        // place.
        char tmpl[] = "/tmp/velmor-i2c-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string dir_;
};

// The EEPROM's contents survive a restart of the board with the same file.
TEST_F(VelmorSimEeprom, ContentsSurviveARestart) {
    // Both runs get the same file in the test's directory, and it is the only thing carried from
    // the first to the second.
    const std::string file = "--eeprom " + dir_ + "/ee.bin";
    SimRun first = runSim(dir_, "writepage 5 10\r", file);
    ASSERT_EQ(first.status, 0);
    EXPECT_NE(first.out.find("writepage: [10] bytes written to page[5]\n"), std::string::npos)
        << first.out;

    SimRun second = runSim(dir_, "readpage 5 12\r", file);
    ASSERT_EQ(second.status, 0);
    // The second run is a new process, so its page buffer starts as zeros. Of the 12 bytes read,
    // 10 are the pattern 1 to 10 and two are erased (0xFF); the remaining 52 were not read and
    // stay 0.
    std::vector<int> expected(64, 0);
    for (int i = 0; i < 10; ++i) expected[i] = i + 1;
    expected[10] = expected[11] = 0xFF;  // erased bytes after the ten written
    const std::string echo = "readpage 5 12\r\n";
    const std::size_t at = second.out.find(echo);
    ASSERT_NE(at, std::string::npos);
    // The dump is what lies between the echo of the command and the last prompt. Searching from
    // the end skips the prompt printed before the command.
    const std::size_t end = second.out.rfind(test::kPrompt);
    EXPECT_EQ(dumpedBytes(second.out.substr(at + echo.size(), end - at - echo.size())), expected);

    // Without the file the board starts with an erased EEPROM.
    SimRun fresh = runSim(dir_, "eeread 140\r", "");
    // 0x140 is 320, the start of page 5 (5 * 64), which held a 1 in the runs with the file.
    EXPECT_NE(fresh.out.find("eeread: read [ff] from offset[0140]\n"), std::string::npos);
}

TEST_F(VelmorSimEeprom, NoEepromOptionLeavesOnlyEeprobe) {
    SimRun r = runSim(dir_, "help\reeprobe\r", "--no-eeprom");
    ASSERT_EQ(r.status, 0);
    // The command itself still works without an EEPROM and reports that nothing answered. The
    // names in the checks below have their padding to 11 columns, so they match the entries of the
    // help list and not a name inside other text.
    EXPECT_NE(r.out.find("eeprobe: eeprom not found at [a0]\n"), std::string::npos);
    EXPECT_NE(r.out.find("eeprobe    "), std::string::npos);
    EXPECT_EQ(r.out.find("readpage   "), std::string::npos);
    EXPECT_EQ(r.out.find("eeread     "), std::string::npos);
}

}  // namespace
