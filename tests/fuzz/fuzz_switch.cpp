// Fuzz target: what the switch chip tells the firmware. Every input is a
// sequence of steps, each an opcode byte (low nibble the step, bits 4-6
// its argument, bit 7 "hold": the board does not run before the next step,
// so news piles up in the chip's buffers) and its bytes:
//
//   0 news      n, n bytes (n <= 40, the rest 0): an interrupt frame queued
//               in control buffer 1 as given
//   1 link      port: the chip's link-change frame of that port
//   2 heartbeat port: the chip's heartbeat frame, detected (argument bit 0)
//               or timed out
//   3 overflow  port, 32 bits: counter overflow news
//   4 stats     n, n bytes: a statistics frame in control buffer 2
//   5 cable     port: plugged (argument bit 0; bit 1 10 Mbit/s, bit 2 half
//               duplex) or pulled; the chip reports what changes
//   6 reset     16 bits: a hardware reset of the chip that many
//               microseconds from now (0: at once), in whatever the
//               firmware is doing then
//   7 time      n: (n + 1) x 50 ms pass (argument bit 0: x 1 s)
//   8 sfp       cage: a module inserted (argument bit 0) or removed
//   9 command   which, then its numbers: one of the console commands that
//               show or drive the switch's events and ports
//  10 spurious  an interrupt request the VIC has no source for
//
// The board has cables on ports 0-7 and two trunks with heartbeat
// supervision (active 2 standby 3 after 2 timeouts, active 4 standby 5
// after 1), so heartbeat news drives the port manager's failover.
//
// Oracles, with the chip's bus cycles as the record: once the board has
// served a step's news, every register the firmware wrote is one that
// news owns (the interrupt mask; a heartbeat timeout its port's ECR4; a
// heartbeat of a trunk's active port that trunk's registers; nothing else
// for link, overflow, statistics and module news), and no interrupt source
// is left masked. After a chip reset the firmware may write anything until
// it has served the reset. At the end the board still works.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "session.h"

namespace {

using Frame40 = sim::Zl50409::Frame40;

struct Trunk {
    int active, standby;
};
constexpr Trunk kTrunks[] = {{2, 3}, {4, 5}};
constexpr int kTrunkPorts = 8;  // cables on 0-7
constexpr std::uint16_t kMask = 0x306;
constexpr std::uint16_t kTrunkHash = 0x208, kTrunkPort = 0x228;

using Owned = std::bitset<4096>;

unsigned short ecr4(int port) { return static_cast<unsigned short>(0x81 + 2 * port); }

// What heartbeat news of a port may write: its ECR4 on a timeout, and the
// registers of the trunk whose active port it is (failover and failback).
void heartbeatOwns(Owned& owned, int port, bool timeout) {
    if (timeout) owned.set(ecr4(port));
    for (int t = 0; t < 2; ++t) {
        if (kTrunks[t].active != port) continue;
        for (int i = 0; i < 4; ++i) owned.set(kTrunkHash + 4 * t + i);
        owned.set(kTrunkPort + 2 * t);
    }
}

// The indexed register writes among the chip's bus cycles: index bytes at
// bus addresses 0 and 1, data at 2.
std::vector<std::pair<std::uint16_t, std::uint8_t>> registerWrites(const std::vector<sim::Zl50409::Cycle>& cycles) {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
    std::uint16_t index = 0;
    for (const auto& c : cycles) {
        if (!c.write) continue;
        if (c.addr == 0) index = static_cast<std::uint16_t>((index & 0xFF00) | c.data);
        else if (c.addr == 1) index = static_cast<std::uint16_t>((index & 0x00FF) | c.data << 8);
        else if (c.addr == 2) writes.emplace_back(index, c.data);
    }
    return writes;
}

Frame40 frameFrom(fuzz::Reader& in) {
    Frame40 f{};
    const fuzz::Bytes b = in.take(in.u8() % 41);
    std::copy(b.begin(), b.end(), f.begin());
    return f;
}

int portFrom(fuzz::Reader& in) { return in.u8() % sim::Zl50409::kPorts; }

std::string command(fuzz::Reader& in) {
    const std::uint8_t which = in.u8();
    const unsigned a = in.u8(), b = in.u8();
    char line[64];
    switch (which % 10) {
        case 0: return "portmgr";
        case 1: std::snprintf(line, sizeof line, "rmon %u", a % 12); break;
        case 2: return "event";
        case 3: return "poll";
        case 4: std::snprintf(line, sizeof line, "pup %u", a % 12); break;
        case 5: std::snprintf(line, sizeof line, "pdown %u", a % 12); break;
        case 6: std::snprintf(line, sizeof line, "quick %u", a % 12); break;
        case 7: return "zl status";
        case 8: std::snprintf(line, sizeof line, "phypwr %u", a % 14); break;
        default:
            std::snprintf(line, sizeof line, "mirror %u %s %u", a % 10, (b & 1) ? "egress" : "ingress", b >> 1 & 7);
            break;
    }
    return line;
}

fuzz::Seeds seeds() {
    using B = fuzz::Bytes;
    B news = {0x00, 12, 0x70, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x40, 0x0C};
    return {
        // Port 2's heartbeat lost twice (failover), then back (failback).
        {"failover", {0x02, 2, 0x02, 2, 0x12, 2, 0x02, 4, 0x12, 4}},
        {"cables", {0x05, 3, 0x15, 3, 0x05, 2, 0x75, 2, 0x35, 9}},
        {"news", news},
        {"overflow-stats", {0x03, 1, 0x40, 0, 0, 1, 0x04, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 6}},
        {"held", {0x81, 1, 0x81, 2, 0x82, 2, 0x84, 3, 1, 2, 3, 0x01, 3}},
        {"reset", {0x06, 0, 0, 0x01, 1, 0x06, 0, 50, 0x02, 2, 0x07, 3}},
        {"sfp-time", {0x18, 1, 0x08, 1, 0x17, 2, 0x07, 200}},
        {"commands", {0x09, 0, 0, 0, 0x09, 1, 2, 0, 0x09, 4, 3, 0, 0x09, 9, 4, 5, 0x09, 7, 0, 0}},
        {"spurious", {0x0A, 0x81, 1, 0x0A, 0x0A, 0x09, 2, 0, 0}},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::writeSeedsIfAsked(seeds());
    fuzz::BootPlan plan;
    plan.prepare = [](sim::Board& b) {
        for (int p = 0; p < kTrunkPorts; ++p) b.zl().plug(p);
        fuzz::settle(b);
        b.uart0().type("trunk 2 3 2\rtrunk 4 5 1\r");
        fuzz::settle(b);
        for (const Trunk& t : kTrunks)
            if (!b.zl().heartbeatSupervised(t.active) || !b.zl().heartbeatSupervised(t.standby))
                fuzz::fail("the trunks of the fuzz board did not come up:\n" + b.uart0().takeOutput());
    };
    fuzz::boot("switch", plan);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;
    fuzz::run(data, size, [&](sim::Board& b) {
        sim::Zl50409& zl = b.zl();
        fuzz::Reader in(data, size);
        Owned owned;
        owned.set(kMask);
        bool unchecked = false;  // a chip reset or a command: anything goes
        bool resetPending = false;
        zl.clearCycles();
        while (!in.empty()) {
            const std::uint8_t op = in.u8();
            const int arg = op >> 4 & 7;
            switch (op & 0x0F) {
                case 0:
                    zl.queueInterruptFrame(frameFrom(in));
                    // Raw news may be a heartbeat of any port.
                    for (int p = 0; p < sim::Zl50409::kPorts; ++p) heartbeatOwns(owned, p, true);
                    break;
                case 1: zl.queueInterruptFrame(sim::Zl50409::linkChangeFrame(portFrom(in))); break;
                case 2: {
                    const int port = portFrom(in);
                    zl.queueInterruptFrame(sim::Zl50409::heartbeatFrame(port, arg & 1));
                    heartbeatOwns(owned, port, !(arg & 1));
                    break;
                }
                case 3: {
                    const int port = portFrom(in);
                    const std::uint32_t bits = in.u16() << 16 | in.u16();
                    zl.queueInterruptFrame(sim::Zl50409::overflowFrame(port, bits));
                    break;
                }
                case 4: zl.queueStatisticsFrame(frameFrom(in)); break;
                case 5: {
                    const int port = portFrom(in);
                    if (port == sim::Zl50409::kCpuPort) break;
                    if (arg & 1) zl.plug(port, !(arg & 2), !(arg & 4));
                    else zl.unplug(port);
                    heartbeatOwns(owned, port, true);
                    break;
                }
                case 6: {
                    const sim::Time delay = in.u16() * sim::kUs;
                    resetPending = true;
                    b.clock().scheduleIn(delay, [&zl] { zl.resetChip(); });
                    break;
                }
                case 7: b.runFor((in.u8() + 1u) * ((arg & 1) ? sim::kSec : 50 * sim::kMs)); break;
                case 8: {
                    const int cage = in.u8() % 4;
                    if (arg & 1) b.devices().insertSfp(cage);
                    else b.devices().removeSfp(cage);
                    zl.setModule(cage, arg & 1);
                    break;
                }
                case 9:
                    b.uart0().type(command(in) + "\r");
                    unchecked = true;
                    break;
                case 10: b.vic().injectSpurious(); break;
                default: break;
            }
            if (op & 0x80) continue;  // held: more news before the board runs
            fuzz::settle(b);
            // A scheduled reset is work the board owes: it has happened,
            // and been served, once the board settles.
            if (fuzz::verbose()) {
                std::fprintf(stderr, "step 0x%02x%s:", op, resetPending || unchecked ? " (unchecked)" : "");
                for (const auto& [index, value] : registerWrites(zl.cycles())) std::fprintf(stderr, " %03x=%02x", index, value);
                std::fprintf(stderr, "\n%s", b.uart0().takeOutput().c_str());
            }
            if (!resetPending && !unchecked) {
                for (const auto& [index, value] : registerWrites(zl.cycles())) {
                    if (owned.test(index)) continue;
                    char msg[160];
                    std::snprintf(msg, sizeof msg,
                                  "the firmware wrote 0x%02x to switch register 0x%03x, which the news of "
                                  "this step does not own",
                                  value, index);
                    fuzz::fail(msg);
                }
                fuzz::maskAtRest(b);
            }
            unchecked = resetPending = false;
            owned.reset();
            owned.set(kMask);
            zl.clearCycles();
        }
        fuzz::boardWorks(b);
    });
    return 0;
}
