// Cost figures of the frame path and the switch bus, as counts: register
// accesses the virtual board records (host build of the firmware) and, with
// --image, instructions the emulated ARM7 executes running the real image.
// A benchmark, not a test: it prints figures and checks no limit.
//
//   velmor-bench [--image build/arm/firmware.elf]
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/lpc_clock.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "board/velmor_rev2.h"
#include "services/config.h"
#include "services/timer0.h"
#include "sim/board.h"
#include "sim/cpuport.h"
#include "sim/emu/arm7.h"
#include "sim/zl50409.h"
#include "switch/zarlink.h"
#include "switch/zl_bus.h"
#include "switch/zl_frame.h"
#include "uip/uip.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

const Bytes kOurMac = {0x02, 0xA7, 0x3E, 0x01, 0x02, 0x02};
const Bytes kPeerMac = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x02};
constexpr std::uint32_t kPeerIp = (config::kIpAddr & config::kIpNetmask) | 0x64;

void put16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}
std::uint16_t inetSum(const Bytes& b, std::size_t from, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < len; i += 2) sum += (b[from + i] << 8) | (i + 1 < len ? b[from + i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An echo request from a neighbour on the board's subnet with `payload`
// bytes of data.
Bytes echoRequest(std::size_t payload, unsigned seq) {
    Bytes f(14 + 20 + 8 + payload);
    std::memcpy(f.data(), kOurMac.data(), 6);
    std::memcpy(f.data() + 6, kPeerMac.data(), 6);
    put16(f, 12, 0x0800);
    f[14] = 0x45;
    put16(f, 16, static_cast<unsigned>(20 + 8 + payload));
    put16(f, 18, seq);
    f[22] = 64;
    f[23] = 1;
    put32(f, 26, kPeerIp);
    put32(f, 30, config::kIpAddr);
    put16(f, 24, inetSum(f, 14, 20));
    f[34] = 8;
    put16(f, 38, 0x1234);
    put16(f, 40, seq);
    for (std::size_t i = 0; i < payload; ++i) f[42 + i] = static_cast<std::uint8_t>(i);
    put16(f, 36, inetSum(f, 34, 8 + payload));
    return f;
}

// A broadcast of a type the board does not take: read from the CPU port and
// dropped, nothing sent back.
Bytes strayBroadcast(std::size_t len) {
    Bytes f(len, 0x5A);
    std::memset(f.data(), 0xFF, 6);
    std::memcpy(f.data() + 6, kPeerMac.data(), 6);
    put16(f, 12, 0x88B5);
    return f;
}

// ---- host build: register accesses --------------------------------------

std::function<void()> g_body;
int bodyEntry() {
    g_body();
    for (;;) {
        cpu::setCpsr(cpu::getCpsr() & ~0x80u);
        cpu::idleWait();
    }
}

// Register accesses: all of them, and the switch bus cycles' (port 0, and
// the RTC register read for the strobe delays); the rest are mostly timer 0
// reads in the transmit readiness waits, which last as long as the chip
// takes to drain its FIFO.
struct Accesses {
    std::size_t all = 0, bus = 0;
};
Accesses count(const sim::Recorder& r) {
    Accesses n;
    for (const auto& a : r.accesses()) {
        ++n.all;
        if ((a.addr >= lpc::IO0PIN && a.addr <= lpc::IO0CLR) || a.addr == lpc::RTC_CTIME0) ++n.bus;
    }
    return n;
}

// Runs body as the firmware with the bus and timer 0 up; returns the
// register accesses of what `measured` did inside it.
Accesses accessesOf(const std::function<void(sim::Board&)>& setUp, const std::function<void()>& measured) {
    sim::Board board;
    if (setUp) setUp(board);
    Accesses n;
    g_body = [&] {
        lpcClockInit();
        velmorInit();
        timer0Init();
        board.recorder().clear();
        board.recorder().start();
        measured();
        board.recorder().stop();
        n = count(board.recorder());
    };
    board.boot(bodyEntry);
    board.runUntilIdle();
    return n;
}

Accesses frameWriteAccesses(unsigned len) {
    return accessesOf({}, [len] {
        for (unsigned i = 0; i < sizeof uip_buf; ++i) uip_buf[i] = static_cast<std::uint8_t>(i);
        uip_len = static_cast<std::uint16_t>(len);
        uip_appdata = uip_buf + 54;
        zarlinkEthFrameWrite();
    });
}

Accesses frameReadAccesses(unsigned len) {
    return accessesOf(
        [len](sim::Board& b) {
            b.zl().plug(0);
            b.zl().injectFrame(0, strayBroadcast(len));
        },
        [] { (void)zarlinkEthFrameRead(); });
}

void perByte(const char* what, unsigned small, Accesses a, unsigned big, Accesses b) {
    std::printf("  %s: %u B %zu (bus %zu), %u B %zu (bus %zu) accesses: %.2f per byte, bus %.2f\n", what,
                small, a.all, a.bus, big, b.all, b.bus, double(b.all - a.all) / (big - small),
                double(b.bus - a.bus) / (big - small));
}

void hostFigures() {
    std::printf("Host build, register accesses as the virtual board records them\n");
    const Accesses rd = accessesOf({}, [] { (void)zarlinkIndexedRead(0xFFF); });
    const Accesses wr = accessesOf({}, [] { zarlinkIndexedWrite(0x300, 0x02); });
    std::printf("  zarlinkIndexedRead   %zu accesses\n", rd.all);
    std::printf("  zarlinkIndexedWrite  %zu accesses\n", wr.all);
    perByte("frame write", 60, frameWriteAccesses(60), 1502, frameWriteAccesses(1502));
    perByte("frame read", 64, frameReadAccesses(64), 1496, frameReadAccesses(1496));
}

// ---- a booted board, host build or image ----------------------------------

struct Booted {
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::Arm7> arm;
    double bootWallMs = 0;
    double bootVirtualMs = 0;

    // Instructions of each call of the probed functions (image only).
    struct Calls {
        const char* name;
        unsigned accesses;
        std::vector<std::uint64_t> instructions;
    };
    std::vector<Calls> calls;

    struct Probed {
        const char* name;
        const char* symbol;  // as the image's symbol table has it
        unsigned accesses;   // peripheral accesses a call needs
    };
    explicit Booted(const std::string& image, const std::vector<Probed>& probed = {}) {
        board = std::make_unique<sim::Board>();
        board->zl().plug(0);
        const auto t0 = Clock::now();
        if (image.empty()) {
            board->boot(sim::firmwareReset);
        } else {
            arm = std::make_unique<sim::Arm7>(*board);
            std::string err;
            if (!arm->load(image, err)) {
                std::fprintf(stderr, "velmor-bench: %s\n", err.c_str());
                std::exit(2);
            }
            calls.reserve(probed.size());
            for (const Probed& p : probed) {
                calls.push_back({p.name, p.accesses, {}});
                auto* v = &calls.back().instructions;
                if (const std::uint32_t at = arm->symbol(p.symbol))
                    arm->probe(at, [v](std::uint64_t n) { v->push_back(n); });
            }
        }
        board->runUntilIdle();
        bootWallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        bootVirtualMs = double(board->clock().now()) / double(sim::kMs);
        board->uart0().takeOutput();
    }
    std::uint64_t instructions() const { return arm ? arm->instructions() : 0; }

    // Injects a frame on port 0 and runs until idle; returns the frames that
    // left port 0.
    std::vector<Bytes> exchange(const Bytes& frame) {
        std::vector<Bytes> out;
        const int id = board->zl().onWireTransmit([&](int port, const Bytes& f) {
            if (port == 0) out.push_back(f);
        });
        board->zl().injectFrame(0, frame);
        board->runUntilIdle();
        board->zl().removeWireListener(id);
        return out;
    }
};

struct PingCost {
    Accesses accesses;
    std::uint64_t instructions = 0;
    bool answered = false;
};

PingCost ping(Booted& b, std::size_t payload, unsigned seq) {
    b.board->recorder().clear();
    b.board->recorder().start();
    const std::uint64_t i0 = b.instructions();
    const auto replies = b.exchange(echoRequest(payload, seq));
    b.board->recorder().stop();
    PingCost c;
    c.accesses = count(b.board->recorder());
    c.instructions = b.instructions() - i0;
    c.answered = replies.size() == 1 && replies[0].size() >= 42 && replies[0][34] == 0;
    return c;
}

// Cost of one frame in: instructions (image) and accesses from its arrival
// until the board is idle again.
struct FrameCost {
    Accesses accesses;
    std::uint64_t instructions = 0;
    std::size_t replies = 0;
};

FrameCost frameCost(Booted& b, const Bytes& frame) {
    b.board->recorder().clear();
    b.board->recorder().start();
    const std::uint64_t i0 = b.instructions();
    FrameCost c;
    c.replies = b.exchange(frame).size();
    b.board->recorder().stop();
    c.accesses = count(b.board->recorder());
    c.instructions = b.instructions() - i0;
    return c;
}

// Per byte, from frames of two sizes: what the frame path costs beyond
// what every frame costs (interrupt, event, dispatch).
//   R: a stray broadcast, read and dropped: the reader alone;
//   B: an echo request with a bad ICMP checksum: the reader and one
//      checksum pass;
//   P: an echo request answered: the reader, two checksum passes (the
//      request's and the reply's) and the writer.
// The writer is then P - 2B + R per byte. With the chip's transmit FIFO
// draining at once, so that no readiness wait is spent waiting.
void imageFrameFigures(const std::string& image) {
    Booted b(image);
    b.board->zl().cpuPort().setTxDrainTime(0);
    frameCost(b, echoRequest(56, 1));  // the peer's address is learnt from the first
    constexpr std::size_t kSmall = 64, kBig = 1456;  // payload bytes; frames of 106 and 1498 bytes
    auto perByte = [&](const std::function<Bytes(std::size_t, unsigned)>& make, std::size_t want) {
        const FrameCost s = frameCost(b, make(kSmall, 2)), l = frameCost(b, make(kBig, 3));
        if (s.replies != want || l.replies != want) std::printf("  (unexpected replies: %zu, %zu)\n", s.replies, l.replies);
        return double(l.instructions - s.instructions) / double(kBig - kSmall);
    };
    const double r = perByte([](std::size_t n, unsigned) { return strayBroadcast(42 + n); }, 0);
    const double bad = perByte(
        [](std::size_t n, unsigned seq) {
            Bytes f = echoRequest(n, seq);
            f[36] ^= 0x55;
            return f;
        },
        0);
    const double p = perByte([](std::size_t n, unsigned seq) { return echoRequest(n, seq); }, 1);
    std::printf("  instructions per byte (transmit FIFO draining at once): read %.2f, checksum %.2f, written %.2f\n",
                r, bad - r, p - 2 * bad + r);
}

void pingFigures(const std::string& image) {
    Booted b(image);
    const char* what = image.empty() ? "Host build" : "Image";
    std::printf("%s, boot to the first prompt: %.1f ms wall, %.2f ms virtual", what, b.bootWallMs, b.bootVirtualMs);
    if (!image.empty())
        std::printf(", %llu instructions", static_cast<unsigned long long>(b.instructions()));
    std::printf("\n");
    ping(b, 56, 1);  // the peer's address is learnt from the first
    const PingCost small = ping(b, 56, 2), big = ping(b, 1400, 3);
    std::printf("  ping, 56 data bytes (98-byte frame): %zu accesses (bus %zu)", small.accesses.all,
                small.accesses.bus);
    if (!image.empty()) std::printf(", %llu instructions", static_cast<unsigned long long>(small.instructions));
    std::printf("%s\n", small.answered ? "" : "  (NOT ANSWERED)");
    std::printf("  ping, 1400 data bytes: %zu accesses (bus %zu)", big.accesses.all, big.accesses.bus);
    if (!image.empty()) std::printf(", %llu instructions", static_cast<unsigned long long>(big.instructions));
    std::printf("%s\n", big.answered ? "" : "  (NOT ANSWERED)");
}

}  // namespace

// A TCP peer on port 0 for the telnet server: handshake, a line, the
// replies' acknowledgements, the close.
struct TcpPeer {
    Booted& b;
    std::uint32_t seq = 1000, ack = 0;
    std::uint16_t port = 40000;

    Bytes segment(std::uint8_t flags, const std::string& data) {
        Bytes f(54 + data.size());
        std::memcpy(f.data(), kOurMac.data(), 6);
        std::memcpy(f.data() + 6, kPeerMac.data(), 6);
        put16(f, 12, 0x0800);
        f[14] = 0x45;
        put16(f, 16, static_cast<unsigned>(40 + data.size()));
        f[22] = 64;
        f[23] = 6;
        put32(f, 26, kPeerIp);
        put32(f, 30, config::kIpAddr);
        put16(f, 24, inetSum(f, 14, 20));
        put16(f, 34, port);
        put16(f, 36, 23);
        put32(f, 38, seq);
        put32(f, 42, ack);
        f[46] = 0x50;
        f[47] = flags;
        put16(f, 48, 4096);
        std::memcpy(f.data() + 54, data.data(), data.size());
        // The checksum over the pseudo header and the segment.
        Bytes ps(12 + 20 + data.size());
        std::memcpy(ps.data(), f.data() + 26, 8);
        ps[9] = 6;
        put16(ps, 10, static_cast<unsigned>(20 + data.size()));
        std::memcpy(ps.data() + 12, f.data() + 34, 20 + data.size());
        put16(f, 50, inetSum(ps, 0, ps.size()));
        seq += static_cast<std::uint32_t>(data.size()) + ((flags & 0x03) ? 1 : 0);
        return f;
    }
    // Sends a segment, acknowledges what comes back until nothing does;
    // returns the text received.
    std::string send(std::uint8_t flags, const std::string& data = "") {
        std::string text;
        auto replies = b.exchange(segment(flags, data));
        while (!replies.empty()) {
            bool owed = false;
            for (const Bytes& r : replies) {
                if (r.size() < 54 || r[23] != 6) continue;
                const std::size_t hl = (r[46] >> 4) * 4u, total = (r[16] << 8 | r[17]);
                const std::size_t n = total - 20 - hl;
                const std::uint32_t rseq = static_cast<std::uint32_t>(r[38] << 24 | r[39] << 16 | r[40] << 8 | r[41]);
                text.append(r.begin() + 34 + static_cast<long>(hl), r.begin() + 34 + static_cast<long>(hl + n));
                ack = rseq + static_cast<std::uint32_t>(n) + ((r[47] & 0x03) ? 1 : 0);
                owed = owed || n != 0 || (r[47] & 0x03);
            }
            if (!owed) break;
            replies = b.exchange(segment(0x10, ""));
        }
        return text;
    }
};

std::string command(Booted& b, const std::string& line) {
    b.board->uart0().type(line + "\r");
    b.board->runUntilIdle();
    return b.board->uart0().takeOutput();
}

// Instructions per call of the bus's indexed operations, the high-water
// mark of each stack after boot, console commands, pings and a telnet
// session.
void imageCallAndStackFigures(const std::string& image) {
    // The bus needs 49 peripheral accesses for a read, 48 for a write.
    Booted b(image, {{"zarlinkIndexedRead", "_Z18zarlinkIndexedReadt", 49},
                     {"zarlinkIndexedWrite", "_Z19zarlinkIndexedWriteth", 48}});
    for (const char* line : {"help", "zl read fff", "quick", "setmac 1 2 3", "getmac", "uipstat", "rmon",
                             "portmgr", "eeprobe", "mii 8 1", "trunk 1 2 3"})
        command(b, line);
    ping(b, 56, 1);
    ping(b, 1400, 2);
    TcpPeer peer{b};
    const std::string greeting = peer.send(0x02);  // SYN
    peer.send(0x10);                               // ACK
    const std::string stats = peer.send(0x18, "s\r\n");
    peer.send(0x18, "e\r\n");
    peer.send(0x11);  // FIN
    std::printf("  telnet session over frames: %s\n",
                stats.find("tcp: rst") != std::string::npos ? "greeting, \"s\" and \"e\" answered"
                                                            : "NOT ANSWERED");
    // The least a call took is its own cost; more means an interrupt
    // routine ran inside the call (after the bus guard let IRQ in again).
    for (const auto& c : b.calls) {
        if (c.instructions.empty()) {
            std::printf("  %s: not called\n", c.name);
            continue;
        }
        std::uint64_t lo = ~0ull, hi = 0;
        std::size_t atLo = 0;
        for (auto n : c.instructions) lo = std::min(lo, n), hi = std::max(hi, n);
        for (auto n : c.instructions) atLo += n == lo;
        std::printf("  %-20s %llu instructions for %u peripheral accesses (%.2f per access); %zu of %zu calls, "
                    "the longest %llu\n",
                    c.name, static_cast<unsigned long long>(lo), c.accesses, double(lo) / c.accesses, atLo,
                    c.instructions.size(), static_cast<unsigned long long>(hi));
    }
    static constexpr const char* kStacks[] = {"usr", "irq", "fiq", "svc", "abt", "und"};
    std::uint32_t bottom = b.arm->symbol("__stacks_start");
    for (const char* m : kStacks) {
        const std::uint32_t top = b.arm->symbol(std::string("__stack_") + m + "_top");
        std::uint32_t lowest = top;
        for (std::uint32_t a = top; a > bottom; a -= 4)
            if (b.arm->readWord(a - 4) != 0xDEADBEEFu) lowest = a - 4;
        std::printf("  stack %-3s %4u bytes, high-water mark %4u bytes\n", m, top - bottom, top - lowest);
        bottom = top;
    }
}

int main(int argc, char** argv) {
    CLI::App app("Cost figures of the Velmor firmware, as counts");
    std::string image;
    app.add_option("--image", image, "the ARM image (.elf) to measure on the emulated core");
    CLI11_PARSE(app, argc, argv);

    hostFigures();
    pingFigures("");
    if (!image.empty()) {
        pingFigures(image);
        imageFrameFigures(image);
        imageCallAndStackFigures(image);
    }
    return 0;
}
