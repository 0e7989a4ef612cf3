// Fuzz target: frames for the board, and the peers that send them. Every
// input is a sequence of steps, each an opcode byte (low nibble the step,
// high nibble its argument, often a connection 0-5) and its bytes:
//
//   0 raw     flags, length, bytes: an Ethernet frame as given. Flags: 0x01
//             the addresses made the board's and a peer's (MAC and IP), 0x02
//             the IP/ICMP/TCP/UDP checksums made right, 0x04 from the cable
//             of port 0 (0x08: port 1) through the switch, else queued at
//             the CPU port as the chip would; 0x80 length in 8-byte units
//   1 connect MSS byte (0: no option), ISS byte: the handshake to the telnet
//             port, the board's SYN-ACK read for its sequence number
//   2 data    length, bytes: telnet bytes in order on the connection
//   3 segment TCP flags, shape, seq and ack offsets (16 bits each, from what
//             the board expects and what it sent), window, urgent pointer,
//             option length and options, data length and data; shape 0x01
//             a wrong checksum, 0x02 the data offset field from bits 4-7
//   4 close   0 FIN, 1 RST, 2 RST and ACK
//   5 time    n: (n + 1) x 100 ms pass (argument bit 0: x 2 s)
//   6 fault   bits: 0x01 the CPU port never accepts transmit data, 0x02
//             received lengths not a multiple of 8, 0x04 every received
//             frame padded to 1600 bytes (each set as given, the rest off)
//   7 header  length (16 bits), port: the next frame the firmware reads
//             at the CPU port carries this length and ingress port in its
//             header instead of its own
//   8 ping    peer, length, id, seq: an echo request (data counting up)
//   9 arp     opcode, target (0 the board, else another host), the peer's
//             MAC last byte
//  10 ack     the peers acknowledge what the board sends (argument bit 0:
//             on, else off; on at the start)
//  11 jitter  16 bits: the seed of the board's timing jitter from now on (0,
//             as at the start: none)
//
// The harness keeps each connection's sequence numbers from the board's
// segments (which it reads as they leave the CPU port), acknowledges its
// data, and so holds an open telnet session that fuzzed segments and bytes
// then hit. The first byte of the input, bit 0: wait out the stack's
// timeouts at the end and check that every connection slot is free.
//
// Oracles, after every input: the board answers a ping and the console a
// command, and the switch's interrupt mask is back at rest; after the
// stack's timeouts (bit 0 above, or one input in 16 that used TCP) four
// new telnet sessions, open at once, are each greeted by the shell.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "session.h"
#include "sim/cpuport.h"

namespace {

using fuzz::Bytes;

constexpr int kConns = 6;  // more than the stack's four slots
constexpr int kPeers = 4;
constexpr unsigned kTelnet = 23;
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
// Every timeout of the stack and the telnet server together (an idle
// session closes after 5 minutes, a close is retransmitted for about two,
// TIME_WAIT lasts one): a slot held past this is held for good.
constexpr sim::Time kLinger = 10 * 60 * sim::kSec;

using fuzz::get16;
using fuzz::get32;
using fuzz::put16;
using fuzz::put32;

std::array<std::uint8_t, 6> peerMac(int peer) {
    std::array<std::uint8_t, 6> m;
    std::memcpy(m.data(), fuzz::kPeerMac, 6);
    m[5] = static_cast<std::uint8_t>(m[5] + peer);
    return m;
}

// Ethernet and IPv4 header (no options) for a packet from a peer to the board.
Bytes ipFrame(sim::Board& b, int peer, std::uint8_t proto, std::size_t payload) {
    Bytes f(34 + payload);
    const auto mac = b.zl().cpuMac();
    std::memcpy(f.data(), mac.data(), 6);
    std::memcpy(f.data() + 6, peerMac(peer).data(), 6);
    put16(f, 12, 0x0800);
    f[14] = 0x45;
    put16(f, 16, static_cast<unsigned>(20 + payload));
    f[22] = 64;
    f[23] = proto;
    put32(f, 26, fuzz::peerIp(peer));
    put32(f, 30, fuzz::boardIp());
    return f;
}

struct Conn {
    int peer;
    unsigned sport;
    std::uint32_t next = 0;       // our next sequence number
    std::uint32_t boardNext = 0;  // the board's next one (what we acknowledge)
    std::uint32_t acked = 0;      // what we acknowledged of it last
    bool synced = false;          // boardNext known (a SYN-ACK seen)
    std::uint32_t isn = 0;        // the board's initial sequence number
};

// A stand-in for the CPU port that hands the firmware other length and
// port bytes in the header of the frames it reads, passing all else on.
class HeaderTamper : public sim::Zl50409::FramePort {
public:
    explicit HeaderTamper(sim::CpuPort& real) : real_(real) {}
    void push(std::array<std::uint8_t, 3> header) { headers_.push_back(header); }
    std::uint8_t readByte() override {
        std::uint8_t v = real_.readByte();
        if (!headers_.empty() && pos_ < 3) v = headers_.front()[pos_];
        ++pos_;
        return v;
    }
    void writeByte(std::uint8_t v) override { real_.writeByte(v); }
    std::uint8_t status() const override { return real_.status(); }
    void command(std::uint8_t cmd) override {
        if ((cmd & sim::CpuPort::kCommandRxDone) && pos_ > 0) {
            if (!headers_.empty()) headers_.pop_front();
            pos_ = 0;
        }
        real_.command(cmd);
    }
    void chipReset() override {
        headers_.clear();
        pos_ = 0;
        real_.chipReset();
    }

private:
    sim::CpuPort& real_;
    std::deque<std::array<std::uint8_t, 3>> headers_;
    std::size_t pos_ = 0;
};

class Peers {
public:
    explicit Peers(sim::Board& b) : b_(b) {
        for (int c = 0; c < kConns; ++c) conns_[c] = {c % kPeers, 40000u + static_cast<unsigned>(c)};
    }

    bool usedTcp() const { return usedTcp_; }
    void setAutoAck(bool on) { autoAck_ = on; }

    // A frame into the switch: from a peer's cable (peer n on port n % 2).
    void send(Bytes f, int port) {
        if (f.size() >= 34 && get16(f, 12) == 0x0800 && f[23] == 6) usedTcp_ = true;
        if (port < 0) (void)b_.zl().cpuPort().deliver(f, 0);
        else (void)b_.zl().injectFrame(port, std::move(f));
        settle();
    }

    void raw(fuzz::Reader& in) {
        const std::uint8_t flags = in.u8();
        std::size_t len = in.u8();
        if (flags & 0x80) len *= 8;
        Bytes f = in.take(len);
        if ((flags & 0x01) && f.size() >= 14) {
            const auto mac = b_.zl().cpuMac();
            std::memcpy(f.data(), mac.data(), 6);
            std::memcpy(f.data() + 6, fuzz::kPeerMac, 6);
            if (f.size() >= 34 && get16(f, 12) == 0x0800) {
                put32(f, 26, fuzz::peerIp(0));
                put32(f, 30, fuzz::boardIp());
            }
        }
        if (flags & 0x02) fuzz::fixChecksums(f);
        send(std::move(f), (flags & 0x04) ? (flags & 0x08 ? 1 : 0) : -1);
    }

    // A segment of connection c: flags, sequence and acknowledgement
    // numbers as given, our window, options and data.
    Bytes segment(const Conn& c, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, unsigned wnd,
                  unsigned urg, const Bytes& options, const Bytes& data, int doff = -1) {
        const std::size_t optLen = (options.size() + 3) / 4 * 4;
        Bytes f = ipFrame(b_, c.peer, 6, 20 + optLen + data.size());
        const std::size_t t = 34;
        put16(f, t, c.sport);
        put16(f, t + 2, kTelnet);
        put32(f, t + 4, seq);
        put32(f, t + 8, ack);
        f[t + 12] = static_cast<std::uint8_t>((doff >= 0 ? doff : static_cast<int>(5 + optLen / 4)) << 4);
        f[t + 13] = flags;
        put16(f, t + 14, wnd);
        put16(f, t + 18, urg);
        std::copy(options.begin(), options.end(), f.begin() + static_cast<std::ptrdiff_t>(t + 20));
        std::copy(data.begin(), data.end(), f.begin() + static_cast<std::ptrdiff_t>(t + 20 + optLen));
        fuzz::fixChecksums(f);
        return f;
    }

    // The next segment of connection c in order, acknowledging all the
    // board sent.
    void sendOn(Conn& c, std::uint8_t flags, const Bytes& data) {
        Bytes f = segment(c, flags, c.next, c.boardNext, 8192, 0, {}, data);
        c.next += static_cast<std::uint32_t>(data.size()) + ((flags & kFin) ? 1u : 0u);
        c.acked = c.boardNext;
        send(std::move(f), c.peer % 2);
    }

    void connect(int n, fuzz::Reader& in) {
        Conn& c = conns_[n];
        const std::uint8_t mss = in.u8();
        const std::uint32_t iss = static_cast<std::uint32_t>(in.u8()) << 24 | 0x1000u * static_cast<unsigned>(n + 1);
        c.next = iss + 1;
        c.synced = false;
        Bytes opt;
        if (mss) opt = {2, 4, static_cast<std::uint8_t>(mss >> 3), static_cast<std::uint8_t>(mss << 5)};
        send(segment(c, kSyn, iss, 0, 8192, 0, opt, {}), c.peer % 2);
        if (c.synced && c.acked != c.boardNext) sendOn(c, kAck, {});
    }

    void data(int n, fuzz::Reader& in) { sendOn(conns_[n], kAck | kPsh, in.take(in.u8())); }

    void fuzzed(int n, fuzz::Reader& in) {
        Conn& c = conns_[n];
        const std::uint8_t flags = in.u8();
        const std::uint8_t shape = in.u8();
        const auto seqOff = static_cast<std::int16_t>(in.u16());
        const auto ackOff = static_cast<std::int16_t>(in.u16());
        const unsigned wnd = in.u16();
        const unsigned urg = in.u16();
        const Bytes options = in.take(in.u8() % 41);
        const Bytes data = in.take(in.u8());
        Bytes f = segment(c, flags, c.next + static_cast<std::uint32_t>(seqOff),
                          c.boardNext + static_cast<std::uint32_t>(ackOff), wnd, urg, options, data,
                          (shape & 0x02) ? shape >> 4 : -1);
        if (shape & 0x01) f[34 + 16] ^= 0x01;
        send(std::move(f), c.peer % 2);
    }

    void close(int n, std::uint8_t kind) {
        Conn& c = conns_[n];
        switch (kind % 3) {
            case 0: sendOn(c, kFin | kAck, {}); break;
            case 1: send(segment(c, kRst, c.next, 0, 0, 0, {}, {}), c.peer % 2); break;
            default: send(segment(c, kRst | kAck, c.next, c.boardNext, 0, 0, {}, {}), c.peer % 2); break;
        }
    }

    void ping(int peer, fuzz::Reader& in) {
        const std::size_t len = in.u8() * 6u;
        Bytes f = ipFrame(b_, peer, 1, 8 + len);
        f[34] = 8;
        put16(f, 38, in.u16());
        put16(f, 40, in.u16());
        for (std::size_t i = 0; i < len; ++i) f[42 + i] = static_cast<std::uint8_t>(i);
        fuzz::fixChecksums(f);
        send(std::move(f), peer % 2);
    }

    void arp(int peer, fuzz::Reader& in) {
        const std::uint8_t op = in.u8();
        const std::uint8_t target = in.u8();
        auto mac = peerMac(peer);
        mac[5] = in.u8();
        send(fuzz::arpPacket(op, mac.data(), fuzz::peerIp(peer), target ? fuzz::peerIp(target % 8) : fuzz::boardIp()),
             peer % 2);
    }

    void time(sim::Time t) {
        b_.runFor(t);
        settle();
    }

    HeaderTamper& tamper() {
        if (!tamper_) {
            tamper_ = std::make_unique<HeaderTamper>(b_.zl().cpuPort());
            b_.zl().attachFramePort(tamper_.get());
        }
        return *tamper_;
    }

    // After the stack's timeouts every slot is free again: four new
    // telnet sessions open at once, each greeted by the shell (a SYN-ACK
    // alone proves nothing: with every slot busy the stack answers a SYN
    // with a cookie), then reset.
    void slotsFree() {
        b_.zl().attachFramePort(nullptr);
        b_.runFor(kLinger);
        settle();
        autoAck_ = true;
        for (int k = 0; k < 4; ++k) {
            Conn& c = conns_[k];
            c = Conn{k, 50000u + static_cast<unsigned>(k)};
            const std::uint32_t iss = 0x7000000u * static_cast<unsigned>(k + 1);
            c.next = iss + 1;
            send(segment(c, kSyn, iss, 0, 8192, 0, {}, {}), c.peer % 2);
            if (c.synced && c.acked != c.boardNext) sendOn(c, kAck, {});
            if (!c.synced || c.boardNext == c.isn + 1)
                fuzz::fail("after the stack's timeouts a new telnet session was not greeted: " + std::to_string(k) +
                           " of the 4 slots are free, the others held for good");
        }
        for (int k = 0; k < 4; ++k) send(segment(conns_[k], kRst, conns_[k].next, 0, 0, 0, {}, {}), k % 2);
    }

private:
    // Runs the board until idle, reads what it sent and acknowledges its
    // data, again while there is more.
    void settle() {
        for (int round = 0; round < 64; ++round) {
            fuzz::settle(b_);
            bool more = false;
            for (const Bytes& f : fuzz::framesSent(b_)) more = take(f) || more;
            if (!more || !autoAck_) return;
            for (Conn& c : conns_) {
                if (c.synced && c.boardNext != c.acked) {
                    send1(segment(c, kAck, c.next, c.boardNext, 8192, 0, {}, {}), c.peer % 2);
                    c.acked = c.boardNext;
                }
            }
        }
    }

    void send1(Bytes f, int port) { (void)b_.zl().injectFrame(port, std::move(f)); }

    // One frame the board sent; true when it carried data or a SYN or FIN
    // to acknowledge.
    bool take(const Bytes& f) {
        if (f.size() < 54 || get16(f, 12) != 0x0800 || f[23] != 6 || (f[14] & 0x0F) != 5) return false;
        const std::size_t t = 34;
        if (get16(f, t) != kTelnet) return false;
        for (Conn& c : conns_) {
            if (get32(f, 30) != fuzz::peerIp(c.peer) || get16(f, t + 2) != c.sport) continue;
            const std::uint8_t flags = f[t + 13];
            if (flags & kRst) {
                c.synced = false;
                return false;
            }
            const std::size_t hlen = (f[t + 12] >> 4) * 4u;
            const std::size_t total = get16(f, 16);
            const std::size_t len = total >= 20 + hlen ? total - 20 - hlen : 0;
            const std::uint32_t seq = get32(f, t + 4);
            // What the board expects from us next: where our next segment starts.
            if (flags & kAck) c.next = get32(f, t + 8);
            if (flags & kSyn) {
                c.synced = true;
                c.isn = seq;
                c.boardNext = seq + 1;
                c.acked = seq;
            }
            const std::uint32_t end = seq + static_cast<std::uint32_t>(len) + ((flags & kFin) ? 1u : 0u) +
                                      ((flags & kSyn) ? 1u : 0u);
            if (c.synced && static_cast<std::int32_t>(end - c.boardNext) > 0) c.boardNext = end;
            return c.synced && c.boardNext != c.acked;
        }
        return false;
    }

    sim::Board& b_;
    std::array<Conn, kConns> conns_;
    std::unique_ptr<HeaderTamper> tamper_;
    bool autoAck_ = true;
    bool usedTcp_ = false;
};

// Seed inputs, step by step.
struct Steps {
    Bytes b;
    explicit Steps(bool linger = false) { b.push_back(linger); }
    Steps& op(int step, int arg = 0) { return u8(static_cast<unsigned>(arg << 4 | step)); }
    Steps& u8(unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Steps& u16(unsigned v) { return u8(v >> 8).u8(v); }
    Steps& text(const std::string& t) {
        u8(static_cast<unsigned>(t.size()));
        b.insert(b.end(), t.begin(), t.end());
        return *this;
    }
    Steps& connect(int conn, unsigned mss = 0xB5) { return op(1, conn).u8(mss).u8(conn); }
    Steps& data(int conn, const std::string& t) { return op(2, conn).text(t); }
    Steps& segment(int conn, unsigned flags, int seqOff, int ackOff, unsigned wnd = 8192, unsigned urg = 0,
                   const std::string& data = "") {
        return op(3, conn).u8(flags).u8(0).u16(static_cast<unsigned>(seqOff)).u16(static_cast<unsigned>(ackOff))
            .u16(wnd).u16(urg).u8(0).text(data);
    }
    Steps& ping(int peer, unsigned len) { return op(8, peer).u8(len).u16(0x1234).u16(1); }
    // A raw IPv4 frame for the board from `src`, checksums made right,
    // through the cable of port 0.
    Steps& ipFrom(std::uint32_t src, std::uint8_t proto, const Bytes& payload, const std::uint8_t* srcMac = fuzz::kPeerMac) {
        Bytes f(34);
        std::memcpy(f.data(), kBoardMac, 6);
        std::memcpy(f.data() + 6, srcMac, 6);
        put16(f, 12, 0x0800);
        f[14] = 0x45;
        put16(f, 16, static_cast<unsigned>(20 + payload.size()));
        f[22] = 64;
        f[23] = proto;
        put32(f, 26, src);
        put32(f, 30, fuzz::boardIp());
        f.insert(f.end(), payload.begin(), payload.end());
        return frame(f);
    }
    // A raw ARP packet, broadcast, through the cable of port 0.
    Steps& arpFrom(unsigned op, std::uint32_t spa, const std::uint8_t* sha, std::uint32_t tpa) {
        return frame(fuzz::arpPacket(op, sha, spa, tpa));
    }
    Steps& frame(const Bytes& f) {
        op(0).u8(0x06).u8(static_cast<unsigned>(f.size()));
        b.insert(b.end(), f.begin(), f.end());
        return *this;
    }
    static constexpr std::uint8_t kBoardMac[6] = {0x02, 0xA7, 0x3E, 0x01, 0x02, 0x02};
};

// Hosts the stack must not learn or answer: sources from this network,
// loopback, multicast, class E, our own address and our subnet's
// broadcast; a multicast hardware source; then more neighbours than the
// ARP table holds, so the oldest entry gives way.
Bytes strangers() {
    const std::uint32_t net = fuzz::boardIp() & 0xFFFFFF00u;
    const Bytes echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'x'};
    const std::uint8_t multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    Steps s;
    for (std::uint32_t src : {0x00010203u, 0x7F000001u, 0xE0000001u, 0xF0000001u, fuzz::boardIp(), net | 0xFF})
        s.ipFrom(src, 1, echo);
    s.ipFrom(net | 0x21, 1, echo, multicast);
    s.arpFrom(1, net | 0x22, multicast, fuzz::boardIp()).arpFrom(1, net | 0xFF, fuzz::kPeerMac, fuzz::boardIp())
        .arpFrom(1, net, fuzz::kPeerMac, fuzz::boardIp()).arpFrom(1, fuzz::boardIp(), fuzz::kPeerMac, fuzz::boardIp())
        .arpFrom(1, 0x0A000101u, fuzz::kPeerMac, fuzz::boardIp()).arpFrom(1, net | 0x23, Steps::kBoardMac, fuzz::boardIp())
        .arpFrom(3, net | 0x24, fuzz::kPeerMac, fuzz::boardIp());
    for (unsigned host = 0x30; host < 0x3C; ++host) {
        std::uint8_t mac[6] = {0x52, 0x55, 0x0A, 0x00, 0x03, static_cast<std::uint8_t>(host)};
        s.arpFrom(1, net | host, mac, fuzz::boardIp()).op(5, 1).u8(4);
    }
    // Pings from the neighbours the table holds now, newest first.
    for (unsigned host = 0x3B; host >= 0x34; --host) {
        std::uint8_t mac[6] = {0x52, 0x55, 0x0A, 0x00, 0x03, static_cast<std::uint8_t>(host)};
        s.ipFrom(net | host, 1, echo, mac);
    }
    return s.b;
}

// A TCP header from port sport of peer 1 (no checksum: the step makes it).
Bytes tcpHeader(unsigned sport, unsigned dport, std::uint8_t flags, const Bytes& options = {}) {
    Bytes t(20);
    put16(t, 0, sport);
    put16(t, 2, dport);
    put32(t, 4, 0x01020304);
    t[12] = static_cast<std::uint8_t>((5 + options.size() / 4) << 4);
    t[13] = flags;
    put16(t, 14, 4096);
    t.insert(t.end(), options.begin(), options.end());
    return t;
}

// Datagrams the stack drops or refuses: an echo reply and a runt ICMP
// message, a runt TCP segment, a packet for another address, a protocol
// nobody speaks with less than 8 bytes to quote, datagrams for a closed UDP
// port past the ICMP error limit; a SYN and a FIN for a closed port without
// an ACK; SYNs whose options end in a kind without its length, carry a
// zero MSS or a 3-byte MSS option.
Bytes oddities() {
    const std::uint32_t peer = fuzz::peerIp(1);
    const Bytes udp = {0x9C, 0x40, 0, 7, 0, 9, 0, 0, 'u'};
    Steps s;
    s.ipFrom(peer, 1, {0, 0, 0, 0, 0x12, 0x34, 0, 1}).ipFrom(peer, 1, {8, 0, 0, 0}).ipFrom(peer, 6, {0x9C, 0xA4, 0, 23, 0, 0, 0, 0, 0, 0, 0, 0});
    Bytes other = {8, 0, 0, 0, 0x12, 0x34, 0, 2};
    s.ipFrom(peer, 1, other);
    put32(s.b, s.b.size() - other.size() - 4, fuzz::boardIp() + 1);  // the destination address
    s.ipFrom(peer, 99, {1, 2, 3, 4}).ipFrom(peer, 17, udp).ipFrom(peer, 17, udp).ipFrom(peer, 17, udp);
    s.ipFrom(peer, 6, tcpHeader(40100, 80, kSyn)).ipFrom(peer, 6, tcpHeader(40101, 80, kFin));
    s.ipFrom(peer, 6, tcpHeader(40102, 23, kSyn, {1, 1, 1, 2})).op(5).u8(5);
    s.ipFrom(peer, 6, tcpHeader(40103, 23, kSyn, {2, 4, 0, 0})).op(5).u8(5);
    s.ipFrom(peer, 6, tcpHeader(40104, 23, kSyn, {2, 3, 5, 0})).op(5).u8(5);
    return s.b;
}

fuzz::Seeds seeds() {
    const std::string iac = "\xff";
    return {
        {"telnet-session", Steps().connect(0).data(0, "s\r").data(0, "?\r").data(0, "x\r").data(0, "e\r").b},
        {"telnet-options", Steps().connect(1).data(1, iac + "\xfd\x01" + iac + "\xfb\x03" + iac + "\xfa\x18\x01" +
                                                          iac + "\xf0" + iac + iac + "s\r\n").b},
        {"telnet-long-line", Steps().connect(2).data(2, std::string(100, 'a') + "\r" + std::string(40, '\b') + "\n").b},
        {"telnet-idle", Steps(true).connect(0).op(5, 1).u8(160).b},
        {"six-connections", Steps().connect(0).connect(1).connect(2).connect(3).connect(4).connect(5).b},
        {"six-connections-linger", Steps(true).connect(0).connect(1).connect(2).connect(3).connect(4).connect(5).b},
        {"peer-close", Steps().connect(3).data(3, "s\r").op(4, 3).u8(0).op(5).u8(50).b},
        {"peer-reset", Steps().connect(0).op(4, 0).u8(1).connect(1).op(4, 1).u8(2).b},
        {"segments", Steps().connect(0).segment(0, kAck | kPsh | 0x20, 0, 0, 8192, 1, "s\r")
                         .segment(0, kRst, 100, 0).segment(0, kSyn, 0, 0).segment(0, kAck, -1, 5)
                         .segment(0, kAck, 0, 0, 0).data(0, "?\r").op(5).u8(40).b},
        {"no-ack", Steps().op(10, 0).connect(0).data(0, "s\r").op(5, 1).u8(70).b},
        {"ping", Steps().ping(0, 10).ping(1, 240).b},
        {"arp", Steps().op(9, 1).u8(1).u8(0).u8(0x20).op(9, 2).u8(2).u8(3).u8(0x21).b},
        {"faults", Steps().op(6).u8(1).ping(0, 4).op(6).u8(2).ping(0, 4).op(6).u8(4).ping(0, 4).op(6).u8(0).b},
        {"header", Steps().op(7).u16(0x3FFF).u8(9).ping(0, 4).op(7).u16(7).u8(0).ping(0, 4).b},
        // A ping from behind the gateway (its reply goes there), and a
        // datagram for a port nobody serves.
        {"ping-far", Steps().ipFrom(0xC0A80105, 1, {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'a', 'b'}).b},
        {"strangers", strangers()},
        {"oddities", oddities()},
        {"udp-closed", Steps().ipFrom(fuzz::peerIp(1), 17, {0x9C, 0x40, 0, 9, 0, 12, 0, 0, 'h', 'i', '!', '\n'}).b},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::writeSeedsIfAsked(seeds());
    fuzz::BootPlan plan;
    // The peers' cables: ports 0 and 1.
    plan.prepare = [](sim::Board& b) {
        b.zl().plug(0);
        b.zl().plug(1);
    };
    fuzz::boot("frames", plan);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;
    fuzz::run(data, size, [&](sim::Board& b) {
        fuzz::Reader in(data, size);
        const bool linger = in.u8() & 1;
        Peers peers(b);
        while (!in.empty()) {
            const std::uint8_t op = in.u8();
            const int arg = op >> 4;
            switch (op & 0x0F) {
                case 0: peers.raw(in); break;
                case 1: peers.connect(arg % kConns, in); break;
                case 2: peers.data(arg % kConns, in); break;
                case 3: peers.fuzzed(arg % kConns, in); break;
                case 4: peers.close(arg % kConns, in.u8()); break;
                case 5: peers.time((in.u8() + 1u) * ((arg & 1) ? 2 * sim::kSec : 100 * sim::kMs)); break;
                case 6: {
                    const std::uint8_t bits = in.u8();
                    sim::CpuPort& cpu = b.zl().cpuPort();
                    cpu.setTxNeverReady(bits & 0x01);
                    cpu.setRxLengthOdd(bits & 0x02);
                    cpu.setRxBig(bits & 0x04);
                    break;
                }
                case 7: {
                    const unsigned len = in.u16();
                    peers.tamper().push({static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), in.u8()});
                    break;
                }
                case 8: peers.ping(arg % kPeers, in); break;
                case 9: peers.arp(arg % kPeers, in); break;
                case 10: peers.setAutoAck(arg & 1); break;
                case 11: b.clock().seedJitter(in.u16()); break;
                default: break;
            }
        }
        fuzz::boardWorks(b);
        if (linger || (peers.usedTcp() && fuzz::hashOf(data, size) % 16 == 0)) peers.slotsFree();
    });
    return 0;
}
