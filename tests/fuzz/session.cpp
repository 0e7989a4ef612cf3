#include "session.h"

#include <array>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/config.h"
#include "services/uart0.h"
#include "sim/cpuport.h"
#include "snapshot.h"

namespace fuzz {

namespace {

constexpr std::uint16_t kMaskRegister = 0x306;
constexpr std::uint8_t kResetSource = 0x80;
constexpr std::uint32_t kOracleIp = 99;  // host part, apart from the peers
constexpr std::uint8_t kOracleMac[6] = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x63};
const std::string kPrompt = "\r\n-> ";

std::string targetName;
sim::Board* theBoard = nullptr;
std::uint8_t restingMask = 0;
// The board's MAC address as its ARP reply gave it after boot (fixed from
// then on: the same input must see the same checks).
std::array<std::uint8_t, 6> bootMac{};
// In the arena, so a restore empties it: the frames the board sent since
// the last framesSent().
std::vector<Bytes>* sentFrames = nullptr;

// Also over the firmware's variables, redzones between them included.
__attribute__((no_sanitize("address"))) std::uint64_t fnv(std::uint64_t h, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

// What the run left: the firmware's variables, the board's time and the
// number of register accesses it made.
std::uint64_t digest(sim::Board& b) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const auto& [from, to] : firmwareVariables()) h = fnv(h, from, static_cast<std::size_t>(to - from));
    const sim::Time now = b.clock().now();
    const std::uint64_t accesses = b.accessCount();
    h = fnv(h, &now, sizeof now);
    return fnv(h, &accesses, sizeof accesses);
}

std::uint32_t oracleIp() { return (config::kIpAddr & config::kIpNetmask) | kOracleIp; }

// The firmware's standard output is UART0 on the chip (newlib's write hook
// sends each byte with uart0TxOne): the same here, so a printf reaches the
// console as there.
ssize_t toConsole(void*, const char* buf, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i)
        while (uart0TxOne(buf[i]) != 0) {
        }
    return static_cast<ssize_t>(len);
}

void routeStdoutToConsole() {
    cookie_io_functions_t io{};
    io.write = toConsole;
    if (FILE* f = fopencookie(nullptr, "w", io)) {
        setvbuf(f, nullptr, _IONBF, 0);
        stdout = f;
    }
}

// Every address no device claims, mapped after the devices on a board that
// is not strict (the console's: an operator may write PHY bits the model
// lacks, which it then only warns about): an access there is the firmware's
// mistake all the same. (A strict board faults on it itself.)
class Unclaimed : public sim::Peripheral {
public:
    const char* name() const override { return "nothing"; }
    std::uint32_t read(std::uint32_t offset, unsigned) override { stray("read", offset); }
    void write(std::uint32_t offset, std::uint32_t, unsigned) override { stray("write", offset); }

private:
    [[noreturn]] static void stray(const char* what, std::uint32_t addr) {
        char msg[80];
        std::snprintf(msg, sizeof msg, "firmware %s of 0x%08X, which no device claims", what, addr);
        fail(msg);
    }
};

bool inInput = false;

}  // namespace

std::uint32_t boardIp() { return config::kIpAddr; }
std::uint32_t peerIp(int n) { return (config::kIpAddr & config::kIpNetmask) | static_cast<std::uint32_t>(100 + n); }

Bytes arpPacket(unsigned op, const std::uint8_t* sha, std::uint32_t spa, std::uint32_t tpa) {
    Bytes f(42);
    std::memset(f.data(), 0xFF, 6);
    std::memcpy(f.data() + 6, sha, 6);
    put16(f, 12, 0x0806);
    put16(f, 14, 1);
    put16(f, 16, 0x0800);
    f[18] = 6;
    f[19] = 4;
    put16(f, 20, op);
    std::memcpy(f.data() + 22, sha, 6);
    put32(f, 28, spa);
    put32(f, 38, tpa);
    return f;
}

sim::Board& board() { return *theBoard; }

void writeSeedsIfAsked(const Seeds& seeds) {
    const char* dir = std::getenv("VELMOR_FUZZ_SEEDS");
    if (!dir || !*dir) return;
    for (const auto& [name, bytes] : seeds) {
        const std::string path = std::string(dir) + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
    }
    std::exit(0);
}

std::uint64_t hashOf(const std::uint8_t* data, std::size_t size) { return fnv(0xCBF29CE484222325ull, data, size); }

bool verbose() {
    static const bool on = std::getenv("VELMOR_FUZZ_VERBOSE") != nullptr;
    return on;
}

void fail(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nfuzz_%s: %s\n", targetName.c_str(), what.c_str());
    if (theBoard) {
        const std::string& out = theBoard->uart0().output();
        const std::size_t from = out.size() > 400 ? out.size() - 400 : 0;
        std::fprintf(stderr, "fuzz_%s: console output not yet taken (its end): \"%s\"\n", targetName.c_str(),
                     out.substr(from).c_str());
    }
    std::fflush(stderr);
    std::abort();
}

void boot(const std::string& target, const BootPlan& plan) {
    targetName = target;
    routeStdoutToConsole();
    {
        ArenaScope inArena;
        theBoard = new sim::Board(plan.options);
        sim::Board& b = *theBoard;
        if (!plan.options.strict) b.map(0, 0xFFFFFFFF, *new Unclaimed);
        sentFrames = new std::vector<Bytes>;
        b.zl().onFrame([](const sim::Zl50409::FrameRecord& r) {
            if (r.entering && r.port == sim::Zl50409::kCpuPort) sentFrames->push_back(r.bytes);
        });
        if (plan.beforeBoot) plan.beforeBoot(b);
        if (plan.snapshotBeforeBoot) {
            // A trial boot, for the mask register's resting value; the
            // snapshot is the board before it.
            takeSnapshot();
            b.boot(sim::firmwareReset);
            settle(b);
            restingMask = b.zl().reg(kMaskRegister);
            bootMac = arpAnswer(b);
            restoreSnapshot();
            return;
        }
        b.boot(sim::firmwareReset);
        settle(b);
        if (plan.prepare) {
            plan.prepare(b);
            settle(b);
        }
        restingMask = b.zl().reg(kMaskRegister);
        bootMac = arpAnswer(b);
        (void)b.uart0().takeOutput();
        b.zl().clearCycles();
        b.zl().clearFrameLog();
        sentFrames->clear();
    }
    takeSnapshot();
}

void restart() { restoreSnapshot(); }

void run(const std::uint8_t* data, std::size_t size, const std::function<void(sim::Board&)>& body) {
    inInput = true;
    static const bool always = std::getenv("VELMOR_FUZZ_TWICE") != nullptr;
    const bool twice = always || hashOf(data, size) % 64 == 0;
    restoreSnapshot();
    const std::uint64_t accessesBefore = theBoard->accessCount();
    const sim::Time timeBefore = theBoard->clock().now();
    {
        ArenaScope inArena;
        body(*theBoard);
    }
    if (verbose())
        std::fprintf(stderr, "fuzz_%s: the input took %llu register accesses and %.3f s of virtual time\n",
                     targetName.c_str(), static_cast<unsigned long long>(theBoard->accessCount() - accessesBefore),
                     static_cast<double>(theBoard->clock().now() - timeBefore) / sim::kSec);
    if (!twice) {
        inInput = false;
        return;
    }
    const std::uint64_t first = digest(*theBoard);
    restoreSnapshot();
    {
        ArenaScope inArena;
        body(*theBoard);
    }
    if (digest(*theBoard) != first)
        fail("the same input ran differently a second time: something outlived the snapshot's restore");
    inInput = false;
}

void settle(sim::Board& b) {
    if (!b.runUntilIdle(60 * sim::kSec)) fail("the firmware is still busy after a minute of virtual time");
}

void consoleAnswers(sim::Board& b) {
    (void)b.uart0().takeOutput();
    b.uart0().type("getmac\r");
    settle(b);
    const std::string out = b.uart0().takeOutput();
    const std::string reply = "getmac: cpu MAC address is ";
    const std::size_t at = out.find(reply);
    if (at == std::string::npos || out.size() < kPrompt.size() ||
        out.compare(out.size() - kPrompt.size(), kPrompt.size(), kPrompt) != 0)
        fail("the console did not answer getmac with the address and the prompt; it printed \"" + out + "\"");
}

// The board's own MAC address, as a peer learns it: from its answer to an
// ARP request for its IP address (the chip's registers need not hold it:
// "zl write 300 ..." changes them alone).
std::array<std::uint8_t, 6> arpAnswer(sim::Board& b) {
    Bytes f = arpPacket(1, kOracleMac, oracleIp(), boardIp());
    (void)framesSent(b);
    if (!b.zl().cpuPort().deliver(f, 0)) fail("the CPU port's queue is still full once the firmware is idle");
    settle(b);
    for (const Bytes& r : framesSent(b)) {
        if (r.size() < 42 || get16(r, 12) != 0x0806 || get16(r, 20) != 2 || get32(r, 28) != boardIp() ||
            get32(r, 38) != oracleIp())
            continue;
        if (std::memcmp(r.data(), kOracleMac, 6) != 0 || std::memcmp(r.data() + 6, r.data() + 22, 6) != 0)
            fail("the board's ARP reply is not addressed from and to the right MAC addresses");
        std::array<std::uint8_t, 6> mac;
        std::memcpy(mac.data(), r.data() + 22, 6);
        return mac;
    }
    fail("the board did not answer an ARP request for its address");
}

// An echo request to `mac`; whether the board answered it, right.
bool pingTo(sim::Board& b, const std::array<std::uint8_t, 6>& mac) {
    const std::uint16_t seq = 1;
    Bytes f(14 + 20 + 8 + 16);
    std::memcpy(f.data(), mac.data(), 6);
    std::memcpy(f.data() + 6, kOracleMac, 6);
    put16(f, 12, 0x0800);
    f[14] = 0x45;
    put16(f, 16, 20 + 8 + 16);
    f[22] = 64;
    f[23] = 1;
    put32(f, 26, oracleIp());
    put32(f, 30, boardIp());
    f[34] = 8;
    put16(f, 38, 0x7E57);
    put16(f, 40, seq);
    for (int i = 0; i < 16; ++i) f[42 + i] = static_cast<std::uint8_t>(0xA0 + i);
    fixChecksums(f);
    (void)framesSent(b);
    if (!b.zl().cpuPort().deliver(f, 0)) fail("the CPU port's queue is still full once the firmware is idle");
    settle(b);
    for (const Bytes& r : framesSent(b)) {
        if (r.size() < f.size() || std::memcmp(r.data(), kOracleMac, 6) != 0 || std::memcmp(r.data() + 6, mac.data(), 6) != 0 ||
            get16(r, 12) != 0x0800 || get32(r, 26) != boardIp() || r[23] != 1 || r[34] != 0 || get16(r, 38) != 0x7E57 ||
            get16(r, 40) != seq)
            continue;
        Bytes check = r;
        fixChecksums(check);
        if (check != r) fail("the board's echo reply carries a wrong checksum");
        if (std::memcmp(r.data() + 42, f.data() + 42, 16) != 0) fail("the board's echo reply changed the data");
        return true;
    }
    return false;
}

void pingAnswers(sim::Board& b) {
    if (!pingTo(b, bootMac) && !pingTo(b, arpAnswer(b))) fail("the board did not answer a ping");
}

void maskAtRest(sim::Board& b) {
    // The chip-reset source is the exception: once a reset has been
    // reported it stays masked, by design.
    const std::uint8_t mask = b.zl().reg(kMaskRegister);
    if ((mask & ~kResetSource) != (restingMask & ~kResetSource)) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "the switch's interrupt mask is 0x%02x with every event served, not its resting 0x%02x",
                      mask, restingMask);
        fail(msg);
    }
}

void boardWorks(sim::Board& b) {
    sim::CpuPort& cpu = b.zl().cpuPort();
    cpu.setTxNeverReady(false);
    cpu.setRxLengthOdd(false);
    cpu.setRxBig(false);
    b.zl().attachFramePort(nullptr);
    settle(b);
    maskAtRest(b);
    pingAnswers(b);
    consoleAnswers(b);
}

std::vector<Bytes> framesSent(sim::Board&) {
    std::vector<Bytes> out;
    out.swap(*sentFrames);
    return out;
}

std::uint16_t inetChecksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void fixChecksums(Bytes& f) {
    if (f.size() < 34 || get16(f, 12) != 0x0800) return;
    const std::size_t ihl = (f[14] & 0x0F) * 4u;
    if (ihl < 20 || 14 + ihl > f.size()) return;
    put16(f, 24, 0);
    put16(f, 24, inetChecksum(&f[14], ihl));
    const std::size_t total = get16(f, 16);
    const std::size_t end = total >= ihl && 14 + total <= f.size() ? 14 + total : f.size();
    const std::size_t l4 = 14 + ihl;
    const std::size_t len = end - l4;
    std::uint32_t pseudo = get16(f, 26) + get16(f, 28) + get16(f, 30) + get16(f, 32) + static_cast<std::uint32_t>(len);
    switch (f[23]) {
        case 1:
            if (len < 4) return;
            put16(f, l4 + 2, 0);
            put16(f, l4 + 2, inetChecksum(&f[l4], len));
            break;
        case 6:
            if (len < 20) return;
            put16(f, l4 + 16, 0);
            put16(f, l4 + 16, inetChecksum(&f[l4], len, pseudo + 6));
            break;
        case 17: {
            if (len < 8) return;
            put16(f, l4 + 6, 0);
            const std::uint16_t sum = inetChecksum(&f[l4], len, pseudo + 17);
            put16(f, l4 + 6, sum ? sum : 0xFFFF);
            break;
        }
        default:
            break;
    }
}

}  // namespace fuzz

// The firmware has no heap and the board's objects live in the arena: the
// sanitizer's quarantine of freed blocks would hold only the C library's
// (a flash file's buffers), and grow to its 256 MB for nothing.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }

// The virtual board ends the process with _exit when the firmware does what
// no part would let it (its message printed first). In an input that is a
// finding: abort, so that libFuzzer keeps the input.
extern "C" void _exit(int status) {
    if (fuzz::inInput) {
        std::fprintf(stderr, "fuzz: the virtual board ended the run (status %d)\n", status);
        std::abort();
    }
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}
