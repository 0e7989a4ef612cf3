// The CPU port frame path: the writer's and the reader's bus traffic against
// a scripted port (every status bit under the test's control), then the
// received-frame dispatch and the drop counters on a booted board with the
// chip's own CPU port and the real stack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board/lpc210x.h"
#include "board/lpc_clock.h"
#include "board/seam.h"
#include "board/velmor_rev2.h"
#include "firmware_context.h"
#include "harness.h"
#include "services/timer0.h"
#include "sim/board.h"
#include "sim/cpuport.h"
#include "sim/zl50409.h"
#include "switch/zl_frame.h"
#include "test_switch_helpers.h"
#include "test_uip_frames.h"
#include "uip/uip.h"

namespace {

using sim::Zl50409;
using Bytes = std::vector<std::uint8_t>;

// A CPU port whose status the test scripts. Transmit readiness is asked of
// txReady with the number of the poll; received data is `rx` (header and
// blocks), ready unless rxReady is off; the coming block is marked last
// when it is block lastBlock (0-based; -1: the last block of rx; -2: never).
class ScriptPort : public Zl50409::FramePort {
public:
    explicit ScriptPort(Zl50409& zl) : zl_(zl) { zl.attachFramePort(this); }
    ~ScriptPort() override { zl_.attachFramePort(nullptr); }

    std::function<bool(int)> txReady = [](int) { return true; };
    Bytes rx;
    bool rxReady = true;
    int lastBlock = -1;
    Bytes written;
    std::vector<std::uint8_t> commands;

    std::uint8_t readByte() override {
        if (pos_ + 1 == 8) zl_.setFrameWaiting(false);  // the header is taken
        return pos_ < rx.size() ? rx[pos_++] : 0;
    }
    void writeByte(std::uint8_t b) override { written.push_back(b); }
    std::uint8_t status() const override {
        std::uint8_t s = txReady(polls_++) ? 0x10 : 0x00;
        if (rxReady) s |= 0x08;
        const int coming = pos_ >= 8 ? static_cast<int>(pos_ - 8) / 8 : -1;
        const int last = lastBlock == -1 ? static_cast<int>(rx.size() - 8 + 7) / 8 - 1 : lastBlock;
        if (coming >= 0 && coming == last) s |= 0x20;
        return s;
    }
    void command(std::uint8_t cmd) override { commands.push_back(cmd); }
    std::size_t bytesRead() const { return pos_; }

private:
    Zl50409& zl_;
    std::size_t pos_ = 0;
    mutable int polls_ = 0;
};

// The frame port's traffic in short: "S" a status read, a number for that
// many frame-data bytes in a row (written or read), "C10" a command.
// Consecutive status reads run together as "S*n".
std::string trace(const Zl50409& zl) {
    std::string out;
    int statusRun = 0, bytes = 0;
    auto flush = [&] {
        if (statusRun) out += statusRun == 1 ? " S" : " S*" + std::to_string(statusRun);
        if (bytes) out += " " + std::to_string(bytes);
        statusRun = bytes = 0;
    };
    for (const auto& c : zl.cycles()) {
        if (c.addr == 3) {
            if (statusRun) flush();
            ++bytes;
        } else if (c.addr == 4 && !c.write) {
            if (bytes) flush();
            ++statusRun;
        } else if (c.addr == 4) {
            flush();
            char cmd[8];
            std::snprintf(cmd, sizeof cmd, " C%02X", c.data);
            out += cmd;
        }
    }
    flush();
    return out.empty() ? out : out.substr(1);
}

// Runs body as the firmware with the bus and timer 0 up, and P0.7 an
// output: a pin outside the bus, whose direction the transfers must keep.
void asFirmware(sim::Board& board, const std::function<void()>& body) {
    test::runAsFirmware(board, [&] {
        lpcClockInit();
        velmorInit();
        timer0Init();
        mmio::write32(lpc::IO0DIR, mmio::read32(lpc::IO0DIR) | 0x80);
        const std::uint32_t iodir = mmio::read32(lpc::IO0DIR);
        board.zl().clearCycles();
        body();
        EXPECT_EQ(mmio::read32(lpc::IO0DIR), iodir);
    });
}

// The stack's frame for the writer: uip_buf counts up from 1, the data
// beyond 54 bytes lies apart at uip_appdata and counts down from 0xF0.
std::uint8_t appData[1600];
void loadTxFrame(unsigned len) {
    for (unsigned i = 0; i < sizeof uip_buf; ++i) uip_buf[i] = static_cast<std::uint8_t>(i + 1);
    for (unsigned i = 0; i < sizeof appData; ++i) appData[i] = static_cast<std::uint8_t>(0xF0 - i);
    uip_appdata = appData;
    uip_len = static_cast<u16_t>(len);
}

// What the writer must put after the header for a frame of len bytes.
Bytes expectedTxData(unsigned len, unsigned total) {
    Bytes d(uip_buf, uip_buf + (len < 54 ? len : 54));
    for (unsigned i = 54; i < len; ++i) d.push_back(appData[i - 54]);
    d.resize(total, 0);
    return d;
}

// ---------------------------------------------------------------- writer

TEST(FrameWrite, HeaderLengthAndBytesFollowTheStacksFrame) {
    struct Case {
        unsigned len;
        Bytes header;
        unsigned alignAt;  // index of the alignment zero in the data, 0 for none
    };
    const std::vector<Case> cases = {
        {14, {0x40, 0x40, 0, 0, 0, 0, 0, 0x04}, 0},
        {42, {0x40, 0x40, 0, 0, 0, 0, 0, 0x04}, 0},    // an ARP reply: 42 bytes and 22 zeros
        {53, {0x40, 0x40, 0, 0, 0, 0, 0, 0x04}, 0},
        {54, {0x40, 0x40, 0, 0, 0, 0, 0, 0x04}, 0},
        {55, {0x40, 0x40, 0, 0, 0, 0, 0, 0x04}, 55},  // one data byte, its alignment zero, pad 4
        {60, {0x40, 0x40, 0, 0, 0, 0, 0, 0x04}, 0},   // pad 0
        {61, {0x48, 0x40, 0, 0, 0, 0, 0, 0x04}, 61},  // 62 + 4 + pad 6
        {1501, {0xE8, 0x45, 0, 0, 0, 0, 0, 0x04}, 1501},
        {1502, {0xE8, 0x45, 0, 0, 0, 0, 0, 0x04}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        FRESH_PROCESS({
            sim::Board board;
            ScriptPort port(board.zl());
            asFirmware(board, [&] {
                loadTxFrame(c.len);
                zarlinkEthFrameWrite();
            });
            const unsigned total = (c.header[0] | (c.header[1] & 0x3F) << 8);
            ASSERT_EQ(port.written.size(), 8 + total);
            EXPECT_EQ(Bytes(port.written.begin(), port.written.begin() + 8), c.header);
            Bytes data(port.written.begin() + 8, port.written.end());
            Bytes expected = expectedTxData(c.len, total);
            if (c.alignAt) {
                EXPECT_EQ(data.at(c.alignAt), 0) << "alignment byte";
            }
            EXPECT_EQ(data, expected);
            EXPECT_EQ(port.commands, std::vector<std::uint8_t>{0x10});
            EXPECT_EQ(uip_len, c.len) << "uip_len left as it was";
        });
    }
}

TEST(FrameWrite, ReadinessIsCheckedBeforeHeaderDataEachBurstAndTheClose) {
    struct Case {
        unsigned len;
        const char* trace;
    };
    const std::vector<Case> cases = {
        // waits before the header, before the data, after data bytes 30, 46
        // and 62, and before the close
        {42, "S 8 S 30 S 16 S 16 S 2 S C10"},
        // the third falls after data byte 63: the alignment byte takes nothing
        {61, "S 8 S 30 S 16 S 17 S 9 S C10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        FRESH_PROCESS({
            sim::Board board;
            ScriptPort port(board.zl());
            asFirmware(board, [&] {
                loadTxFrame(c.len);
                zarlinkEthFrameWrite();
            });
            EXPECT_EQ(trace(board.zl()), c.trace);
        });
    }
    FRESH_PROCESS({
        sim::Board board;
        ScriptPort port(board.zl());
        asFirmware(board, [&] {
            loadTxFrame(1502);
            zarlinkEthFrameWrite();
        });
        std::string expected = "S 8 S 30";
        for (int burst = 0; burst < 92; ++burst) expected += " S 16";
        EXPECT_EQ(trace(board.zl()), expected + " S 10 S C10");
    });
}

TEST(FrameWrite, AChipNotReadyMakesTheWriterWaitGiveUpOrDrop) {
    struct Case {
        const char* what;
        std::function<bool(int)> ready;
        const char* trace;
        sim::Time atLeast;  // 10 us after each poll without the bit
    };
    const std::vector<Case> cases = {
        {"never ready: 1000 polls, nothing written, no command", [](int) { return false; },
         "S*1000", 1000 * 10 * sim::kUs},
        // The header is on the port: the frame is closed, so that the chip
        // does not take the next frame as its data.
        {"ready for the header only", [](int p) { return p == 0; }, "S 8 S*1000 C10",
         1000 * 10 * sim::kUs},
        // Five polls without the bit after data byte 46: no byte in between.
        {"busy for a while in the data", [](int p) { return p < 3 || p > 7; },
         "S 8 S 30 S 16 S*6 16 S 2 S C10", 5 * 10 * sim::kUs},
        // Three waits in the data end without the bit: the frame is given up.
        {"stuck in the data", [](int p) { return p < 2; }, "S 8 S 30 S*3000 C10",
         3000 * 10 * sim::kUs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            ScriptPort port(board.zl());
            port.txReady = c.ready;
            sim::Time took = 0;
            asFirmware(board, [&] {
                loadTxFrame(42);
                const sim::Time start = board.clock().now();
                zarlinkEthFrameWrite();
                took = board.clock().now() - start;
            });
            EXPECT_EQ(trace(board.zl()), c.trace);
            EXPECT_GE(took, c.atLeast);
        });
    }
}

TEST(FrameWrite, AFrameShorterThanItsEthernetHeaderOrLongerThanTheBufferIsRefused) {
    for (unsigned len : {1u, 13u, 1503u, 16400u}) {
        SCOPED_TRACE(len);
        FRESH_PROCESS({
            sim::Board board;
            ScriptPort port(board.zl());
            asFirmware(board, [&] {
                loadTxFrame(len);
                zarlinkEthFrameWrite();
            });
            EXPECT_EQ(trace(board.zl()), "");
        });
    }
}

// ---------------------------------------------------------------- reader

// A received frame as the chip queues it: the header with `length`, then
// `blocks` blocks counting up from 0x21.
Bytes rxFrame(unsigned length, unsigned blocks) {
    Bytes f = {static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8 & 0x3F),
               8, 0, 0, 0, 0, 0};
    for (unsigned i = 0; i < 8 * blocks; ++i) f.push_back(static_cast<std::uint8_t>(0x21 + i));
    return f;
}

TEST(FrameRead, BlocksAreStoredUntilTheMarkedLastOrTheLength) {
    struct Case {
        const char* what;
        unsigned length, blocks;
        int lastBlock;
        unsigned result;
    };
    const std::vector<Case> cases = {
        {"length 64, the eighth block marked last", 64, 8, 7, 64},
        {"the first block marked last", 64, 8, 0, 8},
        {"length 64 used up, no block marked", 64, 9, -2, 64},
        {"length 0: no block", 0, 1, -2, 0},
        {"length 61: only the mark ends it", 61, 9, 7, 64},
        {"frame of the buffer's size in 188 blocks", 1502, 188, -1, 1502},
        {"frame of the buffer's size padded to 1504", 1504, 188, -1, 1502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            ScriptPort port(board.zl());
            port.rx = rxFrame(c.length, c.blocks);
            port.lastBlock = c.lastBlock;
            unsigned result = 0;
            asFirmware(board, [&] {
                std::memset(uip_buf, 0, sizeof uip_buf);
                result = zarlinkEthFrameRead();
            });
            EXPECT_EQ(result, c.result);
            EXPECT_TRUE(std::equal(uip_buf, uip_buf + c.result, port.rx.begin() + 8));
            EXPECT_EQ(port.commands, std::vector<std::uint8_t>{0x08});
            // The header is read without a wait; each block follows a data
            // wait and a status read.
            const std::string t = trace(board.zl());
            EXPECT_EQ(t.substr(0, 1), "8");
            const unsigned blocksRead = static_cast<unsigned>(port.bytesRead() - 8) / 8;
            std::string expected = "8";
            for (unsigned b = 0; b < blocksRead; ++b) expected += " S*2 8";
            if (c.result == 0 || (c.lastBlock == -2 && c.length % 8 == 0)) expected += " S*2";
            EXPECT_EQ(t, expected + " C08");
        });
    }
}

TEST(FrameRead, NoDataReadyGivesZeroAndNoCommand) {
    FRESH_PROCESS({
        sim::Board board;
        ScriptPort port(board.zl());
        port.rx = rxFrame(64, 8);
        port.rxReady = false;
        unsigned result = 1;
        asFirmware(board, [&] { result = zarlinkEthFrameRead(); });
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(trace(board.zl()), "8 S*1000");
        EXPECT_TRUE(port.commands.empty());
    });
}

TEST(FrameRead, AFrameBeyondTheBufferIsReadToItsEndAndDropped) {
    struct Case {
        const char* what;
        unsigned length, blocks;
        int lastBlock;
        unsigned blocksRead;
    };
    const std::vector<Case> cases = {
        {"1600 bytes", 1600, 200, -1, 200},
        {"1503 bytes ending in block 188", 1503, 188, -1, 188},
        {"length 1501 but 190 blocks", 1501, 190, -1, 190},
        // No multiple of 8 and never marked: the read still ends, after as
        // many blocks as the largest length needs.
        {"never marked, odd length", 1501, 2100, -2, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            sim::Board board;
            ScriptPort port(board.zl());
            port.rx = rxFrame(c.length, c.blocks);
            port.lastBlock = c.lastBlock;
            unsigned result = 1;
            asFirmware(board, [&] { result = zarlinkEthFrameRead(); });
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(port.bytesRead(), 8 + 8 * c.blocksRead);
            EXPECT_EQ(port.commands, std::vector<std::uint8_t>{0x08});
        });
    }
}

// ---------------------------------------------------------------- dispatch

// A booted board with a cable on port 0, whose frames the test collects.
struct Net {
    test::BootedBoard b{{}, [](sim::Board& board) { board.zl().plug(0); }};
    std::vector<Bytes> out;
    Net() {
        b->zl().onWireTransmit([this](int port, const Bytes& f) {
            if (port == 0) out.push_back(f);
        });
        b.output();
    }
    std::vector<Bytes> send(const Bytes& frame) {
        out.clear();
        b->zl().clearCycles();
        EXPECT_TRUE(b->zl().injectFrame(0, frame));
        EXPECT_TRUE(b->runUntilIdle());
        return out;
    }
};

using namespace uiptest;

TEST(FrameDispatch, ByEthernetType) {
    struct Case {
        const char* what;
        Bytes frame;
        unsigned replyType;  // 0: no reply
    };
    const std::vector<Case> cases = {
        // ARP: the reply as ARP input built it (uip_arp_out would have
        // turned it into an IP frame or an ARP request)
        {"ARP request for us", arpFrame(1, kPeerIp, kOurIp), 0x0806},
        {"ARP request for another", arpFrame(1, kPeerIp, kOtherIp), 0},
        // IPv4: the echo reply goes to the sender's address, which ARP
        // learnt from the request and uip_arp_out put in
        {"ICMP echo for us", pingFrame(0x4321, 7, bytesOf("frame path")), 0x0800},
        {"ICMP echo filling the buffer", pingFrame(0x4321, 8, Bytes(1460, 0x3C)), 0x0800},
        {"ICMP echo for another", [] {
             Ip ip;
             ip.dst = kOtherIp;
             return ethFrame(ipPacket(ip, icmpMessage(8, 1, 1, {})));
         }(), 0},
        {"IPv6", ethFrame(Bytes(40, 0x60), 0x86DD), 0},
        {"local experimental type", ethFrame(Bytes(46, 0x11), 0x88B5), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            Net net;
            const std::string statsBefore = net.b.command("uipstat");
            const auto replies = net.send(c.frame);
            EXPECT_EQ(net.b->zl().reg(0x306) & 0x01, 0) << "frame source unmasked";
            if (c.replyType == 0) {
                EXPECT_TRUE(replies.empty());
                if (get16(c.frame, 12) != 0x0800 && get16(c.frame, 12) != 0x0806) {
                    EXPECT_EQ(net.b.command("uipstat"), statsBefore) << "the stack saw nothing";
                }
                return;
            }
            ASSERT_EQ(replies.size(), 1u);
            const Bytes& r = replies[0];
            EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), kPeerMac);
            EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 12), kOurMac);
            EXPECT_EQ(get16(r, 12), c.replyType);
            if (c.replyType == 0x0806) {
                EXPECT_EQ(get16(r, 20), 2u) << "an ARP reply";
            } else {
                EXPECT_EQ(r.at(34), 0) << "an echo reply";
            }
        });
    }
}

TEST(FrameDispatch, AReadOfNothingOnlyUnmasks) {
    FRESH_PROCESS({
        test::BootedBoard b;
        Zl50409& zl = b->zl();
        ScriptPort port(zl);
        port.rx = rxFrame(64, 8);
        port.rxReady = false;
        // Sources without a handler stay masked (statistics frames in the
        // combined control-buffer form).
        const unsigned m = zl.reg(0x306);
        zl.clearCycles();
        zl.setFrameWaiting(true);
        ASSERT_TRUE(b->runUntilIdle());
        EXPECT_EQ(trace(zl), "8 S*1000");
        EXPECT_TRUE(port.commands.empty());
        EXPECT_TRUE(port.written.empty());
        using swtest::R;
        using swtest::W;
        EXPECT_EQ(swtest::regOps(zl), (std::vector<swtest::RegOp>{R(0x306, m), W(0x306, m | 1), R(0x306, m | 1),
                                                                  W(0x306, m)}))
            << "masked by the routine, unmasked after the read";
    });
}

// The switch interrupt lands between the bursts of a frame transfer (never
// inside one: the bursts run with IRQ off) and uses the bus there; the frame
// read and the reply written around it stay whole.
TEST(FrameDispatch, SwitchInterruptsBetweenBurstsLeaveTheFramesWhole) {
    FRESH_PROCESS({
        Net net;
        Zl50409& zl = net.b->zl();
        Bytes data(1400);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
        // An interrupt frame every 20 us of virtual time (when the last one
        // has been served), whatever the core is doing then: from the
        // request's arrival through the reply and the console lines after.
        int queued = 0, queuedBeforeReply = -1;
        sim::Clock& clock = net.b->clock();
        sim::Clock::EventId next = 0;
        std::function<void()> raise = [&] {
            if (zl.interruptFramesQueued() == 0 && queued < 40) {
                zl.queueInterruptFrame(swtest::intFrame(2));
                ++queued;
            }
            next = clock.scheduleIn(20 * sim::kUs, raise, true);
        };
        const int listener = zl.onWireTransmit([&](int port, const Bytes&) {
            if (port == 0 && queuedBeforeReply < 0) queuedBeforeReply = queued;
        });
        next = clock.scheduleIn(20 * sim::kUs, raise, true);
        const auto replies = net.send(pingFrame(9, 9, data));
        clock.cancel(next);
        zl.removeWireListener(listener);
        EXPECT_GE(queuedBeforeReply, 1) << "an interrupt during the transfer";
        EXPECT_GE(queued, 10) << "interrupts served one after the other";
        ASSERT_EQ(replies.size(), 1u);
        const Bytes& r = replies[0];
        ASSERT_GE(r.size(), 42 + data.size());
        EXPECT_EQ(Bytes(r.begin() + 42, r.begin() + 42 + static_cast<long>(data.size())), data);
        EXPECT_EQ(inetSum(r, 14, 20), 0) << "IP header checksum";
        EXPECT_EQ(inetSum(r, 34, get16(r, 16) - 20), 0) << "ICMP checksum";
        EXPECT_EQ(zl.interruptFramesQueued(), 0u) << "every interrupt frame served";
    });
}

// The MTU is what uip_buf holds less the link header: 1488 bytes. Larger
// datagrams (a Linux "ping -s 1472" sends 1500) are dropped and counted:
// by "frames" when the frame does not fit the buffer at all, by the
// stack's IP length check when the reader's last block cut it.
TEST(FrameDispatch, DatagramsUpToTheMtuAreAnsweredLargerOnesAreCounted) {
    struct Case {
        std::size_t datagram;
        const char* frames;  // the gratuitous ARP at start-up is tx[1]
        const char* ip;      // the first line of "uipstat"
    };
    const std::vector<Case> cases = {
        {1488, "rx[1] rxOversize[0] tx[2]", "IP Packets Rx[1] Tx[1] Drop[0]"},
        {1489, "rx[1] rxOversize[0] tx[1]", "IP Packets Rx[1] Tx[0] Drop[1]"},
        {1490, "rx[1] rxOversize[0] tx[1]", "IP Packets Rx[1] Tx[0] Drop[1]"},
        {1491, "rx[0] rxOversize[1] tx[1]", "IP Packets Rx[0] Tx[0] Drop[0]"},
        {1500, "rx[0] rxOversize[1] tx[1]", "IP Packets Rx[0] Tx[0] Drop[0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        FRESH_PROCESS({
            Net net;
            const auto replies = net.send(pingFrame(1, 1, Bytes(c.datagram - 28, 0x5A)));
            EXPECT_EQ(replies.size(), c.datagram <= 1488 ? 1u : 0u);
            EXPECT_EQ(net.b.command("frames"),
                      std::string("frames: ") + c.frames + " txBadLen[0] txNotReady[0] txStalled[0]\r\n");
            const std::string stats = net.b.command("uipstat");
            EXPECT_EQ(stats.substr(0, stats.find("\r\n")), std::string("uipstat: ") + c.ip);
        });
    }
}

// The chip's faults reach the counters of "frames"; the path serves the
// next frame as before.
TEST(FrameDispatch, DropsAreCountedAndThePathRecovers) {
    struct Case {
        const char* what;
        std::function<void(sim::CpuPort&, bool)> fault;
        bool answeredDuring;
        const char* counts;  // the gratuitous ARP at start-up is tx[1]
    };
    const std::vector<Case> cases = {
        {"frames beyond the buffer", [](sim::CpuPort& p, bool on) { p.setRxBig(on); }, false,
         "frames: rx[1] rxOversize[1] tx[2] txBadLen[0] txNotReady[0] txStalled[0]\r\n"},
        {"a chip that never takes transmit data", [](sim::CpuPort& p, bool on) { p.setTxNeverReady(on); },
         false, "frames: rx[2] rxOversize[0] tx[2] txBadLen[0] txNotReady[1] txStalled[0]\r\n"},
        // A length that is no multiple of 8 loses nothing: the marked last
        // block ends the read.
        {"lengths that are no multiple of 8", [](sim::CpuPort& p, bool on) { p.setRxLengthOdd(on); },
         true, "frames: rx[2] rxOversize[0] tx[3] txBadLen[0] txNotReady[0] txStalled[0]\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            Net net;
            sim::CpuPort& port = net.b->zl().cpuPort();
            c.fault(port, true);
            const auto during = net.send(pingFrame(1, 1, bytesOf("during")));
            EXPECT_EQ(during.size(), c.answeredDuring ? 1u : 0u);
            c.fault(port, false);
            const auto after = net.send(pingFrame(1, 2, bytesOf("after")));
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(get16(after[0], 40), 2u) << "the echo reply to sequence 2";
            EXPECT_EQ(net.b.command("frames"), c.counts);
        });
    }
}

// ---------------------------------------------------------------- the stack on the board

// A frame from the wire as the receiver takes it: the Ethernet padding cut
// off by the IP length. Empty when it is no IPv4 frame.
Bytes ipOnly(const Bytes& f) {
    if (f.size() < 34 || get16(f, 12) != 0x0800) return {};
    const std::size_t len = 14 + get16(f, 16);
    return len <= f.size() ? Bytes(f.begin(), f.begin() + static_cast<long>(len)) : Bytes{};
}

// The initial sequence numbers a booted board gives three connections
// from the peer, each SYN sent a while after the last.
std::vector<std::uint32_t> isnsOfABoot(const sim::BoardOptions& options) {
    std::vector<std::uint32_t> isns;
    test::BootedBoard b{options, [](sim::Board& board) { board.zl().plug(0); }};
    b->zl().onWireTransmit([&isns](int port, const Bytes& f) {
        const Bytes ip = ipOnly(f);
        if (port == 0 && !ip.empty() && ip[23] == 6) isns.push_back(parseTcp(ip).seq);
    });
    for (unsigned i = 0; i < 3; ++i) {
        Tcp syn;
        syn.flags = kSyn;
        syn.sport = 40000 + i;
        syn.seq = 1000;
        syn.options = mssOption(1460);
        b->runFor(7 * sim::kMs);
        EXPECT_TRUE(b->zl().injectFrame(0, tcpFrame(syn)));
        EXPECT_TRUE(b->runUntilIdle());
        Tcp rst = syn;
        rst.flags = kRst;
        rst.seq = 1001;
        EXPECT_TRUE(b->zl().injectFrame(0, tcpFrame(rst)));
        EXPECT_TRUE(b->runUntilIdle());
    }
    EXPECT_EQ(isns.size(), 3u);
    return isns;
}

// The stack's secret comes from the board: the timing of the first frame
// (the seed's jitter on the virtual board) and the boot counter in flash.
// One seed and one flash give one run; another seed, or the next boot of
// the same flash, other numbers.
TEST(StackScenario, InitialSequenceNumbersRepeatOnlyForTheSameSeedAndFlash) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("velmor-isn-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto run = [&](std::uint64_t seed, const std::string& flash) {
        std::vector<std::uint32_t> isns;
        FRESH_PROCESS({
            sim::BoardOptions o;
            o.seed = seed;
            o.flashFile = flash.empty() ? "" : (dir / flash).string();
            const auto got = isnsOfABoot(o);
            std::FILE* f = std::fopen((dir / "isns").c_str(), "w");
            for (const std::uint32_t v : got) std::fprintf(f, "%u\n", v);
            std::fclose(f);
        });
        std::FILE* f = std::fopen((dir / "isns").c_str(), "r");
        unsigned v;
        while (f && std::fscanf(f, "%u", &v) == 1) isns.push_back(v);
        if (f) std::fclose(f);
        return isns;
    };
    const auto seed1 = run(1, "");
    EXPECT_EQ(seed1.size(), 3u);
    EXPECT_EQ(run(1, ""), seed1) << "the same seed, a blank flash: the same numbers";
    const auto seed2 = run(2, "");
    EXPECT_EQ(seed2.size(), 3u);
    for (std::size_t i = 0; i < seed1.size() && i < seed2.size(); ++i) EXPECT_NE(seed1[i], seed2[i]) << i;

    const auto first = run(1, "a.flash");
    fs::copy_file(dir / "a.flash", dir / "b.flash");
    const auto second = run(1, "a.flash");
    EXPECT_EQ(run(1, "b.flash"), second) << "the same flash, booted once more";
    for (std::size_t i = 0; i < first.size() && i < second.size(); ++i)
        EXPECT_NE(first[i], second[i]) << "the boot counter moved on: " << i;
    fs::remove_all(dir);
}

// A SYN flood from forged addresses behind the gateway at `rate` SYNs a
// second, while a client 10 ms away logs in again and again (SYN, the
// greeting and prompt, "e", both FINs; its SYN sent again after 1 and 3 s,
// given up after 6 s; 200 ms between logins) and the console is asked
// "uipstat" every 200 ms.
struct FloodFigures {
    int logins = 0, succeeded = 0, asked = 0, answered = 0, floodSyns = 0;
};

FloodFigures loginsUnderFlood(unsigned rate, int logins) {
    FloodFigures fig;
    test::BootedBoard b{{}, [](sim::Board& board) { board.zl().plug(0); }};
    sim::Board& board = b.board();
    sim::Clock& clock = board.clock();
    sim::Zl50409& zl = board.zl();
    const auto inject = [&](Bytes f, sim::Time after = 20 * sim::kUs) {
        clock.scheduleIn(after, [&zl, f] { zl.injectFrame(0, f); });
    };

    struct Client {
        unsigned port = 30000;
        std::uint32_t seq = 0, ack = 0;
        int state = 0;  // 0 idle, 1 SYN sent, 2 waiting for the prompt, 3 waiting for the goodbye
        std::string text;
        sim::Time started = 0;
        int synsSent = 0;
    } cl;
    const auto segment = [&](unsigned flags, const std::string& data = "") {
        Tcp t;
        t.sport = cl.port;
        t.seq = cl.seq;
        t.ack = cl.ack;
        t.flags = flags;
        t.wnd = 64240;
        t.data = bytesOf(data);
        if (flags & kSyn) t.options = mssOption(1460);
        inject(tcpFrame(t), 10 * sim::kMs);
    };
    std::function<void()> startLogin = [&] {
        if (fig.logins == logins) return;
        ++fig.logins;
        ++cl.port;
        cl.seq = cl.port * 100000u;
        cl.state = 1;
        cl.text.clear();
        cl.started = clock.now();
        cl.synsSent = 1;
        segment(kSyn);
        const unsigned port = cl.port;
        for (const sim::Time again : {1 * sim::kSec, 3 * sim::kSec})
            clock.scheduleIn(again, [&, port] {
                if (cl.port == port && cl.state == 1) segment(kSyn);
            });
        clock.scheduleIn(6 * sim::kSec, [&, port] {
            if (cl.port == port && cl.state != 0) {
                cl.state = 0;
                clock.scheduleIn(200 * sim::kMs, startLogin);
            }
        });
    };
    const Bytes arpReplyGateway = arpFrame(2, config::kIpGateway, kOurIp, kGatewayMac, kOurMac);
    const Bytes arpReplyPeer = arpFrame(2, kPeerIp, kOurIp, kPeerMac, kOurMac);
    zl.onWireTransmit([&](int port, const Bytes& f) {
        if (port != 0 || f.size() < 42) return;
        if (get16(f, 12) == 0x0806) {  // the network answers for the gateway and the client
            if (get32(f, 38) == config::kIpGateway) inject(arpReplyGateway);
            if (get32(f, 38) == kPeerIp) inject(arpReplyPeer);
            return;
        }
        const Bytes ip = ipOnly(f);
        if (ip.empty() || ip[23] != 6 || get32(ip, 30) != kPeerIp) return;
        const Seg s = parseTcp(ip);
        if (s.dport != cl.port || cl.state == 0) return;
        if (s.flags & kRst) {
            cl.state = 0;
            clock.scheduleIn(200 * sim::kMs, startLogin);
            return;
        }
        if (cl.state == 1 && s.flags == (kSyn | kAck)) {
            ++cl.seq;
            cl.ack = s.seq + 1;
            cl.state = 2;
            segment(kAck);
            return;
        }
        if (s.seq != cl.ack || (s.data.empty() && !(s.flags & kFin))) return;
        cl.ack += static_cast<std::uint32_t>(s.data.size()) + ((s.flags & kFin) ? 1 : 0);
        cl.text += textOf(s.data);
        if (cl.state == 2 && cl.text == kGreeting) {
            ++fig.succeeded;
            cl.state = 3;
            segment(kAck | kPsh, "e\r\n");
            cl.seq += 3;
        } else if (cl.state == 3 && (s.flags & kFin)) {
            segment(kFin | kAck);
            ++cl.seq;
            cl.state = 0;
            clock.scheduleIn(200 * sim::kMs, startLogin);
        } else {
            segment(kAck);
        }
    });

    std::uint32_t rng = 0x2545F491u;
    const auto next = [&rng] {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    };
    const sim::Time gap = sim::kSec / rate;
    std::function<void()> flood = [&] {
        if (fig.logins == logins && cl.state == 0) return;
        Tcp syn;
        syn.flags = kSyn;
        syn.sport = 1024 + next() % 60000;
        syn.seq = next();
        const std::uint32_t src = 0xC6336400u | (next() & 0x3FFFu);  // forged, behind the gateway
        zl.injectFrame(0, tcpFrame(syn, src, kGatewayMac));
        ++fig.floodSyns;
        clock.scheduleIn(gap, flood);
    };
    std::function<void()> console = [&] {
        if (fig.logins == logins && cl.state == 0) return;
        board.uart0().type("uipstat\r");
        ++fig.asked;
        clock.scheduleIn(200 * sim::kMs, console);
    };
    flood();
    clock.scheduleIn(100 * sim::kMs, startLogin);
    clock.scheduleIn(150 * sim::kMs, console);
    b->runFor(static_cast<sim::Time>(logins) * 7 * sim::kSec / 10);
    while (fig.logins < logins || cl.state != 0) b->runFor(100 * sim::kMs);
    EXPECT_TRUE(b->runUntilIdle(10 * sim::kSec));
    const std::string out = b.output();
    for (std::size_t at = 0; (at = out.find("uipstat: TCP Packets Retrans", at)) != std::string::npos; ++at)
        ++fig.answered;
    return fig;
}

// The times of timer 1's interrupts the recorder saw: its routine's
// acknowledgement of the match.
std::vector<sim::Time> netTicks(const sim::Recorder& recorder) {
    std::vector<sim::Time> ticks;
    for (const auto& a : recorder.writesTo(lpc::T1_BASE + lpc::TIR))
        if (a.inIrq) ticks.push_back(a.time);
    return ticks;
}

// A segment the peer never acknowledges goes out again on the network's
// timer: timer 1 interrupts, EVT_NET_TIMER runs the stack's poll, and the
// frame writer hands the segment to the chip's CPU port once more. The
// greeting leaves with the handshake's end, and again three ticks later
// (1 to 1.5 s: the first period is cut short), a moment after a tick.
TEST(StackScenario, AnUnacknowledgedSegmentIsSentAgainThroughTheFrameWriterOnTheTimer) {
    FRESH_PROCESS({
        Net net;
        struct Sent {
            sim::Time at;
            Seg seg;
        };
        std::vector<Sent> fromCpu;  // TCP segments the writer handed to the chip
        net.b->zl().onFrame([&fromCpu](const sim::Zl50409::FrameRecord& r) {
            const Bytes ip = ipOnly(r.bytes);
            if (r.entering && r.port == 8 && !ip.empty() && ip[23] == 6) fromCpu.push_back({r.time, parseTcp(ip)});
        });
        net.b->recorder().start();
        Tcp syn;
        syn.flags = kSyn;
        syn.seq = 1000;
        syn.options = mssOption(1460);
        net.send(tcpFrame(syn));
        ASSERT_EQ(fromCpu.size(), 1u);
        ASSERT_EQ(fromCpu[0].seg.flags, kSyn | kAck);
        Tcp ack = syn;
        ack.flags = kAck;
        ack.seq = 1001;
        ack.ack = fromCpu[0].seg.seq + 1;
        ack.options.clear();
        const std::vector<Bytes> greeting = net.send(tcpFrame(ack));
        ASSERT_EQ(fromCpu.size(), 2u);
        EXPECT_EQ(textOf(fromCpu[1].seg.data), kGreeting);
        net.out.clear();
        net.b->runFor(2 * sim::kSec);
        net.b->recorder().stop();
        ASSERT_EQ(fromCpu.size(), 3u) << "sent once more, and only once in 2 s";
        const Sent& first = fromCpu[1];
        const Sent& again = fromCpu[2];
        EXPECT_EQ(again.seg.seq, first.seg.seq);
        EXPECT_EQ(again.seg.data, first.seg.data);
        EXPECT_EQ(again.seg.flags, first.seg.flags);
        EXPECT_GT(again.at - first.at, 1 * sim::kSec);
        EXPECT_LE(again.at - first.at, 1500 * sim::kMs);
        const std::vector<sim::Time> ticks = netTicks(net.b->recorder());
        const auto after = std::find_if(ticks.rbegin(), ticks.rend(), [&](sim::Time t) { return t <= again.at; });
        ASSERT_NE(after, ticks.rend());
        EXPECT_EQ(std::count_if(ticks.begin(), ticks.end(), [&](sim::Time t) { return t > first.at && t <= again.at; }), 3)
            << "the third tick since the greeting";
        EXPECT_LT(again.at - *after, 5 * sim::kMs) << "sent in the tick's round";
        ASSERT_EQ(net.out.size(), 1u);
        const Bytes sentAgain = ipOnly(net.out[0]), sentFirst = ipOnly(greeting.at(0));
        ASSERT_GT(sentFirst.size(), 34u);
        EXPECT_EQ(Bytes(sentAgain.begin() + 34, sentAgain.end()), Bytes(sentFirst.begin() + 34, sentFirst.end()))
            << "the same segment on the cable (in a datagram of its own)";
    });
}

// The ARP table ages on the network's timer, every 20th tick (10 s): an
// entry nothing refreshes goes 20 minutes after it was learned, and the
// board asks again. Pings from a host behind the gateway are answered
// through the gateway's entry, which their packets never refresh (a
// neighbour's own packets would). The network answers the board's ARP
// requests for the gateway.
TEST(StackScenario, TheGatewaysArpEntryAgesOnTheTimerAndTheBoardAsksAgain) {
    FRESH_PROCESS({
        Net net;
        sim::Zl50409& zl = net.b->zl();
        sim::Clock& clock = net.b->clock();
        int asked = 0, answered = 0;
        zl.onWireTransmit([&](int port, const Bytes& f) {
            if (port != 0 || f.size() < 42) return;
            if (get16(f, 12) == 0x0806 && get16(f, 20) == 1 && get32(f, 38) == config::kIpGateway) {
                ++asked;
                clock.scheduleIn(20 * sim::kUs, [&zl] {
                    zl.injectFrame(0, arpFrame(2, config::kIpGateway, kOurIp, kGatewayMac, kOurMac));
                });
            }
            const Bytes ip = ipOnly(f);
            if (!ip.empty() && ip[23] == 1 && ip[34] == 0 && get32(ip, 30) == kFarIp) ++answered;
        });
        // What a ping from behind the gateway brought: ARP requests, echo replies.
        unsigned seq = 0;
        const auto ping = [&] {
            const int a = asked, r = answered;
            Ip ip;
            ip.src = kFarIp;
            net.send(ethFrame(ipPacket(ip, icmpMessage(8, 7, ++seq, bytesOf("far"))), 0x0800, kOurMac, kGatewayMac));
            return std::pair{asked - a, answered - r};
        };
        EXPECT_EQ(ping(), std::pair(1, 0)) << "the gateway unknown: the board asks (the reply is lost)";
        const sim::Time learned = clock.now();
        EXPECT_EQ(ping(), std::pair(0, 1));
        net.b->runFor(learned + 1185 * sim::kSec - clock.now());
        EXPECT_EQ(ping(), std::pair(0, 1)) << "19 3/4 minutes later: still known";
        net.b->runFor(learned + 1201 * sim::kSec - clock.now());
        EXPECT_EQ(ping(), std::pair(1, 0)) << "20 minutes: gone, the board asks again";
        EXPECT_EQ(ping(), std::pair(0, 1));
    });
}

TEST(StackScenario, LoginsSucceedThroughASynFloodAndTheConsoleKeepsAnswering) {
    struct Case {
        unsigned rate;
        int atLeast;  // per cent of logins that must succeed
    };
    for (const Case c : {Case{400, 95}, Case{1000, 0}}) {
        FRESH_PROCESS({
            const FloodFigures fig = loginsUnderFlood(c.rate, 20);
            std::printf("[ flood ] %u SYN/s: %d of %d logins (%d flood SYNs); the console answered %d of %d\n",
                        c.rate, fig.succeeded, fig.logins, fig.floodSyns, fig.answered, fig.asked);
            EXPECT_GE(fig.succeeded * 100, c.atLeast * fig.logins) << c.rate << " SYN/s";
            EXPECT_EQ(fig.answered, fig.asked) << "the console";
            EXPECT_GE(fig.asked, 5);
        });
    }
}

}  // namespace
