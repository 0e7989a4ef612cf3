// The emulated core stopped and resumed at block boundaries (as a deadline
// that lands while the firmware is busy does) goes on exactly where it
// stopped: the same inputs give the same register accesses, console and
// frames whether the core ran through or was stopped again and again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu_image.h"
#include "harness.h"
#include "sim/cpuport.h"
#include "sim/emu/arm7.h"
#include "sim/emu/gdbstub.h"
#include "test_uip_frames.h"

namespace {

using uiptest::Bytes;

const std::string& kFirmware = test::kFirmwareImage;

// A gdb packet with its checksum.
std::string gdbPacket(const std::string& data) {
    unsigned sum = 0;
    for (char c : data) sum += static_cast<unsigned char>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + data + tail;
}

// The image booted on a fresh board, everything it does recorded from
// reset: register accesses, console output, frames leaving port 0. Under
// gdb, a breakpoint is set where the firmware never goes (the prefetch
// abort vector) and the core continued: a code hook exists all along.
struct Session {
    std::unique_ptr<sim::Board> board = std::make_unique<sim::Board>();
    std::unique_ptr<sim::Arm7> arm = std::make_unique<sim::Arm7>(*board);
    sim::GdbStub gdb;
    int gdbClient = -1;
    std::string console;
    std::vector<Bytes> frames;

    Session(std::uint64_t preemptEvery, bool underGdb, bool exact = false) {
        std::string err;
        EXPECT_TRUE(arm->load(kFirmware, err)) << err;
        arm->exactInterrupts(exact);
        arm->preemptEvery(preemptEvery);
        if (underGdb) attachGdb();
        board->zl().plug(0);
        board->zl().onWireTransmit([this](int port, const Bytes& f) {
            if (port == 0) frames.push_back(f);
        });
        board->recorder().start();
        settle();
    }
    void attachGdb() {
        std::string err;
        ASSERT_TRUE(gdb.listen("tcp:127.0.0.1:0", err)) << err;
        gdbClient = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(gdb.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(gdbClient, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // All of it queued before the stub reads any: no acks after the
        // first reply, the breakpoint, continue.
        const std::string moves = gdbPacket("QStartNoAckMode") + "+" + gdbPacket("Z0,c,4") + gdbPacket("c");
        ASSERT_EQ(write(gdbClient, moves.data(), moves.size()), static_cast<ssize_t>(moves.size()));
        arm->attachGdb(gdb);
    }
    ~Session() {
        arm.reset();  // detached before the board goes
        if (gdbClient >= 0) close(gdbClient);
    }
    void settle() {
        // Far more than any step here takes: a core that re-runs a block
        // and loops stops here rather than hang.
        EXPECT_TRUE(board->runUntilIdle(sim::kSec));
        console += board->uart0().takeOutput();
    }
    // A frame from the wire; returns the frames the board sent meanwhile.
    std::vector<Bytes> exchange(const Bytes& frame) {
        const std::size_t before = frames.size();
        board->zl().injectFrame(0, frame);
        settle();
        return {frames.begin() + static_cast<long>(before), frames.end()};
    }
    void type(const std::string& line) {
        board->uart0().type(line + "\r");
        settle();
    }
};

// Runs the scenario on a core that runs through and on one stopped before
// every `every`-th block; the two must not differ in anything the board saw.
void expectPreemptionChangesNothing(std::uint64_t every, const std::function<void(Session&)>& scenario,
                                    bool underGdb = false, bool exact = false) {
    FRESH_PROCESS({
        std::vector<sim::Access> plainAccesses;
        std::string plainConsole;
        std::vector<Bytes> plainFrames;
        std::vector<std::uint8_t> plainFlash;
        std::uint64_t plainInstructions = 0;
        {
            Session s(0, false, exact);
            scenario(s);
            plainAccesses = s.board->recorder().accesses();
            plainConsole = s.console;
            plainFrames = s.frames;
            plainInstructions = s.arm->instructions();
            plainFlash.assign(s.board->flash().bytes(), s.board->flash().bytes() + sim::Flash::kSize);
            EXPECT_EQ(s.arm->preemptions(), 0u);
        }
        Session s(every, underGdb, exact);
        scenario(s);
        const auto& accesses = s.board->recorder().accesses();
        std::printf("[ figures  ] %llu instructions, %zu register accesses, %llu stops (every %llu blocks)\n",
                    static_cast<unsigned long long>(plainInstructions), plainAccesses.size(),
                    static_cast<unsigned long long>(s.arm->preemptions()),
                    static_cast<unsigned long long>(every));
        EXPECT_GT(s.arm->preemptions(), plainInstructions / (every * 16)) << "the core was hardly stopped";
        EXPECT_EQ(s.arm->instructions(), plainInstructions);
        EXPECT_EQ(s.console, plainConsole);
        EXPECT_TRUE(s.frames == plainFrames) << s.frames.size() << " frames, before " << plainFrames.size();
        EXPECT_TRUE(std::equal(plainFlash.begin(), plainFlash.end(), s.board->flash().bytes())) << "flash";
        ASSERT_EQ(accesses.size(), plainAccesses.size());
        for (std::size_t i = 0; i < accesses.size(); ++i)
            ASSERT_EQ(sim::toString(accesses[i]), sim::toString(plainAccesses[i])) << "access " << i;
    });
}

}  // namespace

// An echo request every 300 us, the board run for 300 us at a time through
// the public API: most deadlines land while the firmware is inside the
// frame path. Every request the chip queued is answered; none faults.
TEST(EmulatedImage, PingFloodInShortRunsIsAnsweredThroughout) {
    REQUIRE_FIRMWARE();
    FRESH_PROCESS({
        sim::Board board;
        sim::Arm7 arm(board);
        std::string err;
        ASSERT_TRUE(arm.load(kFirmware, err)) << err;
        board.zl().plug(0);
        ASSERT_TRUE(board.runUntilIdle());
        unsigned replies = 0;
        board.zl().onWireTransmit([&](int port, const Bytes& f) {
            if (port == 0 && f.size() >= 42 && f[23] == 1 && f[34] == 0) ++replies;
        });
        constexpr unsigned kRequests = 700;  // 210 ms
        for (unsigned i = 0; i < kRequests; ++i) {
            board.zl().injectFrame(0, uiptest::pingFrame(1, i, Bytes(56, 0xA5)));
            board.runFor(300 * sim::kUs);
        }
        board.runUntilIdle();
        // The first request's reply may be an ARP request instead; the
        // requests not queued found the queue full while the board was busy.
        const auto& port = board.zl().cpuPort().counters();
        EXPECT_EQ(port.rxQueued + port.rxQueueFull, kRequests);
        EXPECT_GE(replies + 1, port.rxQueued);
        EXPECT_GT(replies, kRequests / 2);
    });
}

// Echo requests back to back, each injected while the board still works on
// the one before, and pings of every size the frame path handles.
TEST(EmulatedImage, PreemptionChangesNothingInAPingFlood) {
    REQUIRE_FIRMWARE();
    expectPreemptionChangesNothing(1, [](Session& s) {
        for (unsigned i = 0; i < 24; ++i) {
            s.board->zl().injectFrame(0, uiptest::pingFrame(1, i, Bytes(8 + 61 * i, static_cast<std::uint8_t>(i))));
            s.board->runFor(150 * sim::kUs);
        }
        s.settle();
        s.type("uipstat");
    });
}

// The same under gdb with a breakpoint set (one that is never hit): Unicorn
// then leaves pc where it was after a stop, and the core must still go on
// at the block it stopped before.
TEST(EmulatedImage, PreemptionChangesNothingUnderGdbWithABreakpointSet) {
    REQUIRE_FIRMWARE();
    expectPreemptionChangesNothing(
        1,
        [](Session& s) {
            for (unsigned i = 0; i < 8; ++i) {
                s.board->zl().injectFrame(0, uiptest::pingFrame(1, i, Bytes(8 + 181 * i, static_cast<std::uint8_t>(i))));
                s.board->runFor(150 * sim::kUs);
            }
            s.settle();
            s.type("setmac 1 2 3");
        },
        true);
}

// A telnet session over frames: handshake, greeting, commands, close.
TEST(EmulatedImage, PreemptionChangesNothingInATelnetSession) {
    REQUIRE_FIRMWARE();
    expectPreemptionChangesNothing(1, [](Session& s) {
        using namespace uiptest;
        std::uint32_t seq = 1000, ack = 0;
        // Sends a segment, then acknowledges what the board sends until it
        // sends nothing more.
        auto send = [&](unsigned flags, const std::string& data) {
            Tcp t;
            t.seq = seq;
            t.ack = ack;
            t.flags = flags;
            t.data = bytesOf(data);
            seq += static_cast<std::uint32_t>(data.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
            auto replies = s.exchange(tcpFrame(t));
            for (int rounds = 0; !replies.empty() && rounds < 50; ++rounds) {
                bool owed = false;
                for (Bytes r : replies) {
                    if (r.size() < 54 || r[23] != 6) continue;
                    r.resize(14 + get16(r, 16));  // without the padding to 60 bytes
                    const Seg g = parseTcp(r);
                    ack = g.seq + static_cast<std::uint32_t>(g.data.size()) + ((g.flags & (kSyn | kFin)) ? 1 : 0);
                    owed = owed || !g.data.empty() || (g.flags & (kSyn | kFin));
                }
                if (!owed) break;
                Tcp a;
                a.seq = seq;
                a.ack = ack;
                replies = s.exchange(tcpFrame(a));
            }
        };
        send(kSyn, "");
        send(kAck, "");
        for (const char* line : {"s\r\n", "?\r\n", "s\r\n"}) send(kAck | kPsh, line);
        send(kAck | kPsh, "e\r\n");
        send(kAck | kFin, "");
        std::string text;
        for (const Bytes& f : s.frames)
            if (f.size() > 54 && f[23] == 6) text += textOf(Bytes(f.begin() + 54, f.begin() + 14 + get16(f, 16)));
        EXPECT_NE(text.find("uIP command shell"), std::string::npos) << text;
        EXPECT_NE(text.find("tcp: rst"), std::string::npos) << text;
    });
}

// setmac until the non-volatile store has compacted (an erase and a copy
// through the boot ROM's IAP entry), then getmac.
TEST(EmulatedImage, PreemptionChangesNothingInAStoreCompaction) {
    REQUIRE_FIRMWARE();
    expectPreemptionChangesNothing(1, [](Session& s) {
        for (unsigned i = 0; i < 200 && s.board->flash().erases() < 2; ++i)
            s.type("setmac 1 2 " + std::to_string(i % 250));
        EXPECT_GE(s.board->flash().erases(), 2u);
        s.type("getmac");
    });
}

// The same in the exact interrupt mode, where a code hook exists all along
// (Unicorn then leaves pc stale after every stop): the stopped core goes
// on where it stopped, interrupts still taken at their instructions.
TEST(EmulatedImage, PreemptionChangesNothingWithExactInterrupts) {
    REQUIRE_FIRMWARE();
    expectPreemptionChangesNothing(
        1,
        [](Session& s) {
            for (unsigned i = 0; i < 8; ++i) {
                s.board->zl().injectFrame(0, uiptest::pingFrame(1, i, Bytes(8 + 101 * i, static_cast<std::uint8_t>(i))));
                s.board->runFor(150 * sim::kUs);
            }
            s.settle();
            s.type("zl read fff");
        },
        false, true);
}
