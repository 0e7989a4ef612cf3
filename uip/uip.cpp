// IPv4, ICMP echo and TCP for the board. Everything works in place in
// uip_buf: a reply is built over the packet it answers, so an outgoing
// packet is always whole in the buffer (uip_appdata = &uip_buf[54]).
// TCP keeps one segment in flight per connection (stop and wait): the
// shell's replies are short and the peer is on a LAN, so a window of
// segments would buy little and cost RAM. Multi-byte fields are read and
// written byte by byte: packets sit at any alignment, and unaligned word
// loads rotate on the ARM7TDMI.
#include "uip/uip.h"
#include "uip/uip_bytes.h"

#include <cstring>

#include "services/config.h"
#include "services/entropy.h"

u8_t uip_buf[UIP_BUFSIZE + 2];
u16_t uip_len;
u8_t* uip_appdata;
struct uip_stats uip_stat;

using namespace uipbytes;

namespace {

// Offsets in uip_buf. IP options are removed on input, so the transport
// header always starts at kTransport.
constexpr int kIp = UIP_LLH_LEN;
constexpr int kTransport = kIp + 20;
constexpr int kData = kTransport + 20;

constexpr u8_t kProtoIcmp = 1;
constexpr u8_t kProtoTcp = 6;
constexpr u8_t kProtoUdp = 17;

constexpr u8_t kFin = 0x01;
constexpr u8_t kSyn = 0x02;
constexpr u8_t kRst = 0x04;
constexpr u8_t kPsh = 0x08;
constexpr u8_t kAck = 0x10;

// There is no LISTEN state: a SYN to a listening port takes a free slot.
enum : u8_t { kClosed, kSynRcvd, kEstablished, kFinWait1, kFinWait2, kClosing, kTimeWait, kCloseWait, kLastAck };

// Connection flags.
constexpr u8_t kFinOut = 0x01;    // our FIN is sent and not yet acknowledged
constexpr u8_t kAppOwned = 0x02;  // the application gets this connection's events

// Our MSS: what is left of uip_buf after the link level, IP and TCP
// headers (1446). The window is the same: the application takes all data
// as it arrives.
constexpr u16_t kMss = UIP_BUFSIZE - UIP_LLH_LEN - 40;
constexpr u16_t kWindow = kMss;
// A peer that announces less is sent this much all the same (an IPv4 host
// takes 576-byte datagrams); tiny segments would only multiply the work.
constexpr u16_t kMinMss = 48;
constexpr u16_t kDefaultMss = 536;  // no MSS option
// Timers count calls of the periodic timer (0.5 s).
constexpr u8_t kRto = 3;         // first retransmission after 1.5 s, doubling up to 16x
constexpr u8_t kMaxRtx = 8;      // then the connection is given up
constexpr u8_t kMaxSynRtx = 5;   // a half-open connection gives up sooner
// A zero-window probe the peer answers does not count towards kMaxRtx
// (RFC 1122 4.2.2.17): its count stays here, the probes 24 s apart.
constexpr u8_t kPersistRtx = 4;
constexpr u8_t kLinger = 120;    // 60 s in TIME_WAIT, and at most that in FIN_WAIT_2
constexpr u8_t kTtl = 64;
// What one timer period (0.5 s) may send unasked: challenge ACKs (RFC 5961
// 7) and ICMP errors.
constexpr u8_t kChallenges = 5;
constexpr u8_t kIcmpErrors = 2;

struct Conn {
    u32_t ripaddr;
    u32_t rcvNxt;    // next sequence number expected from the peer
    u32_t sndUna;    // oldest sequence number of ours not acknowledged
    u16_t lport;
    u16_t rport;
    u16_t mss;       // largest segment the peer takes
    u16_t wnd;       // the peer's window
    u16_t maxWnd;    // the largest window it announced
    u16_t txLen;     // bytes queued in tx, the first from sndUna (after the SYN)
    u16_t txSent;    // of those, the ones in flight
    u8_t state;
    u8_t flags;
    u8_t timer;      // ticks to the next retransmission; age in FIN_WAIT_2 and TIME_WAIT
    u8_t nrtx;       // retransmissions of the segment in flight
    u8_t tx[UIP_SENDQ];
};

Conn conns[UIP_CONNS];
Conn* cur;  // the connection being served
u16_t listenPorts[UIP_LISTENPORTS];
uip_appcall_t appcall;
u16_t newDataLen;
u16_t ipId;
u8_t challengesSent;  // in this timer period
u8_t icmpErrorsSent;
u32_t ticks;  // timer periods (0.5 s) since start-up


// Copies n bytes down to a lower address, overlapping allowed: all the
// stack needs of std::memmove, without linking it.
void moveDown(u8_t* dst, const u8_t* src, unsigned n) {
    while (n--) {
        *dst++ = *src++;
    }
}

// One's complement sum of len bytes (big-endian pairs) added to sum,
// folded to 16 bits. A correct header or segment sums to 0xFFFF.
u16_t chksum(u32_t sum, const u8_t* p, unsigned len) {
    for (; len > 1; len -= 2, p += 2) {
        sum += get16(p);
    }
    if (len) {
        sum += static_cast<u32_t>(*p) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFFu) + (sum >> 16);
    }
    return static_cast<u16_t>(sum);
}

// Pseudo header (the addresses, protocol and length) plus the segment.
u16_t tcpChksum(unsigned len) {
    return chksum(chksum(kProtoTcp + len, uip_buf + kIp + 12, 8), uip_buf + kTransport, len);
}

// Sources that never send to a host: this network, loopback, multicast,
// class E and broadcast, our own address (a "land" packet) and our
// subnet's broadcast address.
bool martian(u32_t a) {
    const unsigned top = a >> 24;
    return top == 0 || top == 127 || top >= 224 || a == config::kIpAddr ||
           (((a ^ config::kIpAddr) & config::kIpNetmask) == 0 && (a | config::kIpNetmask) == 0xFFFFFFFFu);
}

// Writes the IP header for a packet of total bytes to dst.
void ipOut(u32_t dst, u8_t proto, unsigned total) {
    u8_t* ip = uip_buf + kIp;
    ip[0] = 0x45;
    ip[1] = 0;
    put16(ip + 2, total);
    put16(ip + 4, ++ipId);
    put16(ip + 6, 0);  // not a fragment
    ip[8] = kTtl;
    ip[9] = proto;
    put16(ip + 10, 0);
    put32(ip + 12, config::kIpAddr);
    put32(ip + 16, dst);
    put16(ip + 10, static_cast<u16_t>(~chksum(0, ip, 20)));
    uip_len = static_cast<u16_t>(kIp + total);
    ++uip_stat.ip.sent;
}

// A TCP segment with n data bytes already at kData; a SYN carries our MSS.
void tcpOut(u32_t rip, u16_t lport, u16_t rport, u32_t seq, u32_t ack, u8_t flags, unsigned n) {
    u8_t* t = uip_buf + kTransport;
    unsigned hlen = 20;
    if (flags & kSyn) {
        t[20] = 2;
        t[21] = 4;
        put16(t + 22, kMss);
        hlen = 24;
    }
    put16(t, lport);
    put16(t + 2, rport);
    put32(t + 4, seq);
    put32(t + 8, ack);
    t[12] = static_cast<u8_t>(hlen << 2);
    t[13] = flags;
    put16(t + 14, (flags & kRst) ? 0 : kWindow);
    put32(t + 16, 0);  // checksum and urgent pointer
    const unsigned len = hlen + n;
    ipOut(rip, kProtoTcp, 20 + len);
    put16(t + 16, static_cast<u16_t>(~tcpChksum(len)));
    ++uip_stat.tcp.sent;
    if (flags & kRst) {
        ++uip_stat.tcp.rst;
    }
}

unsigned inFlight(const Conn& c) {
    return (c.state == kSynRcvd ? 1u : 0u) + c.txSent + ((c.flags & kFinOut) ? 1u : 0u);
}

bool finWanted(u8_t state) { return state == kFinWait1 || state == kClosing || state == kLastAck; }

// A segment of connection c with the first n queued bytes. Anything but a
// bare ACK starts at sndUna (new data, or the segment in flight again).
void connOut(Conn& c, u8_t flags, unsigned n) {
    std::memcpy(uip_buf + kData, c.tx, n);
    u32_t seq = c.sndUna;
    if (flags == kAck) {
        seq += inFlight(c);
    }
    tcpOut(c.ripaddr, c.lport, c.rport, seq, c.rcvNxt, flags, n);
}

void event(Conn& c, u8_t ev) {
    if (!(c.flags & kAppOwned)) {
        return;
    }
    if (ev >= UIP_EV_ABORTED) {
        c.flags &= static_cast<u8_t>(~kAppOwned);
    }
    cur = &c;
    if (appcall) {
        appcall(ev);
    }
}

// Sends what is due on c: queued data (and our FIN after it) when nothing
// is in flight, else a bare ACK when one is owed.
void connSend(Conn& c, bool ackDue) {
    if (c.txSent == 0 && !(c.flags & kFinOut)) {
        unsigned n = c.txLen;
        if (n > c.mss) {
            n = c.mss;
        }
        const unsigned wnd = c.wnd ? c.wnd : 1;  // a closed window is probed with one byte
        if (n > wnd) {
            n = wnd;
        }
        u8_t flags = kAck;
        if (n) {
            flags |= kPsh;
        }
        if (n == c.txLen && finWanted(c.state)) {
            flags |= kFin;
            c.flags |= kFinOut;
        }
        if (flags != kAck) {
            c.txSent = static_cast<u16_t>(n);
            c.timer = kRto;
            c.nrtx = 0;
            connOut(c, flags, n);
            return;
        }
    }
    if (ackDue) {
        connOut(c, kAck, 0);
    }
}

// An ACK that says where we are, to a segment that should not be (RFC
// 5961): a peer that really is where the segment claims answers it with
// one we take. A few per timer period, so a flood gets no echo.
void challenge(Conn& c) {
    if (challengesSent < kChallenges) {
        ++challengesSent;
        connOut(c, kAck, 0);
    }
}

// The segment in flight once more.
void connRexmit(Conn& c) {
    ++uip_stat.tcp.rexmit;
    u8_t flags = (c.state == kSynRcvd) ? (kSyn | kAck) : kAck;
    if (c.txSent) {
        flags |= kPsh;
    }
    if (c.flags & kFinOut) {
        flags |= kFin;
    }
    connOut(c, flags, c.txSent);
}

void periodic(Conn& c) {
    if (&c == conns) {  // a new period
        ++ticks;
        challengesSent = 0;
        icmpErrorsSent = 0;
    }
    if (c.state == kClosed) {
        return;
    }
    if (c.state == kTimeWait || c.state == kFinWait2) {
        if (++c.timer >= kLinger) {
            c.state = kClosed;
        }
        return;
    }
    // Every period, in flight or not: the application's timers (the
    // shell's idle timeout) run while a zero window holds its data back.
    event(c, UIP_EV_POLL);
    if (!inFlight(c)) {
        connSend(c, false);
        return;
    }
    if (--c.timer != 0) {
        return;
    }
    if (c.nrtx >= (c.state == kSynRcvd ? kMaxSynRtx : kMaxRtx)) {
        connOut(c, kRst | kAck, 0);
        c.state = kClosed;
        event(c, UIP_EV_TIMEDOUT);
        return;
    }
    ++c.nrtx;
    c.timer = static_cast<u8_t>(kRto << (c.nrtx > 4 ? 4 : c.nrtx));
    connRexmit(c);
}

// The peer's MSS from the options of its SYN (t: TCP header, hlen: its
// length, already checked against the segment). A malformed option ends
// the walk: a length below 2 (which would never advance) or beyond the
// header.
u16_t peerMss(const u8_t* t, unsigned hlen) {
    unsigned mss = kDefaultMss;
    for (unsigned i = 20; i < hlen;) {
        const u8_t kind = t[i];
        if (kind == 0) {
            break;
        }
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= hlen) {
            break;
        }
        const unsigned optLen = t[i + 1];
        if (optLen < 2 || i + optLen > hlen) {
            break;
        }
        if (kind == 2 && optLen == 4 && get16(t + i + 2) != 0) {
            mss = get16(t + i + 2);
        }
        i += optLen;
    }
    if (mss > kMss) {
        mss = kMss;
    }
    if (mss < kMinMss) {
        mss = kMinMss;
    }
    return static_cast<u16_t>(mss);
}

bool listening(u16_t port) {
    for (const u16_t p : listenPorts) {
        if (p == port && port != 0) {
            return true;
        }
    }
    return false;
}

// The peer's MSS in the 2 bits a SYN cookie has for it: the largest of
// these it takes. No segment is larger than the send queue anyway.
constexpr u16_t kMssClass[4] = {kMinMss, 64, 100, UIP_SENDQ};

u32_t rotl(u32_t x, unsigned n) { return x << n | x >> (32 - n); }

// HalfSipHash-2-4 (Aumasson and Bernstein) with 32-bit output, keyed by
// the board's secret, of four words.
u32_t halfSipHash(u32_t a, u32_t b, u32_t c, u32_t d) {
    u32_t v[4];
    entropyKey(v);
    v[2] = v[0] ^ 0x6C796765u;
    v[3] = v[1] ^ 0x74656462u;
    const u32_t m[5] = {a, b, c, d, 16u << 24};  // the last block: the length, 16 bytes
    // Two rounds a block, then the finalisation's four.
    for (unsigned i = 0; i < 7; ++i) {
        const u32_t w = i < 5 ? m[i] : 0;
        v[3] ^= w;
        if (i == 5) {
            v[2] ^= 0xFF;
        }
        for (int r = 0; r < 2; ++r) {
            v[0] += v[1];
            v[1] = rotl(v[1], 5) ^ v[0];
            v[0] = rotl(v[0], 16);
            v[2] += v[3];
            v[3] = rotl(v[3], 8) ^ v[2];
            v[0] += v[3];
            v[3] = rotl(v[3], 7) ^ v[0];
            v[2] += v[1];
            v[1] = rotl(v[1], 13) ^ v[2];
            v[2] = rotl(v[2], 16);
        }
        v[0] ^= w;
    }
    return v[1] ^ v[3];
}

// Our initial sequence number for the peer src with ports (theirs << 16 |
// ours) and its own initial sequence number, in timer period `period`
// (64 s): RFC 6528's clock, stepping 2^24 a period (4 us on average), plus
// a keyed hash that nobody without the secret can compute, whose low 2
// bits carry the peer's MSS class. It is the SYN cookie too (RFC 4987): an
// ACK of it proves a handshake whose state was not kept.
u32_t isn(u32_t src, u32_t ports, u32_t peerIsn, u32_t period, unsigned mssClass) {
    return (period << 24) + ((halfSipHash(src, ports, peerIsn, period) & ~3u) | mssClass);
}

// A slot for a new connection: a closed one, else one in TIME_WAIT, else
// (with halfOpen) a half-open one; established connections are never
// taken.
Conn* freeSlot(bool halfOpen) {
    Conn* slot = nullptr;
    int best = halfOpen ? 0 : 1;
    for (Conn& x : conns) {
        const int score = x.state == kClosed ? 3 : x.state == kTimeWait ? 2 : x.state == kSynRcvd ? 1 : 0;
        if (score > best) {
            best = score;
            slot = &x;
        }
    }
    return slot;
}

// Connection c half-open: the peer's SYN taken, our SYN-ACK (iss) sent.
void open(Conn& c, u32_t src, u16_t sport, u16_t dport, u32_t peerIsn, u32_t iss, u16_t mss, const u8_t* t) {
    c.ripaddr = src;
    c.lport = dport;
    c.rport = sport;
    c.rcvNxt = peerIsn + 1;
    c.sndUna = iss;
    c.mss = mss;
    c.wnd = get16(t + 14);
    c.maxWnd = c.wnd;
    c.txLen = 0;
    c.txSent = 0;
    c.state = kSynRcvd;
    c.flags = 0;
    c.timer = kRto;
    c.nrtx = 0;
}

// A SYN to a listening port takes a free slot (closed, or in TIME_WAIT).
// With none, but half-open connections about (a SYN flood), the SYN-ACK
// goes out as a cookie and nothing is kept: the peer's ACK takes a slot,
// a half-open one if need be, so half-open state locks nobody out. With
// every connection established or closing, the SYN is dropped.
void tcpAccept(u32_t src, u16_t sport, u16_t dport, u32_t seq, const u8_t* t, unsigned hlen) {
    Conn* slot = freeSlot(true);
    if (!slot) {
        ++uip_stat.tcp.syndrop;
        ++uip_stat.tcp.drop;
        return;
    }
    const u16_t mss = peerMss(t, hlen);
    unsigned mssClass = 3;
    while (kMssClass[mssClass] > mss) {
        --mssClass;
    }
    const u32_t iss = isn(src, static_cast<u32_t>(sport) << 16 | dport, seq, ticks >> 7, mssClass);
    if (slot->state == kSynRcvd) {
        tcpOut(src, dport, sport, iss, seq + 1, kSyn | kAck, 0);
        return;
    }
    open(*slot, src, sport, dport, seq, iss, mss, t);
    connOut(*slot, kSyn | kAck, 0);
}

// A segment for an existing connection, in RFC 793's order of checks with
// RFC 5961's: a RST resets only at exactly the sequence expected, and a
// RST elsewhere in the window, any SYN, and an ACK outside what the peer
// can be acknowledging get a challenge ACK instead.
void tcpConn(Conn& c, u8_t* t, unsigned hlen, unsigned n, u32_t seq, u32_t ack, u8_t flags) {
    cur = &c;
    const u32_t ahead = seq - c.rcvNxt;
    if (flags & kRst) {
        if (ahead == 0) {
            c.state = kClosed;
            event(c, UIP_EV_ABORTED);
        } else if (ahead < kWindow) {
            challenge(c);
        }
        return;
    }
    if (flags & kSyn) {
        if (c.state == kSynRcvd && ahead == 0xFFFFFFFFu) {
            connRexmit(c);  // our SYN-ACK was lost
        } else {
            challenge(c);
        }
        return;
    }
    bool ackDue = false;
    if (ahead != 0) {
        // A segment starting before the sequence expected is a
        // retransmission: what it holds beyond that is new, and its ACK
        // counts (a peer's FIN sent again with the ACK of our data).
        // One that starts later, or ends before, is not taken.
        u32_t old = 0u - ahead;
        if (old > n + (flags & kFin)) {
            connOut(c, kAck, 0);  // out of order or old: say what we expect
            return;
        }
        if (old > n) {
            flags &= static_cast<u8_t>(~kFin);  // a FIN we have
            old = n;
        }
        hlen += old;
        n -= old;
        ackDue = true;
    }
    if (!(flags & kAck)) {
        ++uip_stat.tcp.drop;
        return;
    }
    int acked = static_cast<int>(ack - c.sndUna);
    if (acked > static_cast<int>(inFlight(c)) || (c.state == kSynRcvd && acked <= 0)) {
        ++uip_stat.tcp.ackerr;
        if (c.state == kSynRcvd) {
            tcpOut(c.ripaddr, c.lport, c.rport, ack, 0, kRst, 0);
        } else {
            challenge(c);
        }
        return;
    }
    if (acked < -static_cast<int>(c.maxWnd)) {  // older than anything the peer can still acknowledge
        ++uip_stat.tcp.drop;
        challenge(c);
        return;
    }
    c.wnd = get16(t + 14);
    if (c.wnd > c.maxWnd) {
        c.maxWnd = c.wnd;
    }
    if (acked > 0) {
        c.nrtx = 0;
        c.timer = kRto;
        if (c.state == kSynRcvd) {
            ++c.sndUna;
            --acked;
            c.state = kEstablished;
            c.flags |= kAppOwned;
            event(c, UIP_EV_CONNECTED);
        }
        const unsigned k = static_cast<unsigned>(acked) > c.txSent ? c.txSent : static_cast<unsigned>(acked);
        if (k) {
            moveDown(c.tx, c.tx + k, c.txLen - k);
            c.txLen = static_cast<u16_t>(c.txLen - k);
            c.txSent = static_cast<u16_t>(c.txSent - k);
            c.sndUna += k;
            acked -= static_cast<int>(k);
        }
        if (acked > 0) {  // what is left can only be our FIN
            ++c.sndUna;
            c.flags &= static_cast<u8_t>(~kFinOut);
            c.timer = 0;
            c.state = c.state == kFinWait1 ? kFinWait2 : c.state == kClosing ? kTimeWait : kClosed;
        }
        if (k) {
            event(c, UIP_EV_ACKED);
        }
    } else if (c.wnd == 0 && c.nrtx > kPersistRtx && (c.flags & kAppOwned)) {
        c.nrtx = kPersistRtx;  // a probe answered: the peer is there, its window shut
    }
    if (n || (flags & kFin)) {
        ackDue = true;
        if (c.state == kEstablished || c.state == kFinWait1 || c.state == kFinWait2) {
            if (n) {
                c.rcvNxt += n;
                uip_appdata = t + hlen;
                newDataLen = static_cast<u16_t>(n);
                event(c, UIP_EV_NEWDATA);
                uip_appdata = uip_buf + kData;
            }
            if (flags & kFin) {
                ++c.rcvNxt;
                if (c.state == kEstablished) {
                    c.state = kCloseWait;  // the application may still send, then closes
                    event(c, UIP_EV_CLOSED);
                } else if (c.state == kFinWait1) {
                    c.state = kClosing;
                } else {
                    c.state = kTimeWait;
                    c.timer = 0;
                }
            }
        }
    }
    if (c.state != kClosed) {
        connSend(c, ackDue);
    }
}

void tcpInput(unsigned len) {
    ++uip_stat.tcp.recv;
    u8_t* t = uip_buf + kTransport;
    const unsigned hlen = len < 20 ? 0 : (t[12] >> 4) * 4u;
    if (hlen < 20 || hlen > len) {
        ++uip_stat.tcp.drop;
        return;
    }
    if (tcpChksum(len) != 0xFFFF) {
        ++uip_stat.tcp.chkerr;
        ++uip_stat.tcp.drop;
        return;
    }
    const u32_t src = get32(uip_buf + kIp + 12);
    const u16_t sport = get16(t);
    const u16_t dport = get16(t + 2);
    const u32_t seq = get32(t + 4);
    const u32_t ack = get32(t + 8);
    const u8_t flags = t[13];
    const unsigned n = len - hlen;
    // A SYN that opens a connection: without ACK, RST or FIN.
    const bool bareSyn = (flags & (kSyn | kAck | kRst | kFin)) == kSyn;

    Conn* conn = nullptr;
    for (Conn& c : conns) {
        if (c.state != kClosed && c.lport == dport && c.rport == sport && c.ripaddr == src) {
            if (c.state == kTimeWait && bareSyn) {
                c.state = kClosed;  // a new incarnation ends TIME_WAIT
            } else {
                conn = &c;
            }
        }
    }
    if (!conn && listening(dport) && !(flags & kRst)) {
        if (bareSyn) {
            tcpAccept(src, sport, dport, seq, t, hlen);
            return;
        }
        // Neither SYN nor ACK (a FIN, NULL or Xmas probe), or a SYN with a
        // FIN: part of no handshake, so no answer (RFC 793's LISTEN).
        if (!(flags & kAck)) {
            ++uip_stat.tcp.drop;
            return;
        }
        // The ACK of a SYN-ACK whose state was not kept: a cookie of this
        // period or the last opens the connection, and the segment goes
        // on to it. With no slot, nothing: the peer sends again.
        const u32_t ports = static_cast<u32_t>(sport) << 16 | dport;
        for (u32_t period = ticks >> 7, k = (flags & kSyn) ? 2 : 0; k < 2; ++k, --period) {
            const u32_t mssClass = ack - 1 - isn(src, ports, seq - 1, period, 0);
            if (mssClass < 4) {
                conn = freeSlot(true);
                if (!conn) {
                    ++uip_stat.tcp.syndrop;
                    ++uip_stat.tcp.drop;
                    return;
                }
                open(*conn, src, sport, dport, seq - 1, ack - 1, kMssClass[mssClass], t);
                break;
            }
        }
    }
    if (conn) {
        tcpConn(*conn, t, hlen, n, seq, ack, flags);
        return;
    }
    if (flags & kRst) {
        ++uip_stat.tcp.drop;
        return;
    }
    // Nobody here: a RST that the sender can match to its segment.
    if (bareSyn) {
        ++uip_stat.tcp.synrst;
    }
    if (flags & kAck) {
        tcpOut(src, dport, sport, ack, 0, kRst, 0);
    } else {
        const u32_t end = seq + n + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
        tcpOut(src, dport, sport, 0, end, kRst | kAck, 0);
    }
}

void icmpInput(unsigned len) {
    ++uip_stat.icmp.recv;
    u8_t* m = uip_buf + kTransport;
    if (len < 8 || chksum(0, m, len) != 0xFFFF) {
        ++uip_stat.icmp.drop;
        return;
    }
    if (m[0] != 8) {
        ++uip_stat.icmp.typeerr;
        ++uip_stat.icmp.drop;
        return;
    }
    // Echo reply (RFC 1122 3.2.2.6): identifier, sequence number and data
    // as they came, the checksum over the whole message.
    m[0] = 0;
    m[1] = 0;
    put16(m + 2, 0);
    put16(m + 2, static_cast<u16_t>(~chksum(0, m, len)));
    ipOut(get32(uip_buf + kIp + 12), kProtoIcmp, 20 + len);
    ++uip_stat.icmp.sent;
}

// Destination unreachable (RFC 792) with code 2 (protocol) or 3 (port)
// for the datagram in uip_buf: its header as it came (hlen bytes, options
// and all) and its first 8 bytes of data quoted. A few per timer period.
void unreachable(u8_t code, unsigned hlen, unsigned total) {
    if (icmpErrorsSent >= kIcmpErrors) {
        return;
    }
    ++icmpErrorsSent;
    const u32_t to = get32(uip_buf + kIp + 12);
    const unsigned quoted = hlen + (total - hlen < 8 ? total - hlen : 8);
    u8_t* m = uip_buf + kTransport;
    u8_t datagram[60 + 8];  // moved up over the headers to come
    std::memcpy(datagram, uip_buf + kIp, quoted);
    std::memcpy(m + 8, datagram, quoted);
    m[0] = 3;
    m[1] = code;
    put16(m + 2, 0);
    put32(m + 4, 0);
    put16(m + 2, static_cast<u16_t>(~chksum(0, m, 8 + quoted)));
    ipOut(to, kProtoIcmp, 28 + quoted);
    ++uip_stat.icmp.sent;
}

void ipDrop(uip_stats_t& reason) {
    ++reason;
    ++uip_stat.ip.drop;
}

void ipInput(unsigned frameLen) {
    ++uip_stat.ip.recv;
    u8_t* ip = uip_buf + kIp;
    if (frameLen > sizeof uip_buf || frameLen < kIp + 20u) {
        ipDrop(uip_stat.ip.hblenerr);  // a runt, or more than the buffer holds
        return;
    }
    const unsigned avail = frameLen - kIp;
    const unsigned hlen = (ip[0] & 0x0Fu) * 4u;
    if ((ip[0] >> 4) != 4 || hlen < 20) {
        ipDrop(uip_stat.ip.vhlerr);
        return;
    }
    if (hlen > avail) {
        ipDrop(uip_stat.ip.hblenerr);
        return;
    }
    unsigned total = get16(ip + 2);
    if (total > avail || total < hlen) {
        ipDrop(uip_stat.ip.lblenerr);
        return;
    }
    if (chksum(0, ip, hlen) != 0xFFFF) {
        ipDrop(uip_stat.ip.chkerr);
        return;
    }
    if (get16(ip + 6) & 0x3FFFu) {  // more fragments, or an offset: no reassembly here
        ipDrop(uip_stat.ip.fragerr);
        return;
    }
    // Not for our address, from a source that never sends, or to a link
    // broadcast or multicast address (RFC 1122 3.3.6: an answer to that
    // would come from every host on the link).
    if (get32(ip + 16) != config::kIpAddr || martian(get32(ip + 12)) || (uip_buf[0] & 1)) {
        ++uip_stat.ip.drop;
        return;
    }
    const u8_t proto = ip[9];
    if (proto != kProtoIcmp && proto != kProtoTcp) {
        ipDrop(uip_stat.ip.protoerr);
        unreachable(proto == kProtoUdp ? 3 : 2, hlen, total);  // no UDP port is open
        return;
    }
    if (hlen > 20) {  // options: none is needed, and replies carry none
        moveDown(ip + 20, ip + hlen, total - hlen);
        total -= hlen - 20;
    }
    if (proto == kProtoIcmp) {
        icmpInput(total - 20);
    } else {
        tcpInput(total - 20);
    }
}

}  // namespace

void uip_init(void) {
    std::memset(conns, 0, sizeof conns);
    std::memset(listenPorts, 0, sizeof listenPorts);
    cur = nullptr;
    uip_len = 0;
    uip_appdata = uip_buf + kData;
}

void uip_listen(u16_t port) {
    if (port == 0 || listening(port)) {
        return;
    }
    for (u16_t& p : listenPorts) {
        if (p == 0) {
            p = port;
            return;
        }
    }
}

void uip_setapp(uip_appcall_t app) { appcall = app; }

void uip_process(u8_t flag) {
    const unsigned frameLen = uip_len;
    uip_len = 0;
    uip_appdata = uip_buf + kData;
    if (flag == UIP_DATA) {
        ipInput(frameLen);
    } else if (flag == UIP_TIMER && cur) {
        periodic(*cur);
    }
}

void uip_periodic(int conn) {
    if (conn < 0 || conn >= UIP_CONNS) {
        uip_len = 0;
        return;
    }
    cur = &conns[conn];
    uip_process(UIP_TIMER);
}

int uip_conn_id(void) { return cur ? static_cast<int>(cur - conns) : 0; }

u16_t uip_datalen(void) { return newDataLen; }

int uip_send(const void* data, u16_t len) {
    Conn* c = cur;
    if (!c || !(c->flags & kAppOwned) || len > UIP_SENDQ - c->txLen) {
        return -1;
    }
    std::memcpy(c->tx + c->txLen, data, len);
    c->txLen = static_cast<u16_t>(c->txLen + len);
    return 0;
}

void uip_close(void) {
    if (cur && (cur->flags & kAppOwned)) {
        cur->flags &= static_cast<u8_t>(~kAppOwned);
        cur->state = cur->state == kCloseWait ? kLastAck : kFinWait1;
    }
}
