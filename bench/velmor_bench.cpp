// Cost figures of the frame path and the switch bus, as counts: register
// accesses the virtual board records (host build of the firmware) and, with
// --image, instructions the emulated ARM7 executes running the real image.
// A benchmark, not a test: it prints figures and checks no limit.
//
//   velmor-bench [--image build/arm/firmware.elf]
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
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

// The figures as people read them: on stdout, or on stderr with --json
// (stdout then carries the JSON object alone).
FILE* g_text = stdout;
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(g_text, format, ap);
    va_end(ap);
}

// The figures for scripts, in the order measured.
std::vector<std::pair<std::string, double>> g_json;
void record(const std::string& key, double value) { g_json.emplace_back(key, value); }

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
    say("  %s: %u B %zu (bus %zu), %u B %zu (bus %zu) accesses: %.2f per byte, bus %.2f\n", what,
                small, a.all, a.bus, big, b.all, b.bus, double(b.all - a.all) / (big - small),
                double(b.bus - a.bus) / (big - small));
}

void hostFigures() {
    say("Host build, register accesses as the virtual board records them\n");
    const Accesses rd = accessesOf({}, [] { (void)zarlinkIndexedRead(0xFFF); });
    const Accesses wr = accessesOf({}, [] { zarlinkIndexedWrite(0x300, 0x02); });
    say("  zarlinkIndexedRead   %zu accesses\n", rd.all);
    say("  zarlinkIndexedWrite  %zu accesses\n", wr.all);
    perByte("frame write", 60, frameWriteAccesses(60), 1502, frameWriteAccesses(1502));
    perByte("frame read", 64, frameReadAccesses(64), 1496, frameReadAccesses(1496));
}

// ---- a booted board, host build or image ----------------------------------

struct Booted {
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::Arm7> arm;
    double bootWallMs = 0;
    double bootVirtualMs = 0;

    // Instructions and cycles of each call of the probed functions (image
    // only).
    struct Calls {
        const char* name;
        unsigned accesses;
        std::vector<std::uint64_t> instructions, cycles;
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
                calls.push_back({p.name, p.accesses, {}, {}});
                Calls* c = &calls.back();
                if (const std::uint32_t at = arm->symbol(p.symbol))
                    arm->probe(at, [c](std::uint64_t n, std::uint64_t cycles) {
                        c->instructions.push_back(n);
                        c->cycles.push_back(cycles);
                    });
            }
        }
        board->runUntilIdle();
        bootWallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        bootVirtualMs = double(board->clock().now()) / double(sim::kMs);
        board->uart0().takeOutput();
    }
    std::uint64_t instructions() const { return arm ? arm->instructions() : 0; }
    std::uint64_t cycles() const { return arm ? arm->cycles() : 0; }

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
    std::uint64_t instructions = 0, cycles = 0;
    bool answered = false;
};

PingCost ping(Booted& b, std::size_t payload, unsigned seq) {
    b.board->recorder().clear();
    b.board->recorder().start();
    const std::uint64_t i0 = b.instructions(), c0 = b.cycles();
    const auto replies = b.exchange(echoRequest(payload, seq));
    b.board->recorder().stop();
    PingCost c;
    c.accesses = count(b.board->recorder());
    c.instructions = b.instructions() - i0;
    c.cycles = b.cycles() - c0;
    c.answered = replies.size() == 1 && replies[0].size() >= 42 && replies[0][34] == 0;
    return c;
}

// Cost of one frame in: instructions (image) and accesses from its arrival
// until the board is idle again.
struct FrameCost {
    Accesses accesses;
    std::uint64_t instructions = 0, cycles = 0;
    std::size_t replies = 0;
};

FrameCost frameCost(Booted& b, const Bytes& frame) {
    b.board->recorder().clear();
    b.board->recorder().start();
    const std::uint64_t i0 = b.instructions(), c0 = b.cycles();
    FrameCost c;
    c.replies = b.exchange(frame).size();
    b.board->recorder().stop();
    c.accesses = count(b.board->recorder());
    c.instructions = b.instructions() - i0;
    c.cycles = b.cycles() - c0;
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
    struct PerByte {
        double instructions, cycles;
    };
    auto perByte = [&](const std::function<Bytes(std::size_t, unsigned)>& make, std::size_t want) {
        const FrameCost s = frameCost(b, make(kSmall, 2)), l = frameCost(b, make(kBig, 3));
        if (s.replies != want || l.replies != want) say("  (unexpected replies: %zu, %zu)\n", s.replies, l.replies);
        return PerByte{double(l.instructions - s.instructions) / double(kBig - kSmall),
                       double(l.cycles - s.cycles) / double(kBig - kSmall)};
    };
    const PerByte r = perByte([](std::size_t n, unsigned) { return strayBroadcast(42 + n); }, 0);
    const PerByte bad = perByte(
        [](std::size_t n, unsigned seq) {
            Bytes f = echoRequest(n, seq);
            f[36] ^= 0x55;
            return f;
        },
        0);
    const PerByte p = perByte([](std::size_t n, unsigned seq) { return echoRequest(n, seq); }, 1);
    const double read[2] = {r.instructions, r.cycles}, sum[2] = {bad.instructions - r.instructions, bad.cycles - r.cycles},
                 written[2] = {p.instructions - 2 * bad.instructions + r.instructions,
                               p.cycles - 2 * bad.cycles + r.cycles};
    say("  per byte (transmit FIFO draining at once): read %.2f instructions, %.2f cycles; checksum %.2f, %.2f; "
        "written %.2f, %.2f\n",
        read[0], read[1], sum[0], sum[1], written[0], written[1]);
    record("byte_read_instructions", read[0]);
    record("byte_read_cycles", read[1]);
    record("byte_checksum_instructions", sum[0]);
    record("byte_checksum_cycles", sum[1]);
    record("byte_written_instructions", written[0]);
    record("byte_written_cycles", written[1]);
}

void pingFigures(const std::string& image) {
    Booted b(image);
    const char* what = image.empty() ? "Host build" : "Image";
    say("%s, boot to the first prompt: %.1f ms wall, %.2f ms virtual", what, b.bootWallMs, b.bootVirtualMs);
    if (!image.empty()) {
        say(", %llu instructions, %llu cycles", static_cast<unsigned long long>(b.instructions()),
            static_cast<unsigned long long>(b.cycles()));
        record("boot_instructions", double(b.instructions()));
        record("boot_cycles", double(b.cycles()));
    }
    say("\n");
    ping(b, 56, 1);  // the peer's address is learnt from the first
    const PingCost small = ping(b, 56, 2), big = ping(b, 1400, 3);
    say("  ping, 56 data bytes (98-byte frame): %zu accesses (bus %zu)", small.accesses.all,
                small.accesses.bus);
    if (!image.empty()) {
        say(", %llu instructions, %llu cycles", static_cast<unsigned long long>(small.instructions),
            static_cast<unsigned long long>(small.cycles));
        record("ping_instructions", double(small.instructions));
        record("ping_cycles", double(small.cycles));
    }
    say("%s\n", small.answered ? "" : "  (NOT ANSWERED)");
    say("  ping, 1400 data bytes: %zu accesses (bus %zu)", big.accesses.all, big.accesses.bus);
    if (!image.empty()) {
        say(", %llu instructions, %llu cycles", static_cast<unsigned long long>(big.instructions),
            static_cast<unsigned long long>(big.cycles));
        record("ping1400_instructions", double(big.instructions));
        record("ping1400_cycles", double(big.cycles));
    }
    say("%s\n", big.answered ? "" : "  (NOT ANSWERED)");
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
    say("  telnet session over frames: %s\n",
                stats.find("tcp: rst") != std::string::npos ? "greeting, \"s\" and \"e\" answered"
                                                            : "NOT ANSWERED");
    // The least a call took is its own cost; more means an interrupt
    // routine ran inside the call (after the bus guard let IRQ in again).
    for (const auto& c : b.calls) {
        if (c.instructions.empty()) {
            say("  %s: not called\n", c.name);
            continue;
        }
        std::uint64_t lo = ~0ull, hi = 0, loCycles = 0;
        std::size_t atLo = 0;
        for (auto n : c.instructions) lo = std::min(lo, n), hi = std::max(hi, n);
        for (std::size_t i = 0; i < c.instructions.size(); ++i)
            if (c.instructions[i] == lo) ++atLo, loCycles = std::max(loCycles, c.cycles[i]);
        say("  %-20s %llu instructions, %llu cycles, for %u peripheral accesses (%.2f instructions per access); "
            "%zu of %zu calls, the longest %llu instructions\n",
            c.name, static_cast<unsigned long long>(lo), static_cast<unsigned long long>(loCycles), c.accesses,
            double(lo) / c.accesses, atLo, c.instructions.size(), static_cast<unsigned long long>(hi));
        record(std::string(c.name) + "_instructions", double(lo));
        record(std::string(c.name) + "_cycles", double(loCycles));
    }
    static constexpr const char* kStacks[] = {"usr", "irq", "fiq", "svc", "abt", "und"};
    std::uint32_t bottom = b.arm->symbol("__stacks_start");
    for (const char* m : kStacks) {
        const std::uint32_t top = b.arm->symbol(std::string("__stack_") + m + "_top");
        std::uint32_t lowest = top;
        for (std::uint32_t a = top; a > bottom; a -= 4)
            if (b.arm->readWord(a - 4) != 0xDEADBEEFu) lowest = a - 4;
        say("  stack %-3s %4u bytes, high-water mark %4u bytes\n", m, top - bottom, top - lowest);
        bottom = top;
    }
}

// ---- speed: rates in wall time on this host -------------------------------
//
// Each rate is the best of a few rounds (the least disturbed by whatever
// else the host runs), printed with its ratio to the same rate of this tree
// before the emulated core and the pin model were made faster (measured in
// one run of this program, on a 15-core Debian 12 host, at a quiet moment).
// Wall time is noisy: compare ratios from one run, never from two.

struct Speed {
    const char* key;    // for --json
    const char* what;
    const char* unit;
    double before;      // this tree's figure before
    double goal;        // the ratio aimed at (0: a figure for the record)
    double value = 0;
};
Speed g_speeds[] = {
    {"host_ping_flood", "host build, ping flood", "pings/s", 861.5, 4},
    {"image_ping_flood", "image, ping flood", "pings/s", 555.8, 3},
    {"image_ping_rate", "image, instructions on pings", "instructions/s", 5.41e6, 0},
    {"image_console_rate", "image, instructions on console work", "instructions/s", 1.669e7, 1.5},
    // The same with interrupts at instruction granularity, a figure for
    // the record (its ratio to the default mode follows it).
    {"image_console_rate_exact", "image, the same, exact interrupts", "instructions/s", 0, 0},
    {"fuzz_frames", "fuzz_frames, one job", "exec/s", 32.5, 5},
};
Speed& speed(const char* key) {
    for (Speed& s : g_speeds)
        if (std::strcmp(s.key, key) == 0) return s;
    std::fprintf(stderr, "velmor-bench: no rate called %s\n", key);
    std::exit(2);
}

constexpr int kRounds = 3;
constexpr double kRoundSeconds = 0.6;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Echo requests, one at a time, each answered before the next: pings per
// second (best round) and instructions per second on the image.
void pingFlood(const std::string& image) {
    Booted b(image);
    ping(b, 56, 1);  // the peer's address is learnt from the first
    unsigned seq = 2;
    double best = 0, bestRate = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::uint64_t i0 = b.instructions();
        unsigned n = 0, lost = 0;
        const auto t0 = Clock::now();
        do {
            const auto replies = b.exchange(echoRequest(56, seq++));
            lost += replies.size() != 1;
            ++n;
        } while (n % 64 || seconds(t0) < kRoundSeconds);
        const double s = seconds(t0);
        if (lost) say("  (%u of %u pings not answered)\n", lost, n);
        best = std::max(best, n / s);
        bestRate = std::max(bestRate, double(b.instructions() - i0) / s);
    }
    speed(image.empty() ? "host_ping_flood" : "image_ping_flood").value = best;
    if (!image.empty()) speed("image_ping_rate").value = bestRate;
}

// The console at work on the image: commands that read the chip, the
// store, the stack's counters, the EEPROM; instructions per second.
void consoleWork(const std::string& image, bool exact = false) {
    Booted b(image);
    b.arm->exactInterrupts(exact);
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::uint64_t i0 = b.instructions();
        const auto t0 = Clock::now();
        do {
            for (const char* line : {"help", "zl read fff", "quick", "getmac", "uipstat", "rmon", "portmgr",
                                     "eeprobe", "mii 8 1", "frames", "event"})
                command(b, line);
        } while (seconds(t0) < kRoundSeconds);
        best = std::max(best, double(b.instructions() - i0) / seconds(t0));
    }
    speed(exact ? "image_console_rate_exact" : "image_console_rate").value = best;
}

// The frame fuzzer, one job: executions per second of wall time over a
// fixed number of runs from its bench corpus (with the seed fixed, the
// same inputs in the same order for any build of the same firmware: the
// fuzzer's coverage is the firmware's), less its start-up (booting the
// board for the snapshot, the corpus run once).
double fuzzRun(const std::string& fuzzer, const std::string& corpus, unsigned runs, unsigned& done) {
    char dir[] = "/tmp/velmor-bench-fuzz-XXXXXX";
    if (!mkdtemp(dir)) return 0;
    const std::string cmd = "'" + fuzzer + "' -seed=1 -max_len=4096 -runs=" + std::to_string(runs) + " '" + dir +
                            "' '" + corpus + "' 2>&1";
    const auto t0 = Clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    done = 0;
    if (p) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) std::sscanf(line, "Done %u runs", &done);
        pclose(p);
    }
    const double s = seconds(t0);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return s;
}

void fuzzing(const std::string& fuzzer, const std::string& corpus) {
    constexpr unsigned kRuns = 300;
    unsigned startRuns = 0, allRuns = 0;
    const double start = fuzzRun(fuzzer, corpus, 0, startRuns);
    const double all = fuzzRun(fuzzer, corpus, kRuns, allRuns);
    if (allRuns <= startRuns || all <= start) {
        say("  (%s gave no figure)\n", fuzzer.c_str());
        return;
    }
    speed("fuzz_frames").value = (allRuns - startRuns) / (all - start);
}

void speedFigures() {
    say("Speed, wall time on this host (best of %d rounds; noisy: compare the ratios of one run)\n", kRounds);
    for (const Speed& s : g_speeds) {
        if (s.value == 0) continue;
        say("  %-38s %12.0f %-14s", s.what, s.value, s.unit);
        if (std::strcmp(s.key, "image_console_rate_exact") == 0 && speed("image_console_rate").value > 0) {
            const double ratio = s.value / speed("image_console_rate").value;
            say("  %5.2fx of the default mode", ratio);
            record(std::string(s.key) + "_of_default", ratio);
        }
        if (s.before > 0) {
            const double ratio = s.value / s.before;
            say("  %5.2fx of %.0f before", ratio, s.before);
            if (s.goal > 0) say(" (goal %.1fx%s)", s.goal, ratio >= s.goal ? "" : ", NOT MET");
            record(std::string(s.key) + "_ratio", ratio);
        }
        say("\n");
        record(s.key, s.value);
    }
}

void printJson() {
    std::printf("{");
    for (std::size_t i = 0; i < g_json.size(); ++i)
        std::printf("%s\n  \"%s\": %.6g", i ? "," : "", g_json[i].first.c_str(), g_json[i].second);
    std::printf("\n}\n");
}

int main(int argc, char** argv) {
    CLI::App app("Cost figures of the Velmor firmware, as counts");
    std::string image;
    app.add_option("--image", image, "the ARM image (.elf) to measure on the emulated core");
    // The seed inputs the base rate was measured on, kept apart from the
    // fuzzer's committed corpus: seeds added there since (a full ARP table,
    // say) make heavier inputs and would change what the ratio compares.
    std::string fuzzer, corpus = std::string(VELMOR_SOURCE_DIR) + "/bench/fuzz-frames-corpus";
    app.add_option("--fuzz", fuzzer, "the frame fuzzer to time (build/fuzz/tests/fuzz/fuzz_frames)");
    app.add_option("--fuzz-corpus", corpus, "its seed inputs")->capture_default_str();
    bool json = false, noSpeed = false;
    app.add_flag("--json", json, "print the figures as one JSON object (the text goes to stderr)");
    app.add_flag("--no-speed", noSpeed, "counts only, no wall-time rates");
    std::string only;
    app.add_option("--only", only, "one rate alone (for a profiler): host_ping_flood, image_ping_flood, "
                                   "image_console_rate, image_console_rate_exact or fuzz_frames");
    CLI11_PARSE(app, argc, argv);
    if (json) g_text = stderr;
    if (!only.empty()) {
        speed(only.c_str());  // a known one
        if (only == "host_ping_flood") pingFlood("");
        if (only == "image_ping_flood") pingFlood(image);
        if (only == "image_console_rate") consoleWork(image);
        if (only == "image_console_rate_exact") consoleWork(image, true);
        if (only == "fuzz_frames") fuzzing(fuzzer, corpus);
        speedFigures();
        if (json) printJson();
        return 0;
    }

    hostFigures();
    pingFigures("");
    if (!image.empty()) {
        pingFigures(image);
        imageFrameFigures(image);
        imageCallAndStackFigures(image);
    }
    if (!noSpeed) {
        pingFlood("");
        if (!image.empty()) {
            pingFlood(image);
            consoleWork(image);
            consoleWork(image, true);
        }
        if (!fuzzer.empty()) fuzzing(fuzzer, corpus);
        speedFigures();
    }
    if (json) printJson();
    return 0;
}
