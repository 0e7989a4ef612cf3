// Frames for the stack's tests: Ethernet, ARP, IPv4, ICMP and TCP built
// byte by byte with their checksums, the frame path's dispatch into the
// stack, and a TCP peer that keeps its own sequence numbers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board/lpc210x.h"
#include "harness.h"
#include "services/config.h"
#include "sim/board.h"
#include "sim/zl50409.h"
#include "uip/telnetd.h"
#include "uip/uip.h"
#include "uip/uip_arp.h"

namespace uiptest {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes kOurMac = {0x02, 0xA7, 0x3E, 0x01, 0x02, 0x02};
inline const Bytes kPeerMac = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x02};
inline const Bytes kGatewayMac = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x01};
inline const Bytes kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint32_t kOurIp = config::kIpAddr;
constexpr std::uint32_t kPeerIp = (config::kIpAddr & config::kIpNetmask) | 0x64;  // .100 on our subnet
constexpr std::uint32_t kOtherIp = (config::kIpAddr & config::kIpNetmask) | 0x65;
constexpr std::uint32_t kFarIp = 0xC0A80105;  // 192.168.1.5, behind the gateway

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;

// The stack as the firmware's network glue starts it.
inline void stackUp() {
    uip_init();
    uip_arp_init();
    std::memcpy(uip_ethaddr.addr, kOurMac.data(), 6);
    telnetdInit();
}

inline unsigned get16(const Bytes& b, std::size_t at) { return b.at(at) << 8 | b.at(at + 1); }
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}
inline void put16(Bytes& b, std::size_t at, unsigned v) {
    b.at(at) = static_cast<std::uint8_t>(v >> 8);
    b.at(at + 1) = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}
inline void append16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void append32(Bytes& b, std::uint32_t v) {
    append16(b, v >> 16);
    append16(b, v & 0xFFFF);
}
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The Internet checksum (RFC 1071) of b[from, from + len), starting from sum.
inline std::uint16_t inetSum(const Bytes& b, std::size_t from, std::size_t len, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < len; i += 2) {
        sum += (b.at(from + i) << 8) | (i + 1 < len ? b.at(from + i + 1) : 0);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}
inline std::uint32_t pseudoSum(std::uint32_t src, std::uint32_t dst, unsigned proto, std::size_t len) {
    return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + proto + static_cast<std::uint32_t>(len);
}

inline Bytes ethFrame(const Bytes& payload, unsigned type = 0x0800, const Bytes& dst = kOurMac,
                      const Bytes& src = kPeerMac) {
    Bytes f = cat(dst, src);
    append16(f, type);
    return cat(f, payload);
}

struct Ip {
    std::uint32_t src = kPeerIp;
    std::uint32_t dst = kOurIp;
    unsigned proto = 1;
    unsigned ttl = 64;
    unsigned id = 0x1234;
    unsigned frag = 0;       // flags and offset word
    Bytes options;           // a multiple of 4 bytes
    int ihl = -1;            // header length field, when not the natural one
    int total = -1;          // total length field, when not the natural one
    bool badChecksum = false;
};

inline Bytes ipPacket(const Ip& ip, const Bytes& payload) {
    const std::size_t hlen = 20 + ip.options.size();
    Bytes p;
    p.push_back(static_cast<std::uint8_t>(0x40 | (ip.ihl >= 0 ? ip.ihl : static_cast<int>(hlen / 4))));
    p.push_back(0);
    append16(p, ip.total >= 0 ? static_cast<unsigned>(ip.total) : static_cast<unsigned>(hlen + payload.size()));
    append16(p, ip.id);
    append16(p, ip.frag);
    p.push_back(static_cast<std::uint8_t>(ip.ttl));
    p.push_back(static_cast<std::uint8_t>(ip.proto));
    append16(p, 0);
    append32(p, ip.src);
    append32(p, ip.dst);
    p = cat(p, ip.options);
    put16(p, 10, inetSum(p, 0, hlen) ^ (ip.badChecksum ? 0x0101 : 0));
    return cat(p, payload);
}

inline Bytes icmpMessage(unsigned type, unsigned id, unsigned seq, const Bytes& data, unsigned code = 0) {
    Bytes m = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(code), 0, 0};
    append16(m, id);
    append16(m, seq);
    m = cat(m, data);
    put16(m, 2, inetSum(m, 0, m.size()));
    return m;
}

inline Bytes pingFrame(unsigned id, unsigned seq, const Bytes& data, std::uint32_t src = kPeerIp) {
    Ip ip;
    ip.src = src;
    return ethFrame(ipPacket(ip, icmpMessage(8, id, seq, data)));
}

struct Tcp {
    unsigned sport = 40000;
    unsigned dport = 23;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    unsigned flags = kAck;
    unsigned wnd = 8192;
    unsigned urg = 0;
    Bytes options;
    Bytes data;
    int doff = -1;  // data offset field, when not the natural one
    bool badChecksum = false;
};

inline Bytes tcpSegment(const Tcp& t, std::uint32_t src, std::uint32_t dst) {
    Bytes s;
    append16(s, t.sport);
    append16(s, t.dport);
    append32(s, t.seq);
    append32(s, t.ack);
    const std::size_t hlen = 20 + t.options.size();
    s.push_back(static_cast<std::uint8_t>((t.doff >= 0 ? t.doff : static_cast<int>(hlen / 4)) << 4));
    s.push_back(static_cast<std::uint8_t>(t.flags));
    append16(s, t.wnd);
    append16(s, 0);
    append16(s, t.urg);
    s = cat(s, t.options);
    s = cat(s, t.data);
    put16(s, 16, inetSum(s, 0, s.size(), pseudoSum(src, dst, 6, s.size())) ^ (t.badChecksum ? 0x0101 : 0));
    return s;
}

inline Bytes tcpFrame(const Tcp& t, std::uint32_t src = kPeerIp, const Bytes& srcMac = kPeerMac) {
    Ip ip;
    ip.src = src;
    ip.proto = 6;
    return ethFrame(ipPacket(ip, tcpSegment(t, src, kOurIp)), 0x0800, kOurMac, srcMac);
}

inline Bytes mssOption(unsigned mss) { return {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)}; }

inline Bytes arpPacket(unsigned op, const Bytes& sha, std::uint32_t spa, const Bytes& tha, std::uint32_t tpa) {
    Bytes a;
    append16(a, 1);
    append16(a, 0x0800);
    a.push_back(6);
    a.push_back(4);
    append16(a, op);
    a = cat(a, sha);
    append32(a, spa);
    a = cat(a, tha);
    append32(a, tpa);
    return a;
}

inline Bytes arpFrame(unsigned op, std::uint32_t spa, std::uint32_t tpa, const Bytes& sha = kPeerMac,
                      const Bytes& dst = kBroadcastMac) {
    return ethFrame(arpPacket(op, sha, spa, Bytes(6, 0), tpa), 0x0806, dst, sha);
}

// The frame the stack left to send, assembled as the frame writer does:
// 54 bytes from uip_buf, the rest from uip_appdata. Empty when none.
inline Bytes takeOutput() {
    if (uip_len == 0) {
        return {};
    }
    EXPECT_LE(uip_len, sizeof uip_buf);
    const std::size_t len = std::min<std::size_t>(uip_len, sizeof uip_buf);
    Bytes f(uip_buf, uip_buf + std::min<std::size_t>(len, 54));
    if (len > 54) {
        f.insert(f.end(), uip_appdata, uip_appdata + (len - 54));
    }
    uip_len = 0;
    return f;
}

// Puts a frame in uip_buf with uip_len claiming len bytes (the frame's size
// unless given): what the frame reader leaves.
inline void load(const Bytes& frame, std::size_t len) {
    std::memset(uip_buf, 0, sizeof uip_buf);
    std::memcpy(uip_buf, frame.data(), std::min(frame.size(), sizeof uip_buf));
    uip_len = static_cast<u16_t>(len);
}

// An IP packet to dst as the stack would leave it, through uip_arp_out.
inline Bytes arpOut(std::uint32_t dst) {
    Ip ip;
    ip.src = kOurIp;
    ip.dst = dst;
    load(ethFrame(ipPacket(ip, icmpMessage(0, 1, 1, {})), 0x0800, Bytes(6, 0), Bytes(6, 0)), 42);
    uip_arp_out();
    return takeOutput();
}

// The frame path's IP and ARP input, as the received-frame handler does it.
inline Bytes feedIp(const Bytes& frame, std::size_t len) {
    load(frame, len);
    uip_arp_ipin();
    uip_process(UIP_DATA);
    if (uip_len > 0) {
        uip_arp_out();
    }
    return takeOutput();
}
inline Bytes feedIp(const Bytes& frame) { return feedIp(frame, frame.size()); }
inline Bytes feedArp(const Bytes& frame, std::size_t len) {
    load(frame, len);
    uip_arp_arpin();
    return takeOutput();
}
inline Bytes feedArp(const Bytes& frame) { return feedArp(frame, frame.size()); }
// Dispatch by Ethernet type; other types are not the stack's.
inline Bytes feed(const Bytes& frame) {
    if (frame.size() >= 14 && frame[12] == 0x08 && frame[13] == 0x06) {
        return feedArp(frame);
    }
    if (frame.size() >= 14 && frame[12] == 0x08 && frame[13] == 0x00) {
        return feedIp(frame);
    }
    return {};
}

// A frame as the chip took it from the frame writer, without the Ethernet
// padding: an IPv4 packet to its total length, an ARP packet to its 28
// bytes. Others as they are.
inline Bytes unpadded(Bytes f) {
    if (f.size() >= 34 && get16(f, 12) == 0x0800 && 14u + get16(f, 16) <= f.size()) f.resize(14u + get16(f, 16));
    if (f.size() >= 42 && get16(f, 12) == 0x0806) f.resize(42);
    return f;
}

// The stack inside the booted firmware, its timer running as on the chip.
// Frames go in as the frame reader leaves them (feedIp and the rest, into
// the stack between the board's runs, answers taken as the frame path
// takes them); the timer's rounds are the board's own: timer 1 interrupts
// every 0.5 s, the main loop runs netif's EVT_NET_TIMER handler, which
// polls every connection and sends what each leaves through the frame
// writer, and ages the ARP table every 20th time. tick() runs the board
// for one period and returns the frames the writer handed to the chip.
class TimedStack {
public:
    static constexpr sim::Time kPeriod = 500 * sim::kMs;

    TimedStack() {
        board_->zl().onFrame([this](const sim::Zl50409::FrameRecord& r) {
            if (r.entering && r.port == 8) sent_.push_back(unpadded(r.bytes));
        });
        // Half a period from the ticks: the board stops where the firmware
        // has long finished its round, and every tick() holds one.
        board_->recorder().start();
        board_->runFor(kPeriod);
        board_->recorder().stop();
        sim::Time last = 0;
        for (const auto& a : board_->recorder().writesTo(lpc::T1_BASE + lpc::TIR))
            if (a.inIrq) last = a.time;
        board_->recorder().clear();
        EXPECT_NE(last, 0u) << "timer 1 never interrupted";
        board_->runFor(last + kPeriod + kPeriod / 2 - board_->clock().now());
        EXPECT_EQ(uip_len, 0) << "the firmware left a frame in the buffer";
        sent_.clear();  // the boot's announcement
    }
    test::BootedBoard& board() { return board_; }

    // One timer period: the frames the board sent meanwhile.
    std::vector<Bytes> tick() {
        board_->runFor(kPeriod);
        std::vector<Bytes> out;
        out.swap(sent_);
        return out;
    }
    std::vector<Bytes> ticks(int n) {
        std::vector<Bytes> all;
        for (int i = 0; i < n; ++i) {
            for (Bytes& f : tick()) {
                all.push_back(std::move(f));
            }
        }
        return all;
    }

private:
    test::BootedBoard board_;
    std::vector<Bytes> sent_;
};

// A sent IPv4 packet checked: Ethernet type, version and header length 20,
// total length equal to the frame, header checksum, our address as source.
inline bool checkIp(const Bytes& f, unsigned proto) {
    EXPECT_GE(f.size(), 34u);
    if (f.size() < 34) {
        return false;
    }
    EXPECT_EQ(get16(f, 12), 0x0800u);
    EXPECT_EQ(f[14], 0x45);
    EXPECT_EQ(get16(f, 16), f.size() - 14) << "total length";
    EXPECT_EQ(get16(f, 20) & 0x3FFF, 0u) << "not a fragment";
    EXPECT_EQ(f[22], 64) << "TTL";
    EXPECT_EQ(f[23], proto);
    EXPECT_EQ(inetSum(f, 14, 20), 0) << "IP header checksum";
    EXPECT_EQ(get32(f, 26), kOurIp);
    return f.size() >= 34 && get16(f, 12) == 0x0800 && f[23] == proto && get16(f, 16) == f.size() - 14;
}

struct Seg {
    bool ok = false;
    Bytes srcMac, dstMac;
    std::uint32_t dst = 0;
    unsigned sport = 0, dport = 0;
    std::uint32_t seq = 0, ack = 0;
    unsigned flags = 0, wnd = 0, urg = 0;
    Bytes options, data;
};

inline Seg parseTcp(const Bytes& f) {
    Seg s;
    if (!checkIp(f, 6)) {
        return s;
    }
    const std::size_t len = f.size() - 34;
    EXPECT_GE(len, 20u);
    if (len < 20) {
        return s;
    }
    EXPECT_EQ(inetSum(f, 34, len, pseudoSum(get32(f, 26), get32(f, 30), 6, len)), 0) << "TCP checksum";
    const std::size_t hlen = (f[46] >> 4) * 4u;
    EXPECT_GE(hlen, 20u);
    EXPECT_LE(hlen, len);
    s.dstMac.assign(f.begin(), f.begin() + 6);
    s.srcMac.assign(f.begin() + 6, f.begin() + 12);
    s.dst = get32(f, 30);
    s.sport = get16(f, 34);
    s.dport = get16(f, 36);
    s.seq = get32(f, 38);
    s.ack = get32(f, 42);
    s.flags = f[47];
    s.wnd = get16(f, 48);
    s.urg = get16(f, 52);
    s.options.assign(f.begin() + 54, f.begin() + 34 + static_cast<long>(hlen));
    s.data.assign(f.begin() + 34 + static_cast<long>(hlen), f.end());
    s.ok = true;
    return s;
}

// A TCP peer on our subnet talking to the board.
class Peer {
public:
    explicit Peer(unsigned sport, std::uint32_t ip = kPeerIp, unsigned dport = 23,
                  std::uint32_t isn = 1000)
        : ip_(ip), sport_(sport), dport_(dport), sndNxt_(isn) {}

    Tcp segment(unsigned flags, const Bytes& data = {}) const {
        Tcp t;
        t.sport = sport_;
        t.dport = dport_;
        t.seq = sndNxt_;
        t.ack = rcvNxt_;
        t.flags = flags;
        t.wnd = wnd_;
        t.data = data;
        return t;
    }
    // Sends a segment as built; returns the board's answer (ok false: none).
    Seg send(const Tcp& t) {
        const Bytes out = feedIp(tcpFrame(t, ip_));
        if (out.empty()) {
            return {};
        }
        return parseTcp(out);
    }
    // The handshake: SYN (with an MSS option unless told otherwise), the
    // board's SYN-ACK, our ACK. Returns the SYN-ACK.
    Seg syn(const Bytes& options = mssOption(1460)) {
        Tcp t = segment(kSyn);
        t.ack = 0;
        t.options = options;
        const Seg synAck = send(t);
        if (synAck.ok) {
            rcvNxt_ = synAck.seq + 1;
        }
        ++sndNxt_;
        return synAck;
    }
    // Handshake and the greeting; returns the text the board sent.
    std::string connect(const Bytes& options = mssOption(1460)) {
        const Seg synAck = syn(options);
        EXPECT_TRUE(synAck.ok) << "no SYN-ACK";
        EXPECT_EQ(synAck.flags, kSyn | kAck);
        return take(send(segment(kAck)));
    }
    // Sends text (one segment); returns everything the board answers,
    // acknowledging each data segment as a client would.
    std::string type(const std::string& text) {
        Tcp t = segment(kAck | kPsh, bytesOf(text));
        sndNxt_ += static_cast<std::uint32_t>(text.size());
        return take(send(t));
    }
    std::string typeBytes(const Bytes& data) {
        Tcp t = segment(kAck | kPsh, data);
        sndNxt_ += static_cast<std::uint32_t>(data.size());
        return take(send(t));
    }
    // Follows a segment of the board: takes its data, acknowledges, and goes
    // on while the board keeps sending.
    std::string take(Seg s) {
        std::string text;
        while (s.ok && (!s.data.empty() || (s.flags & kFin))) {
            EXPECT_EQ(s.seq, rcvNxt_) << "in order";
            EXPECT_LE(s.data.size(), maxSeg_);
            text += textOf(s.data);
            rcvNxt_ += static_cast<std::uint32_t>(s.data.size());
            if (s.flags & kFin) {
                ++rcvNxt_;
                finSeen_ = true;
            }
            s = send(segment(kAck));
        }
        return text;
    }
    Seg close() {
        Tcp t = segment(kFin | kAck);
        ++sndNxt_;
        return send(t);
    }
    void setMaxSeg(std::size_t n) { maxSeg_ = n; }
    void setWindow(unsigned w) { wnd_ = w; }
    bool finSeen() const { return finSeen_; }
    std::uint32_t sndNxt() const { return sndNxt_; }
    std::uint32_t rcvNxt() const { return rcvNxt_; }
    void advance(std::uint32_t n) { sndNxt_ += n; }
    void setRcvNxt(std::uint32_t v) { rcvNxt_ = v; }

private:
    std::uint32_t ip_;
    unsigned sport_, dport_;
    std::uint32_t sndNxt_;
    std::uint32_t rcvNxt_ = 0;
    unsigned wnd_ = 8192;
    std::size_t maxSeg_ = 1460;
    bool finSeen_ = false;
};

inline const std::string kGreeting = "uIP command shell\r\nuIP-0.9> ";
inline const std::string kPromptText = "uIP-0.9> ";

}  // namespace uiptest
