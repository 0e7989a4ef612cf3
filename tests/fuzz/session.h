// What every fuzz target shares: the booted board in its snapshot, one
// input run from it, the reader of an input's bytes, and the oracles that
// say whether the board still works after an input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// An input's bytes, taken from the front; past the end every read gives 0.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    std::size_t left() const { return left_; }
    std::uint8_t u8() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    unsigned u16() { return static_cast<unsigned>(u8()) << 8 | u8(); }
    Bytes take(std::size_t n) {
        if (n > left_) n = left_;
        Bytes b(p_, p_ + n);
        p_ += n;
        left_ -= n;
        return b;
    }

private:
    const std::uint8_t* p_;
    std::size_t left_;
};

// Seed inputs by name. With VELMOR_FUZZ_SEEDS=DIR in the environment the
// program writes them to DIR (the committed corpus is made so) and exits.
using Seeds = std::vector<std::pair<std::string, Bytes>>;
void writeSeedsIfAsked(const Seeds& seeds);

// The board of this fuzz program. boot() builds and boots it (in the
// arena), runs `prepare` on it once it is idle, and takes the snapshot; it
// is called once, from LLVMFuzzerInitialize. Then run() gives every input
// the board as the snapshot left it.
struct BootPlan {
    sim::BoardOptions options;
    // Before the firmware starts (files, faults), and once it is idle.
    std::function<void(sim::Board&)> beforeBoot, prepare;
    // Snapshot before the firmware starts: each input then boots it (what
    // the board keeps, its flash and EEPROM, is the input).
    bool snapshotBeforeBoot = false;
};
void boot(const std::string& target, const BootPlan& plan);
sim::Board& board();

// The board as the snapshot left it, in the middle of an input (a target
// that boots more than once per input). Whatever the input made in the
// arena so far is gone: keep nothing but plain static data across it.
void restart();

// Runs one input from the snapshot. Now and then (one input in 64, chosen
// by its bytes; every one with VELMOR_FUZZ_TWICE set) the input runs twice
// and must leave the firmware's variables, the board's time and its count
// of register accesses the same both times: nothing may leak from one run
// into the next.
void run(const std::uint8_t* data, std::size_t size, const std::function<void(sim::Board&)>& body);

// VELMOR_FUZZ_VERBOSE set: the targets tell what each step did (for a
// person replaying one input).
bool verbose();

// FNV-1a of an input: the choice of the checks some inputs get, so that
// the same input always gets the same ones.
std::uint64_t hashOf(const std::uint8_t* data, std::size_t size);

// A broken promise of the board: prints what and where and aborts, which
// libFuzzer reports as a crash with the input saved.
[[noreturn]] void fail(const std::string& what);

// --- oracles ---------------------------------------------------------------

// Runs until the firmware is idle with nothing owed (a minute of virtual
// time at most, else a finding).
void settle(sim::Board& b);
// The console takes a command line and answers it: the known reply, then
// the prompt (no line may be left unfinished). Console output up to here
// is dropped.
void consoleAnswers(sim::Board& b);
// The board answers an ARP request for its IP address: the MAC address it
// gives.
std::array<std::uint8_t, 6> arpAnswer(sim::Board& b);
// The board answers a ping: to the MAC address it gave at boot, or if not
// (an operator may have set another), to the one it gives now.
void pingAnswers(sim::Board& b);
// The switch's interrupt mask register holds its resting value (the one
// after boot): every source the firmware masked is unmasked again (but
// the chip-reset source, which stays masked once a reset was reported).
void maskAtRest(sim::Board& b);
// The four checks above, after the faults of the CPU port are cleared.
void boardWorks(sim::Board& b);

// --- frames ------------------------------------------------------------------

// Network byte order in a frame.
inline unsigned get16(const Bytes& f, std::size_t at) { return f[at] << 8 | f[at + 1]; }
inline std::uint32_t get32(const Bytes& f, std::size_t at) { return get16(f, at) << 16 | get16(f, at + 2); }
inline void put16(Bytes& f, std::size_t at, unsigned v) {
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& f, std::size_t at, std::uint32_t v) {
    put16(f, at, v >> 16);
    put16(f, at + 2, v & 0xFFFF);
}

// The frames the board sent (entering the switch from its CPU port) since
// the last call.
std::vector<Bytes> framesSent(sim::Board& b);
// Internet checksum of p[0, n), added to sum.
std::uint16_t inetChecksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0);
// Rewrites the IP header checksum and that of ICMP, TCP or UDP in an
// Ethernet frame, as far as the frame holds them.
void fixChecksums(Bytes& frame);

inline constexpr std::uint8_t kPeerMac[6] = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x10};
std::uint32_t boardIp();
std::uint32_t peerIp(int n);  // peers .100 to .103 on the board's subnet
// An ARP packet (Ethernet, IPv4) from sha/spa for tpa, to the broadcast address.
Bytes arpPacket(unsigned op, const std::uint8_t* sha, std::uint32_t spa, std::uint32_t tpa);

}  // namespace fuzz
