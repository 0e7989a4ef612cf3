// The switch chip's CPU port and its switching, through the real switch bus
// (the firmware's bus layer driving the GPIO pins): frames for the
// controller as header and 8-byte blocks, the transmit FIFO and its
// readiness bit, the close that hands a frame to the switch, where frames
// go (learning, flooding, the CPU MAC, link, trunks, mirrors), and the
// frame faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "sim/board.h"
#include "sim/cpuport.h"
#include "sim/monitor.h"
#include "switch/zl_bus.h"
#include "test_cpuport_helpers.h"

namespace {

using namespace cpuport_test;

// The ports each entering frame left by, in order of entry.
std::vector<Ports> egressOfEach(const Zl50409& zl) {
    // The log is a flat list in which a record marked entering opens a new group and the records
    // after it, up to the next entering one, are that frame's exits. A frame that leaves nowhere
    // still gets its own empty list, so callers can tell a dropped frame from one that was not
    // logged.
    std::vector<Ports> out;
    for (const auto& r : zl.frameLog()) {
        // Exits logged before the first entering record have no frame to belong to and are
        // skipped. That also keeps out.back() from being called on an empty vector.
        if (r.entering) out.push_back({});
        else if (!out.empty()) out.back().push_back(r.port);
    }
    return out;
}

// ------------------------------------------------------------------ receive

TEST(CpuPort, FramesForTheControllerComeAsHeaderAndMarkedBlocks) {
    // One injected size and what the controller should read for it. The data count is ownSize
    // rounded up to a multiple of 8: a 42-byte frame is first padded to 60 and then read as 64
    // bytes, while a 65-byte one needs no cable padding and is read as 72.
    struct Case {
        std::size_t size;     // as injected
        std::size_t data;     // bytes after the header
        std::size_t ownSize;  // bytes 4-5: after the cable's padding to 60
    };
    // The sizes sit on both sides of the two roundings. 60 and 61 share 64 data bytes but report
    // different own sizes, 65 is past the 64-byte step, and 1496 is already a multiple of 8, so
    // nothing is added. For 1514 the header carries 1520 as F0 05 and 1514 as EA 05, low byte
    // first.
    const Case cases[] = {{42, 64, 60}, {60, 64, 60}, {61, 64, 61}, {65, 72, 65}, {100, 104, 100},
                          {1496, 1496, 1496}, {1502, 1504, 1502}, {1514, 1520, 1514}};
    for (const auto& c : cases) {
        SCOPED_TRACE("frame of " + std::to_string(c.size));
        // Each size gets its own board, so the queue starts empty and the first interrupt check
        // can expect bit 0 clear. The body has commas outside parentheses, in the header
        // initialiser, and braces do not shield those from the preprocessor, so the macro must
        // accept a variable number of arguments.
        FRESH_PROCESS({
            sim::Board board;
            setUp(board, {3});
            Zl50409& zl = board.zl();
            EXPECT_EQ(zl.interruptRegister() & 0x01, 0);
            const Bytes f = frame(kBroadcast, kHostA, c.size);
            ASSERT_TRUE(zl.injectFrame(3, f));
            EXPECT_EQ(zl.interruptRegister() & 0x01, 0x01) << "a frame waits";

            const Received r = readFrame();
            const Bytes header = {static_cast<std::uint8_t>(c.data & 0xFF), static_cast<std::uint8_t>(c.data >> 8),
                                  3, 0, static_cast<std::uint8_t>(c.ownSize & 0xFF),
                                  static_cast<std::uint8_t>(c.ownSize >> 8), 0, 0};
            EXPECT_EQ(r.header, header);
            EXPECT_EQ(r.data, padded(f, c.data));
            // Data ready before every block, the last (only) one marked.
            ASSERT_EQ(r.status.size(), c.data / 8);
            for (std::size_t b = 0; b < r.status.size(); ++b) {
                // There is one status value per 8-byte block. A 100-byte frame gives 104 / 8 = 13
                // of them, all with the ready bit, and only index 12 may carry the last mark.
                EXPECT_TRUE(r.status[b] & CpuPort::kStatusRxReady) << b;
                // The bool conversion matters: the masked value is a bit pattern, and comparing it
                // directly with the true or false on the right would fail for a mask other than 1.
                EXPECT_EQ(bool(r.status[b] & CpuPort::kStatusRxLast), b + 1 == r.status.size()) << b;
            }
            EXPECT_EQ(zl.interruptRegister() & 0x01, 0) << "read and ended: nothing waits";
            EXPECT_EQ(zarlinkStatusRead(), CpuPort::kStatusTxReady);
            EXPECT_EQ(zarlinkFrameRead8(), 0) << "nothing to read";
        });
    }
}

// The receive-done command applies to the frame being read and not to the whole queue. The first
// frame is cut off after one block, and the second must then come out from its own header on, with
// no bytes of the first in front of it.
TEST(CpuPort, CommandEndsTheReadAndDropsTheRestOfTheFrame) {
    // The 200-byte frame is read for 16 bytes, 8 of header and 8 of data, so 192 data bytes are
    // still unread when the command is written. That read counts as ended and as ended early. The
    // 70-byte frame is read to its full 72 bytes and adds to the first counter only.
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1});
        Zl50409& zl = board.zl();
        const Bytes first = frame(kCpuMac, kHostA, 200, 1), second = frame(kCpuMac, kHostA, 70, 2);
        zl.injectFrame(1, first);
        zl.injectFrame(1, second);
        EXPECT_EQ(zl.cpuPort().framesQueued(), 2u);

        // Header and one block of the first, then the command.
        for (int i = 0; i < 16; ++i) zarlinkFrameRead8();
        zarlinkCommandWrite(CpuPort::kCommandRxDone);
        EXPECT_EQ(zl.interruptRegister() & 0x01, 0x01) << "the second still waits";
        const Received r = readFrame();
        EXPECT_EQ(headerLength(r.header), 72u);
        EXPECT_EQ(r.data, padded(second, 72));
        EXPECT_EQ(zl.interruptRegister() & 0x01, 0);
        EXPECT_EQ(zl.cpuPort().counters().rxEnded, 2u);
        EXPECT_EQ(zl.cpuPort().counters().rxEndedEarly, 1u);
    });
}

// The interrupt line follows the waiting frame through the mask at 0x306, where a set bit 0 blocks
// the frame source. Masking releases the line although the frame is still queued, and after
// unmasking it is the complete read that leaves the line released.
TEST(CpuPort, WaitingFrameDrivesTheInterruptLineUnlessMasked) {
    // The mask is opened and the interrupt register read before the first check, because a pending
    // bit from start-up would otherwise hold the line low and spoil the baseline.
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1});
        Zl50409& zl = board.zl();
        zarlinkIndexedWrite(0x306, 0x00);
        zarlinkInterruptRead();  // the reset bit, if any
        EXPECT_FALSE(zl.interruptLineLow());
        zl.injectFrame(1, frame(kBroadcast, kHostA, 60));
        EXPECT_TRUE(zl.interruptLineLow());
        zarlinkIndexedWrite(0x306, 0x01);
        EXPECT_FALSE(zl.interruptLineLow()) << "frame source masked";
        zarlinkIndexedWrite(0x306, 0x00);
        readFrame();
        EXPECT_FALSE(zl.interruptLineLow());
    });
}

// When the queue is full, the newcomers are lost and the frames already waiting stay. The last
// argument of frame() numbers the frames, so reading number 0 back at the end shows that the head
// was not overwritten, and the three sent beyond the capacity are the three counted.
TEST(CpuPort, AFullQueueDropsFramesAndCountsThem) {
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1});
        Zl50409& zl = board.zl();
        for (std::size_t i = 0; i < CpuPort::kRxQueueFrames + 3; ++i)
            zl.injectFrame(1, frame(kBroadcast, kHostA, 60, static_cast<std::uint8_t>(i)));
        EXPECT_EQ(zl.cpuPort().framesQueued(), CpuPort::kRxQueueFrames);
        EXPECT_EQ(zl.cpuPort().counters().rxQueueFull, 3u);
        EXPECT_EQ(readFrame().data, padded(frame(kBroadcast, kHostA, 60, 0), 64)) << "the first ones stay";
    });
}

// A single broadcast sets up both things the reset must clear: it is queued for the controller and
// it teaches the switch host A's address. Writing 0x08 to 0xF00 performs the reset. The status is
// compared as a whole, so a leftover receive bit would fail the test too.
TEST(CpuPort, ChipResetDropsQueuedFramesAndForgetsAddresses) {
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1, 2});
        Zl50409& zl = board.zl();
        zl.injectFrame(1, frame(kBroadcast, kHostA, 60));
        ASSERT_EQ(zl.learnedMacs().size(), 1u);
        zarlinkIndexedWrite(0xF00, 0x08);
        EXPECT_EQ(zl.cpuPort().framesQueued(), 0u);
        EXPECT_EQ(zl.interruptRegister() & 0x01, 0);
        EXPECT_TRUE(zl.learnedMacs().empty());
        EXPECT_EQ(zarlinkStatusRead(), CpuPort::kStatusTxReady);
    });
}

// ----------------------------------------------------------------- transmit

TEST(CpuPort, ReadinessDropsWhileTheFifoDrainsAndReturns) {
    // The header announces 304 = 0x130 bytes, low byte first, with 0x40 added to the high byte:
    // 0x30, 0x41. The first write loop does not check the end inside a burst, which works because
    // 304 is exactly 19 bursts of 16. Another frame size would need a bound there. The last burst
    // starts while the bit is still set, so the fill passes the threshold by at most 16 bytes,
    // hence the limit of 16 drain times.
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1});
        Zl50409& zl = board.zl();
        const Bytes body = firmwareLayout(frame(kHostA, kCpuMac, 300));
        ASSERT_EQ(body.size(), 304u);
        ASSERT_TRUE(waitTxReady());
        const std::uint8_t header[8] = {0x30, 0x41, 0, 0, 0, 0, 0, 0x04};
        for (auto b : header) zarlinkFrameWrite8(b);

        // In bursts of 16 between checks, as the firmware writes, the bus
        // outruns the drain: the bit drops once the FIFO is more than half
        // full, and comes back as it drains.
        std::size_t sent = 0;
        while (sent < body.size() && (zarlinkStatusRead() & CpuPort::kStatusTxReady))
            for (int i = 0; i < 16; ++i) zarlinkFrameWrite8(body[sent++]);
        EXPECT_GE(sent, 48u) << "ready for a few bursts";
        EXPECT_LT(sent, body.size()) << "readiness never dropped";
        EXPECT_GT(zl.cpuPort().txFifoFill(), CpuPort::kTxFifoBytes - CpuPort::kTxReadyRoom);
        const sim::Time dropped = board.clock().now();
        int polls = 1;
        while (!(zarlinkStatusRead() & CpuPort::kStatusTxReady)) ++polls;
        EXPECT_GT(polls, 1);
        EXPECT_LE(board.clock().now() - dropped, 16 * CpuPort::kTxDrainTime)
            << "back once the bytes above half full have drained";

        // The rest, checking every 16 bytes as the firmware does.
        while (sent < body.size()) {
            // Readiness is checked once per burst and not per byte, so the room promised by the
            // bit has to cover a whole burst of 16. The overrun counter expected to be 0 at the
            // end confirms that it does.
            ASSERT_TRUE(waitTxReady());
            for (int i = 0; i < 16 && sent < body.size(); ++i) zarlinkFrameWrite8(body[sent++]);
        }
        waitTxReady();
        zarlinkCommandWrite(CpuPort::kCommandTxClose);
        // Handed to the switch only once the FIFO has drained past its end.
        const std::size_t fill = zl.cpuPort().txFifoFill();
        EXPECT_GT(fill, 0u);
        EXPECT_TRUE(zl.framesLeaving(1).empty());
        board.clock().advance(fill * CpuPort::kTxDrainTime);
        ASSERT_EQ(zl.framesLeaving(1).size(), 1u);
        EXPECT_EQ(zl.framesLeaving(1)[0], Bytes(body.begin(), body.end() - 4));
        EXPECT_EQ(zl.cpuPort().counters().txOverrun, 0u);
    });
}

// The writer sends 8 + 304 bytes without looking at the status. The overrun is counted once for
// the frame however many bytes were lost, and the close must not pass a truncated frame to the
// switch.
TEST(CpuPort, AWriterThatIgnoresReadinessOverrunsTheFifoAndLosesTheFrame) {
    // The second half checks that the damage ends with the close: the same FIFO then carries a
    // normal 64-byte transmission, and it is the only frame that ever leaves port 1.
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1});
        Zl50409& zl = board.zl();
        const Bytes body = firmwareLayout(frame(kHostA, kCpuMac, 300));
        const std::uint8_t header[8] = {0x30, 0x41, 0, 0, 0, 0, 0, 0x04};
        for (auto b : header) zarlinkFrameWrite8(b);
        for (auto b : body) zarlinkFrameWrite8(b);
        zarlinkCommandWrite(CpuPort::kCommandTxClose);
        drain(board);
        EXPECT_TRUE(zl.framesLeaving(1).empty());
        EXPECT_EQ(zl.cpuPort().counters().txOverrun, 1u);
        EXPECT_GT(zl.cpuPort().counters().txBytesLost, 0u);
        // The next frame, written with care, goes through.
        ASSERT_TRUE(sendFrame(firmwareLayout(frame(kHostA, kCpuMac, 42)), 64));
        drain(board);
        EXPECT_EQ(zl.framesLeaving(1).size(), 1u);
    });
}

// What leaves for the sizes of the firmware's frame writer: the length minus
// the four check-sequence bytes, the placeholder and pad as Ethernet padding.
TEST(CpuPort, CloseHandsTheFrameToTheSwitch) {
    struct Case {
        // length is uipLen raised to at least 60, plus 4, rounded up to a multiple of 8, and
        // leaves is length minus 4. For 61 that is 65, then 72, and 68 leave; for 1501 it is 1505,
        // then 1512, and 1508 leave.
        std::size_t uipLen, length, leaves;
    };
    // 60 is the largest size that still fits the 64-byte transmission, and 61 jumps to 72. 1501
    // and 1502 end in the same block, so they differ only in how many zero bytes follow the frame.
    const Case cases[] = {{42, 64, 60}, {53, 64, 60}, {54, 64, 60}, {55, 64, 60},
                          {60, 64, 60}, {61, 72, 68}, {1501, 1512, 1508}, {1502, 1512, 1508}};
    for (const auto& c : cases) {
        SCOPED_TRACE("uip_len " + std::to_string(c.uipLen));
        // The comparison is in two parts: the original bytes first, then zeros up to the size that
        // leaves. For 42 bytes that is 18 zeros.
        FRESH_PROCESS({
            sim::Board board;
            setUp(board, {1});
            Zl50409& zl = board.zl();
            const Bytes f = frame(kHostA, kCpuMac, c.uipLen);
            const Bytes body = firmwareLayout(f);
            ASSERT_EQ(body.size(), c.length);
            ASSERT_TRUE(sendFrame(body, body.size()));
            drain(board);
            EXPECT_EQ(zl.cpuPort().counters().txFrames, 1u);
            const auto left = zl.framesLeaving(1);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].size(), c.leaves);
            EXPECT_TRUE(std::equal(f.begin(), f.end(), left[0].begin()));
            EXPECT_TRUE(std::all_of(left[0].begin() + static_cast<std::ptrdiff_t>(f.size()), left[0].end(),
                                    [](std::uint8_t b) { return b == 0; }));
        });
    }
}

// Each row writes something that does not add up to a frame, and the test itself issues the close.
// The close must raise the counter named in the row, send nothing, and leave the port so that a
// correct frame written next goes out unchanged.
TEST(CpuPort, MalformedClosesAreRefusedAndTheNextFrameIsClean) {
    struct Case {
        const char* what;
        // The rows hold code to run later. It must not run while the table is built, because the
        // board it writes to is created only inside the loop below.
        std::function<void()> write;
        // A pointer to a member lets each row name the counter it expects to move, applied to the
        // live counters with the .* operator.
        std::uint64_t CpuPort::Counters::*counter;
    };
    // The wait before every 16 bytes keeps the FIFO from overrunning, so the refusal comes from
    // the length alone and not from lost bytes.
    auto bytes = [](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 16 == 0) waitTxReady();
            zarlinkFrameWrite8(static_cast<std::uint8_t>(i));
        }
    };
    // Builds the 8-byte transmit header for any length. 64 gives 0x40, 0x40: the low byte, then
    // the high byte 0 with 0x40 set.
    auto header = [](unsigned length) {
        waitTxReady();
        const std::uint8_t h[8] = {static_cast<std::uint8_t>(length & 0xFF),
                                   static_cast<std::uint8_t>((length >> 8) | 0x40), 0, 0, 0, 0, 0, 4};
        for (auto b : h) zarlinkFrameWrite8(b);
    };
    // Fewer than 8 bytes cannot even hold the header and count as short; from there on the
    // announced length is compared with what followed. In the 16-byte row the two agree, but
    // taking off the 4 check bytes leaves 12, less than the 14 of an Ethernet header. In the
    // abandoned row the second header is taken as data, so 8 + 64 = 72 bytes follow an announced
    // 64.
    const Case cases[] = {
        {"nothing written", [] {}, &CpuPort::Counters::txShort},
        {"five header bytes", [&] { bytes(5); }, &CpuPort::Counters::txShort},
        {"header only", [&] { header(64); }, &CpuPort::Counters::txBadLength},
        {"one byte short", [&] { header(64), bytes(63); }, &CpuPort::Counters::txBadLength},
        {"one byte long", [&] { header(64), bytes(65); }, &CpuPort::Counters::txBadLength},
        {"no room for a link-level header", [&] { header(16), bytes(16); }, &CpuPort::Counters::txBadLength},
        // Abandoned after the header (no close): the next frame runs into it.
        {"abandoned header", [&] { header(64), header(64), bytes(64); }, &CpuPort::Counters::txBadLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            setUp(board, {1});
            Zl50409& zl = board.zl();
            c.write();
            waitTxReady();
            zarlinkCommandWrite(CpuPort::kCommandTxClose);
            drain(board);
            EXPECT_TRUE(zl.framesLeaving(1).empty());
            EXPECT_EQ(zl.cpuPort().counters().*c.counter, 1u);
            EXPECT_EQ(zl.cpuPort().counters().txFrames, 0u);
            const Bytes f = frame(kHostA, kCpuMac, 42);
            ASSERT_TRUE(sendFrame(firmwareLayout(f), 64));
            drain(board);
            ASSERT_EQ(zl.framesLeaving(1).size(), 1u);
            EXPECT_EQ(zl.framesLeaving(1)[0], padded(f, 60));
        });
    }
}

// ----------------------------------------------------------------- switching

TEST(Switching, LearnsFloodsAndLetsOnlyItsOwnTrafficToTheCpuPort) {
    // The steps share one board and build on each other, so their order matters. Host A is learned
    // on port 1 in the first step, host B stays unknown until it sends from port 2 in the fourth,
    // and only then can the later steps expect single-port delivery. Moving a step changes the
    // expected ports of those after it.
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1, 2, 3});
        Zl50409& zl = board.zl();
        std::vector<std::pair<int, Bytes>> wire;
        zl.onWireTransmit([&](int port, const Bytes& f) { wire.emplace_back(port, f); });
        struct Step {
            const char* what;
            // The CPU port has no cable to inject on, so 8 selects the path through the transmit
            // FIFO instead.
            int in;  // 8: sent by the controller through the bus
            Mac dst, src;
            // Compared as an ordered list, so the ports have to be written in ascending order, as
            // the switch logs them.
            Ports out;
        };
        const Step steps[] = {
            {"broadcast floods, the CPU port included", 1, kBroadcast, kHostA, {2, 3, 8}},
            {"unknown unicast floods, not to the CPU port", 1, kHostB, kHostA, {2, 3}},
            {"multicast floods, not to the CPU port", 1, kMulticast, kHostA, {2, 3}},
            {"the CPU MAC: the CPU port only", 2, kCpuMac, kHostB, {8}},
            {"a learned address: its port only", 2, kHostA, kHostB, {1}},
            {"... both ways", 1, kHostB, kHostA, {2}},
            {"from the controller to a learned address", 8, kHostB, kCpuMac, {2}},
            {"from the controller, broadcast", 8, kBroadcast, kCpuMac, {1, 2, 3}},
            {"to an address learned on the ingress port: nowhere", 1, kHostA, kHostC, {}},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            // Both records are emptied before each step, so the checks below see this step's frame
            // alone. The learned addresses are deliberately left in place.
            zl.clearFrameLog();
            wire.clear();
            const Bytes f = frame(s.dst, s.src, 60);
            if (s.in == 8) {
                // The frame reaches the switch only after the FIFO has drained, so the clock has
                // to be run on before the log is examined. An injected frame needs no such wait.
                ASSERT_TRUE(sendFrame(firmwareLayout(f), 64));
                drain(board);
            } else {
                ASSERT_TRUE(zl.injectFrame(s.in, f));
            }
            // One entry is expected even in the last step, where the frame goes nowhere: it was
            // accepted and logged as entering, and its exit list is empty.
            ASSERT_EQ(egressOfEach(zl).size(), 1u);
            EXPECT_EQ(egressOfEach(zl)[0], s.out);
            Ports wirePorts;
            for (const auto& [p, bytes] : wire) {
                wirePorts.push_back(p);
                // The test frames are 60 bytes long, which needs no padding on the cable, and on
                // the controller's path 64 minus 4 gives 60 again. The bytes can therefore be
                // compared unchanged for both kinds of sender.
                EXPECT_EQ(bytes, f);
            }
            // The switch log includes port 8, but the wire callback reports only real cables, so 8
            // is taken out before the two are compared.
            Ports cables = s.out;
            cables.erase(std::remove(cables.begin(), cables.end(), 8), cables.end());
            EXPECT_EQ(wirePorts, cables) << "the cables saw it";
        }
        // What the controller was given: the broadcast and its own frame.
        ASSERT_EQ(zl.cpuPort().framesQueued(), 2u);
        EXPECT_EQ(readFrame().header[2], 1) << "entered by port 1";
        EXPECT_EQ(readFrame().header[2], 2);

        const auto macs = zl.learnedMacs();
        ASSERT_EQ(macs.size(), 4u);
        EXPECT_EQ(macs[0].mac, kHostA);
        EXPECT_EQ(macs[0].port, 1);
        EXPECT_EQ(macs[1].mac, kHostB);
        EXPECT_EQ(macs[1].port, 2);
        EXPECT_EQ(macs[2].mac, kHostC);
        EXPECT_EQ(macs[3].mac, kCpuMac);
        EXPECT_EQ(macs[3].port, 8);
    });
}

// Losing the link on port 1 drops host A but keeps host C on port 3. The frame refused on the
// unplugged port must not teach the address again, which the empty table at the end confirms.
TEST(Switching, LinkDownAndAgeingForgetAddresses) {
    // An address is still valid at exactly kMacAgeing and gone one second later. The lookup made
    // at the limit does not renew it; otherwise the next one would still return port 3 alone.
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1, 2, 3, 4});
        Zl50409& zl = board.zl();
        zl.injectFrame(1, frame(kBroadcast, kHostA, 60));
        zl.injectFrame(3, frame(kBroadcast, kHostC, 60));
        EXPECT_EQ(zl.egressPorts(2, kHostA.data()), (Ports{1}));

        // A port without link takes nothing and sends nothing.
        zl.unplug(1);
        EXPECT_EQ(zl.egressPorts(2, kHostA.data()), (Ports{3, 4})) << "forgotten with the link";
        EXPECT_FALSE(zl.injectFrame(1, frame(kBroadcast, kHostA, 60)));
        EXPECT_EQ(zl.switchCounters().noLink, 1u);

        EXPECT_EQ(zl.egressPorts(2, kHostC.data()), (Ports{3}));
        board.clock().advance(Zl50409::kMacAgeing);
        EXPECT_EQ(zl.egressPorts(2, kHostC.data()), (Ports{3})) << "still within the ageing time";
        board.clock().advance(1 * sim::kSec);
        EXPECT_EQ(zl.egressPorts(2, kHostC.data()), (Ports{3, 4})) << "aged out: flooded again";
        EXPECT_TRUE(zl.learnedMacs().empty());
    });
}

// 13 bytes is one less than two addresses and a type field, and the upper limit is passed by one.
// Three injections are refused but only two count as bad size, as the one on port 8 fails because
// of the port. 14 bytes is accepted and leaves as 60.
TEST(Switching, FrameSizesOnTheCable) {
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1, 2});
        Zl50409& zl = board.zl();
        EXPECT_FALSE(zl.injectFrame(1, Bytes(13, 0xFF)));
        EXPECT_FALSE(zl.injectFrame(1, frame(kBroadcast, kHostA, Zl50409::kMaxWireFrame + 1)));
        EXPECT_FALSE(zl.injectFrame(8, frame(kBroadcast, kHostA, 60))) << "the CPU port has no cable";
        EXPECT_EQ(zl.switchCounters().badSize, 2u);
        const Bytes runt = frame(kBroadcast, kHostA, 14);
        ASSERT_TRUE(zl.injectFrame(1, runt));
        ASSERT_EQ(zl.framesLeaving(2).size(), 1u);
        EXPECT_EQ(zl.framesLeaving(2)[0], padded(runt, 60)) << "padded to the Ethernet minimum";
    });
}

// Trunks and mirrors as the firmware programs them, on real frames: the
// copies that leave each port are the frame itself.
TEST(Switching, TrunksAndMirrorsOnRealFrames) {
    struct Case {
        const char* what;
        // Register and value pairs, written in this order. In the trunk rows 0x06 has bits 1 and 2
        // set for members 1 and 2, and 0x04 or 0x02 has the bit of the carrying port. In the
        // mirror rows, going by their labels, the low three bits give the source port and bits 4
        // to 6 the target: 0xCB is 3 to 4, and 0xEB aims at port 6, which has no link here.
        std::vector<std::pair<unsigned short, std::uint8_t>> regs;
        // The frame is sent from host C on this port, so it cannot move the entries of hosts A and
        // B that the expectations rely on.
        int in;
        Mac dst;
        // In the first row port 1 is missing from the flood because it is in the trunk but does
        // not carry it. In the third, the frame enters by port 2, so port 1 is left out as a
        // member of the same group.
        Ports out;
    };
    // Before each case, host A is learned on port 1, host B on port 3.
    const Case cases[] = {
        {"trunk 1+2 carried by 2: a flood takes the carrier only", {{0x200, 0x06}, {0x228, 0x04}}, 3, kBroadcast,
         {2, 4, 5, 8}},
        {"... an address learned on member 1 goes by carrier 2", {{0x200, 0x06}, {0x228, 0x04}}, 3, kHostA, {2}},
        {"... nothing goes back into the group", {{0x200, 0x06}, {0x228, 0x04}}, 2, kBroadcast, {3, 4, 5, 8}},
        {"trunk 1 carried by 1 again", {{0x201, 0x06}, {0x22A, 0x02}}, 3, kHostA, {1}},
        {"egress mirror of port 3 to 4", {{0x710, 0xCB}}, 1, kHostB, {3, 4}},
        {"... not for frames that do not leave by 3", {{0x710, 0xCB}}, 3, kHostA, {1}},
        {"ingress mirror of port 5 to 4", {{0x711, 0xC5}}, 5, kHostA, {1, 4}},
        {"ingress mirror of 5 to 4 for a frame to the CPU", {{0x711, 0xC5}}, 5, kCpuMac, {4, 8}},
        {"mirror to a port without link reaches nobody", {{0x710, 0xEB}}, 1, kHostB, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The addresses are learned before the registers are written, so host A is recorded on
        // port 1 itself and the trunk has to redirect it. The log is cleared afterwards to leave
        // just the frame under test, whose 100 bytes need no padding and must be identical in each
        // record.
        FRESH_PROCESS({
            sim::Board board;
            setUp(board, {1, 2, 3, 4, 5});
            Zl50409& zl = board.zl();
            zl.injectFrame(1, frame(kBroadcast, kHostA, 60));
            zl.injectFrame(3, frame(kBroadcast, kHostB, 60));
            for (const auto& [r, v] : c.regs) zarlinkIndexedWrite(r, v);
            zl.clearFrameLog();
            const Bytes f = frame(c.dst, kHostC, 100);
            ASSERT_TRUE(zl.injectFrame(c.in, f));
            ASSERT_EQ(egressOfEach(zl).size(), 1u);
            EXPECT_EQ(egressOfEach(zl)[0], c.out);
            for (const auto& r : zl.frameLog()) EXPECT_EQ(r.bytes, f) << "port " << r.port;
        });
    }
}

// ------------------------------------------------------------------- faults

TEST(CpuPortFaults, AChipThatNeverAcceptsTransmitData) {
    // With the fault set, waiting longer does not help, and waitTxReady gives up and returns false
    // instead of hanging. The 8 header bytes and 64 data bytes written anyway make the 72 lost.
    // Once the fault is cleared a normal frame goes through, so the failed attempt leaves nothing
    // behind.
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1});
        Zl50409& zl = board.zl();
        zl.cpuPort().setTxNeverReady(true);
        EXPECT_FALSE(waitTxReady());
        board.clock().advance(10 * sim::kMs);
        EXPECT_FALSE(waitTxReady()) << "not a matter of time";
        // A writer that goes on regardless loses everything.
        const std::uint8_t h[8] = {0x40, 0x40, 0, 0, 0, 0, 0, 4};
        for (auto b : h) zarlinkFrameWrite8(b);
        for (int i = 0; i < 64; ++i) zarlinkFrameWrite8(0);
        zarlinkCommandWrite(CpuPort::kCommandTxClose);
        drain(board);
        EXPECT_TRUE(zl.framesLeaving(1).empty());
        EXPECT_EQ(zl.cpuPort().counters().txBytesLost, 72u);

        zl.cpuPort().setTxNeverReady(false);
        ASSERT_TRUE(sendFrame(firmwareLayout(frame(kHostA, kCpuMac, 42)), 64));
        drain(board);
        EXPECT_EQ(zl.framesLeaving(1).size(), 1u);
    });
}

// Only the length in the header is altered, to 104 - 3 = 101. The data still comes as 13 full
// blocks with the last one marked, so a reader that trusted the header would stop inside the final
// block.
TEST(CpuPortFaults, ReceivedLengthsThatAreNotAMultipleOf8) {
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1});
        Zl50409& zl = board.zl();
        zl.cpuPort().setRxLengthOdd(true);
        const Bytes f = frame(kBroadcast, kHostA, 100);
        zl.injectFrame(1, f);
        const Received r = readFrame();
        EXPECT_EQ(headerLength(r.header), 101u) << "104 bytes follow";
        EXPECT_EQ(r.data, padded(f, 104));
        EXPECT_TRUE(r.status.back() & CpuPort::kStatusRxLast) << "the last block is still marked";
        EXPECT_EQ(r.status.size(), 13u);
    });
}

// A 60-byte frame is padded to kRxBigLength, which the monitor reports as 1600 bytes, or 200
// blocks. The header states that length truthfully. Exactly one block is marked last, and no early
// end is counted because the whole frame is read.
TEST(CpuPortFaults, FramesLargerThanTheFirmwaresBuffer) {
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1});
        Zl50409& zl = board.zl();
        zl.cpuPort().setRxBig(true);
        const Bytes f = frame(kBroadcast, kHostA, 60);
        zl.injectFrame(1, f);
        const Received r = readFrame();
        EXPECT_EQ(headerLength(r.header), CpuPort::kRxBigLength);
        EXPECT_EQ(r.data, padded(f, CpuPort::kRxBigLength));
        ASSERT_EQ(r.status.size(), CpuPort::kRxBigLength / 8);
        EXPECT_EQ(std::count_if(r.status.begin(), r.status.end(),
                                [](std::uint8_t s) { return s & CpuPort::kStatusRxLast; }),
                  1);
        EXPECT_EQ(zl.cpuPort().counters().rxEndedEarly, 0u);
    });
}

// ------------------------------------------------------------------ monitor

TEST(CpuPortMonitor, InjectsFramesSetsFaultsAndListsAddresses) {
    // The lines run in order on one board. The first teaches address 0a on port 1 and leaves a
    // broadcast waiting for the controller; the third teaches 0b on port 2 and can then go to port
    // 1 alone. The later frames from 0b on ports 3 and 8 are not accepted, so the final listing
    // must still show 0b on port 2, two addresses and one waiting frame.
    FRESH_PROCESS({
        sim::Board board;
        setUp(board, {1, 2});
        Zl50409& zl = board.zl();
        const struct {
            const char* line;
            // Only the beginning of the expected answer, so the usage rows can stop before the
            // rest of the help text.
            const char* reply;
        } steps[] = {
            {"frame inject 1 ffffffffffff 02000000000a 88b5", "port 1: 14 bytes in, left by ports 2 8\n"},
            {"frame inject 2 02000000000a 0g", "frame: '0g' is not hex\n"},
            {"frame inject 2 02000000000a 02000000000b 88b5 01 02", "port 2: 16 bytes in, left by port 1\n"},
            {"frame inject 3 02000000000a 02000000000b 88b5", "port 3 has no link: frame dropped\n"},
            {"frame inject 8 02000000000a 02000000000b 88b5", "usage: frame inject N B0 B1 ... "},
            {"frame inject 1 0200", "usage: frame inject N B0 B1 ... "},
            {"fault tx never", "tx: the CPU port never accepts transmit data\n"},
            {"fault rxlen odd", "rxlen: frame lengths 3 short of the data, not a multiple of 8\n"},
            {"fault rxbig on", "rxbig: frames for the CPU port padded to 1600 bytes\n"},
            {"fault rxbig maybe", "usage: fault probe never|late N|ok"},
        };
        for (const auto& s : steps) {
            // rfind with position 0 can match only at the very start, which makes it a prefix
            // test. The bad rxbig argument comes after the valid one and must not undo it, as the
            // checks after the loop show.
            const std::string reply = sim::monitorCommand(board, s.line);
            EXPECT_EQ(reply.rfind(s.reply, 0), 0u) << s.line << " gave " << reply;
        }
        EXPECT_TRUE(zl.cpuPort().txNeverReady());
        EXPECT_TRUE(zl.cpuPort().rxLengthOdd());
        EXPECT_TRUE(zl.cpuPort().rxBig());
        const std::string ports = sim::monitorCommand(board, "ports");
        for (const char* part : {"learned addresses (2;", "  02:00:00:00:00:0a  port 1", "  02:00:00:00:00:0b  port 2",
                                 "cpu mac 02:a7:3e:00:00:08", "cpu port: 1 frame(s) waiting",
                                 "faults: tx never, rxlen odd, rxbig on"})
            EXPECT_NE(ports.find(part), std::string::npos) << part << " in\n" << ports;
        for (const char* line : {"fault tx ok", "fault rxlen ok", "fault rxbig off"}) sim::monitorCommand(board, line);
        EXPECT_FALSE(zl.cpuPort().txNeverReady() || zl.cpuPort().rxLengthOdd() || zl.cpuPort().rxBig());
    });
}

}  // namespace
