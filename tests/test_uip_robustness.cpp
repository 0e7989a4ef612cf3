// The stack against the input classes that broke small stacks before
// (AMNESIA:33, Ripple20) and against floods. Each case must be dropped or
// answered sanely, read and write nothing outside uip_buf (the asan preset,
// which the test command runs, watches for that), and leave the stack
// working.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "test_uip_frames.h"

using namespace uiptest;

namespace {

const std::string kHelpAndPrompt =
    "s - show the stack's statistics\r\n"
    "e - exit: close the connection\r\n"
    "? - show this help\r\n"
    "uIP-0.9> ";

// The stack still answers: a ping and a telnet session.
void stillWorks(unsigned port = 45000) {
    const Bytes r = feedIp(pingFrame(0x5151, 1, bytesOf("alive")));
    ASSERT_FALSE(r.empty()) << "ping not answered";
    EXPECT_TRUE(checkIp(r, 1));
    Peer peer(port, kPeerIp, 23, 77000);
    EXPECT_EQ(peer.connect(), kGreeting);
    EXPECT_EQ(peer.type("?\r\n"), kHelpAndPrompt);
}

TEST(UipRobustness, AnUrgentPointerBeyondTheDataIsIgnored) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40100);
        peer.connect();
        for (const unsigned urg : {0u, 3u, 4u, 1000u, 0xFFFFu}) {
            SCOPED_TRACE(urg);
            Tcp t = peer.segment(kAck | kPsh | kUrg, bytesOf("?\r\n"));
            t.urg = urg;
            peer.advance(3);
            EXPECT_EQ(peer.take(peer.send(t)), kHelpAndPrompt) << "the data taken as ordinary data";
        }
        Tcp alone = peer.segment(kAck | kUrg);  // urgent pointer without data
        alone.urg = 0xFFFF;
        EXPECT_FALSE(peer.send(alone).ok);
        stillWorks();
    });
}

TEST(UipRobustness, IpHeaderLengthBelowFiveOrBeyondThePacket) {
    FRESH_PROCESS({
        stackUp();
        const Bytes payload = icmpMessage(8, 1, 1, Bytes(8, 0x11));  // a 36-byte packet with 20 of header
        int vhl = 0, hbl = 0, lbl = 0;
        for (int ihl = 0; ihl < 5; ++ihl) {
            Ip ip;
            ip.ihl = ihl;
            EXPECT_TRUE(feedIp(ethFrame(ipPacket(ip, payload))).empty()) << ihl;
            ++vhl;
        }
        {
            Ip ip;
            ip.ihl = 15;  // 60 bytes of header in a 36-byte frame body
            EXPECT_TRUE(feedIp(ethFrame(ipPacket(ip, payload))).empty());
            ++hbl;
            Bytes padded = ethFrame(ipPacket(ip, payload));
            padded.resize(14 + 64, 0);  // the frame holds 60 bytes, the total length says 36
            EXPECT_TRUE(feedIp(padded).empty());
            ++lbl;
        }
        {
            Ip ip;
            Bytes v6 = ethFrame(ipPacket(ip, payload));
            v6[14] = 0x65;  // version 6
            EXPECT_TRUE(feedIp(v6).empty());
            ++vhl;
        }
        EXPECT_EQ(uip_stat.ip.vhlerr, vhl);
        EXPECT_EQ(uip_stat.ip.hblenerr, hbl);
        EXPECT_EQ(uip_stat.ip.lblenerr, lbl);
        EXPECT_EQ(uip_stat.ip.drop, vhl + hbl + lbl);
        EXPECT_EQ(uip_stat.icmp.recv, 0);
        stillWorks();
    });
}

TEST(UipRobustness, TotalLengthBeyondOrBelowTheFrame) {
    FRESH_PROCESS({
        stackUp();
        const Bytes payload = icmpMessage(8, 1, 1, bytesOf("0123456789"));
        for (const int total : {0, 1, 19, 39, 48, 1000, 0xFFFF}) {
            SCOPED_TRACE(total);
            Ip ip;
            ip.total = total;  // the packet is 38 bytes
            EXPECT_TRUE(feedIp(ethFrame(ipPacket(ip, payload))).empty());
        }
        EXPECT_EQ(uip_stat.ip.lblenerr, 7) << "0, 1, 19 below the header; 39 and up beyond the frame";
        {
            Ip ip;
            ip.total = 37;  // one byte short: the ICMP message is cut, its checksum fails
            EXPECT_TRUE(feedIp(ethFrame(ipPacket(ip, payload))).empty());
            EXPECT_EQ(uip_stat.icmp.drop, 1);
        }
        EXPECT_EQ(uip_stat.ip.vhlerr + uip_stat.ip.hblenerr, 0);
        {
            Ip ip;  // shorter than the frame: the rest is padding, not part of the packet
            ip.total = 20 + 8;
            const Bytes r = feedIp(ethFrame(ipPacket(ip, icmpMessage(8, 2, 3, {}))) , 14 + 28 + 0);
            EXPECT_FALSE(r.empty());
            Bytes framed = ethFrame(ipPacket(ip, icmpMessage(8, 2, 3, {})));
            framed.resize(14 + 200, 0x77);
            const Bytes r2 = feedIp(framed);
            ASSERT_TRUE(checkIp(r2, 1));
            EXPECT_EQ(r2.size(), 14u + 28u);
        }
        // A total length claiming all of a full buffer and more.
        Ip big;
        big.total = 0xFFFF;
        Bytes frame = ethFrame(ipPacket(big, icmpMessage(8, 1, 1, Bytes(1400, 1))));
        EXPECT_TRUE(feedIp(frame, sizeof uip_buf).empty());
        stillWorks();
    });
}

TEST(UipRobustness, FragmentsOfEveryKindAreRefused) {
    FRESH_PROCESS({
        stackUp();
        int n = 0;
        for (const unsigned frag : {0x2000u, 0x0001u, 0x1FFFu, 0x3FFFu, 0x2001u, 0xFFFFu}) {
            for (const unsigned proto : {1u, 6u, 17u}) {
                Ip ip;
                ip.frag = frag;
                ip.proto = proto;
                Bytes body = proto == 1 ? icmpMessage(8, 1, 1, {}) : Bytes(8, 0);
                EXPECT_TRUE(feedIp(ethFrame(ipPacket(ip, body))).empty());
                ++n;
            }
        }
        EXPECT_EQ(uip_stat.ip.fragerr, n);
        EXPECT_EQ(uip_stat.icmp.recv + uip_stat.tcp.recv, 0);
        stillWorks();
    });
}

TEST(UipRobustness, TcpDataOffsetBelowFiveOrBeyondTheSegment) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40101);
        peer.connect();
        int drops = 0;
        for (const int doff : {0, 1, 4, 6, 15}) {
            SCOPED_TRACE(doff);
            Tcp t = peer.segment(kAck | kPsh, {});
            t.doff = doff;  // a bare 20-byte header
            EXPECT_FALSE(peer.send(t).ok);
            ++drops;
            Tcp syn;
            syn.sport = 50000 + static_cast<unsigned>(doff);
            syn.flags = kSyn;
            syn.doff = doff;
            EXPECT_TRUE(feedIp(tcpFrame(syn)).empty()) << "not even a RST";
            ++drops;
        }
        // A header that fits the frame but not the segment the IP header bounds.
        Tcp t = peer.segment(kAck | kPsh, bytesOf("?\r\n"));
        t.doff = 6;
        Bytes frame = tcpFrame(t);
        put16(frame, 16, 20 + 20);  // IP total length: just the 20-byte header
        put16(frame, 24, 0);
        put16(frame, 24, inetSum(frame, 14, 20));
        EXPECT_TRUE(feedIp(frame).empty());
        ++drops;
        EXPECT_EQ(uip_stat.tcp.drop, drops);
        EXPECT_EQ(peer.type("?\r\n"), kHelpAndPrompt);
        stillWorks();
    });
}

TEST(UipRobustness, ZeroLengthTruncatedAndOverlongTcpOptions) {
    // The first segment of the reply to "?" (94 bytes) shows the MSS the
    // stack took from the SYN: 94 whole unless the option said less.
    struct Case {
        const char* what;
        Bytes options;
        std::size_t firstSegment;
    };
    const std::vector<Case> cases = {
        {"MSS with length 0", {2, 0, 0x00, 0x40}, 94},
        {"unknown kind with length 0", {30, 0, 2, 4, 0, 60, 0, 0}, 94},
        {"length 1", {2, 1, 0, 60}, 94},
        {"kind alone at the end", {1, 1, 1, 2}, 94},
        {"MSS cut by the header's end", {1, 1, 2, 4}, 94},
        {"MSS beyond the header", {1, 2, 4, 0}, 94},
        {"length beyond the header", {2, 40, 0, 60}, 94},
        {"length 255", {8, 255, 0, 0, 2, 4, 0, 60}, 94},
        {"MSS of wrong length", {2, 3, 60, 0}, 94},
        {"MSS 0", {2, 4, 0, 0}, 94},
        {"end of options before MSS", {0, 0, 2, 4, 0, 60, 0, 0}, 94},
        {"NOPs to the end", Bytes(40, 1), 94},
        {"MSS after NOPs and a timestamp", {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 4, 0, 60}, 60},
        {"MSS 60", {2, 4, 0, 60}, 60},
        {"MSS 1, taken as 48", {2, 4, 0, 1}, 48},
        {"MSS 65535, taken as ours", {2, 4, 0xFF, 0xFF}, 94},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            stackUp();
            Peer peer(40102);
            peer.setMaxSeg(c.firstSegment);
            const Seg synAck = peer.syn(c.options);
            ASSERT_TRUE(synAck.ok);
            EXPECT_EQ(synAck.flags, kSyn | kAck);
            EXPECT_EQ(peer.take(peer.send(peer.segment(kAck))), kGreeting);
            const Seg first = peer.send(peer.segment(kAck | kPsh, bytesOf("?\r\n")));
            peer.advance(3);
            EXPECT_EQ(first.data.size(), c.firstSegment);
            EXPECT_EQ(peer.take(first), kHelpAndPrompt);
        });
    }
    // Options on segments after the SYN are not looked at.
    FRESH_PROCESS({
        stackUp();
        Peer peer(40103);
        peer.connect();
        Tcp t = peer.segment(kAck | kPsh, bytesOf("?\r\n"));
        t.options = {2, 0, 2, 0};
        peer.advance(3);
        EXPECT_EQ(peer.take(peer.send(t)), kHelpAndPrompt);
    });
}

TEST(UipRobustness, ChecksumsSpanExactlyThePacketNeverBeyond) {
    FRESH_PROCESS({
        stackUp();
        // Ethernet padding after a SYN is not part of the segment: the
        // checksum covers what the IP total length says, and it is right.
        Tcp syn;
        syn.flags = kSyn;
        syn.options = mssOption(1000);
        Bytes frame = tcpFrame(syn);
        frame.resize(frame.size() + 13, 0xEE);
        const Bytes r = feedIp(frame);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(parseTcp(r).flags, kSyn | kAck);
        // An odd-length ICMP message: the last byte counts, padded with zero.
        Bytes odd = pingFrame(3, 4, {1, 2, 3});
        odd.push_back(0x99);  // padding the checksum must not take in
        const Bytes r2 = feedIp(odd);
        ASSERT_TRUE(checkIp(r2, 1));
        EXPECT_EQ(inetSum(r2, 34, r2.size() - 34), 0);
        EXPECT_EQ(r2.size(), odd.size() - 1);
        // A wrong TCP checksum and one over a length the frame does not hold.
        Tcp bad;
        bad.flags = kSyn;
        bad.sport = 40200;
        bad.badChecksum = true;
        EXPECT_TRUE(feedIp(tcpFrame(bad)).empty());
        EXPECT_EQ(uip_stat.tcp.chkerr, 1);
        Ip ip;
        ip.proto = 6;
        ip.total = 1488;  // what a full buffer would hold; the frame is 54 bytes
        Bytes longer = ethFrame(ipPacket(ip, tcpSegment(bad, kPeerIp, kOurIp)));
        EXPECT_TRUE(feedIp(longer).empty());
        EXPECT_EQ(uip_stat.ip.lblenerr, 1);
        stillWorks();
    });
}

TEST(UipRobustness, ArpWithOddLengthsTypesOrOpcodesIsDropped) {
    struct Case {
        const char* what;
        std::size_t at;  // byte of the ARP packet changed
        unsigned value;
    };
    const std::vector<Case> cases = {
        {"hardware length 0", 4, 0},     {"hardware length 5", 4, 5},    {"hardware length 7", 4, 7},
        {"hardware length 255", 4, 255}, {"protocol length 0", 5, 0},    {"protocol length 3", 5, 3},
        {"protocol length 16", 5, 16},   {"hardware type 6", 1, 6},      {"hardware type 0x0101", 0, 1},
        {"protocol 0x86DD", 2, 0x86},    {"opcode 0", 7, 0},             {"opcode 3", 7, 3},
        {"opcode 0x0101", 6, 1},         {"multicast sender", 8, 0x01},
    };
    FRESH_PROCESS({
        stackUp();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Bytes f = arpFrame(1, kPeerIp, kOurIp);
            f[14 + c.at] = static_cast<std::uint8_t>(c.value);
            EXPECT_TRUE(feedArp(f).empty());
            f = arpFrame(2, kPeerIp, kOurIp);
            f[14 + c.at] = static_cast<std::uint8_t>(c.value);
            EXPECT_TRUE(feedArp(f).empty());
        }
        // Cut short: shorter than the 28 bytes of an Ethernet/IPv4 packet.
        for (const std::size_t len : {0u, 1u, 13u, 14u, 20u, 41u}) {
            Bytes f = arpFrame(1, kPeerIp, kOurIp);
            EXPECT_TRUE(feedArp(f, len).empty()) << len;
        }
        // Oversize: uip_len beyond the buffer.
        EXPECT_TRUE(feedArp(arpFrame(1, kPeerIp, kOurIp), sizeof uip_buf + 1).empty());
        EXPECT_TRUE(feedArp(arpFrame(1, kPeerIp, kOurIp), 0xFFFF).empty());
        const Bytes expectRequest =
            ethFrame(arpPacket(1, kOurMac, kOurIp, Bytes(6, 0), kPeerIp), 0x0806, kBroadcastMac, kOurMac);
        EXPECT_EQ(arpOut(kPeerIp), expectRequest) << "nothing of that was learned";
        EXPECT_EQ(feedArp(arpFrame(1, kPeerIp, kOurIp)).size(), 42u) << "a good request still answered";
    });
}

TEST(UipRobustness, RuntAndOversizeFrames) {
    FRESH_PROCESS({
        stackUp();
        const Bytes ping = pingFrame(1, 1, bytesOf("abc"));
        for (const std::size_t len : {0u, 1u, 13u, 14u, 15u, 33u}) {
            EXPECT_TRUE(feedIp(ping, len).empty()) << len;
        }
        EXPECT_EQ(uip_stat.ip.hblenerr, 6);
        for (const std::size_t len : {sizeof uip_buf + 1, std::size_t{2048}, std::size_t{0xFFFF}}) {
            EXPECT_TRUE(feedIp(ping, len).empty()) << len;
        }
        EXPECT_EQ(uip_stat.ip.hblenerr, 9);
        EXPECT_EQ(uip_stat.ip.drop, 9);
        EXPECT_EQ(uip_stat.icmp.recv, 0);
        // The largest frame the buffer takes is fine.
        const Bytes full = pingFrame(2, 2, Bytes(sizeof uip_buf - 42, 0x5A));
        ASSERT_EQ(full.size(), sizeof uip_buf);
        const Bytes r = feedIp(full);
        ASSERT_TRUE(checkIp(r, 1));
        EXPECT_EQ(r.size(), sizeof uip_buf);
        // uip_arp_out and uip_process with nothing sane in the buffer.
        load(ping, 10);
        uip_arp_out();
        EXPECT_EQ(uip_len, 0);
        load(ping, 0xFFFF);
        uip_arp_out();
        EXPECT_EQ(uip_len, 0);
        uip_process(0);
        uip_process(7);
        EXPECT_EQ(uip_len, 0);
        uip_periodic(-1);
        uip_periodic(UIP_CONNS);
        EXPECT_EQ(uip_len, 0);
        stillWorks();
    });
}

// A listening port answers a SYN; anything with an ACK and no connection
// gets a RST; a segment with neither SYN nor ACK (the FIN, NULL and Xmas
// probes) and a SYN with a FIN are dropped: they belong to no handshake.
TEST(UipRobustness, OddFlagCombinationsOnAListeningPort) {
    struct Case {
        const char* what;
        unsigned flags;
        unsigned answer;  // flags of the answer, 0: none
    };
    const std::vector<Case> cases = {
        {"SYN FIN", kSyn | kFin, 0},
        {"SYN FIN PSH URG", kSyn | kFin | kPsh | kUrg, 0},
        {"SYN PSH URG", kSyn | kPsh | kUrg, kSyn | kAck},
        {"SYN RST", kSyn | kRst, 0},
        {"SYN ACK", kSyn | kAck, kRst},
        {"no flags (NULL)", 0, 0},
        {"FIN alone", kFin, 0},
        {"FIN PSH URG (Xmas)", kFin | kPsh | kUrg, 0},
        {"PSH alone", kPsh, 0},
        {"FIN ACK", kFin | kAck, kRst},
        {"everything", 0x3F, 0},
        {"the reserved bits", 0xC0 | kSyn, kSyn | kAck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            stackUp();
            Tcp t;
            t.flags = c.flags;
            t.seq = 100;
            t.ack = 200;
            const Bytes r = feedIp(tcpFrame(t));
            EXPECT_EQ(r.empty() ? 0u : parseTcp(r).flags, c.answer);
            stillWorks();
        });
    }
}

TEST(UipRobustness, SequenceNumbersWrapAround) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40104, kPeerIp, 23, 0xFFFFFFFEu);
        EXPECT_EQ(peer.connect(), kGreeting);
        EXPECT_EQ(peer.type("?\r\n"), kHelpAndPrompt) << "the data crosses 2^32";
        EXPECT_EQ(peer.type("?\r\n"), kHelpAndPrompt);
    });
}

TEST(UipRobustness, AClosedWindowIsProbedAndTheRestFollowsWhenItOpens) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40105);
        peer.setWindow(0);
        const Seg synAck = peer.syn();
        ASSERT_TRUE(synAck.ok);
        const Seg probe = peer.send(peer.segment(kAck));
        ASSERT_TRUE(probe.ok);
        EXPECT_EQ(probe.data.size(), 1u) << "one byte into a closed window";
        peer.setWindow(8192);
        EXPECT_EQ(peer.take(probe), kGreeting);
    });
}

// Checks a frame the stack sent: an ARP packet or a well-formed IPv4 one.
void checkSent(const Bytes& f) {
    ASSERT_GE(f.size(), 42u);
    ASSERT_LE(f.size(), sizeof uip_buf);
    if (get16(f, 12) == 0x0806) {
        EXPECT_EQ(f.size(), 42u);
        return;
    }
    ASSERT_EQ(get16(f, 12), 0x0800u);
    EXPECT_EQ(inetSum(f, 14, 20), 0);
    EXPECT_EQ(get16(f, 16), f.size() - 14);
    const std::size_t len = f.size() - 34;
    if (f[23] == 6) {
        EXPECT_EQ(inetSum(f, 34, len, pseudoSum(get32(f, 26), get32(f, 30), 6, len)), 0);
    } else {
        EXPECT_EQ(f[23], 1);
        EXPECT_EQ(inetSum(f, 34, len), 0);
    }
}

TEST(UipRobustness, MangledFramesNeverBreakTheStack) {
    FRESH_PROCESS({
        TimedStack net;
        Peer peer(40106);
        peer.connect();
        const std::vector<Bytes> seeds = {
            pingFrame(1, 2, bytesOf("seed")),
            tcpFrame(peer.segment(kAck | kPsh, {255, 253, 1, '?', '\r', '\n'})),
            tcpFrame([] {
                Tcp t;
                t.flags = kSyn;
                t.sport = 41234;
                t.options = {2, 4, 1, 0, 1, 3, 3, 7};
                return t;
            }()),
            arpFrame(1, kPeerIp, kOurIp),
        };
        std::uint32_t rng = 12345;
        const auto next = [&rng] {
            rng = rng * 1103515245u + 12345u;
            return rng >> 8;
        };
        for (int i = 0; i < 20000; ++i) {
            Bytes f = seeds[next() % seeds.size()];
            const int flips = 1 + static_cast<int>(next() % 4);
            for (int k = 0; k < flips; ++k) {
                f[next() % f.size()] = static_cast<std::uint8_t>(next());
            }
            if (next() % 4 == 0) {
                f.resize(next() % (f.size() + 16), static_cast<std::uint8_t>(next()));
            }
            // ARP by its type, as the frame path dispatches; everything else
            // goes to IP input, which must not lean on the type either.
            const bool arp = f.size() >= 14 && f[12] == 0x08 && f[13] == 0x06;
            const Bytes out = arp ? feedArp(f) : feedIp(f);
            if (!out.empty()) {
                checkSent(out);
            }
            if (i % 500 == 0) {
                for (const Bytes& t : net.tick()) {
                    checkSent(t);
                }
            }
        }
        stillWorks();
    });
}

TEST(UipRobustness, ASynFloodLeavesPingAndNewConnectionsWorking) {
    FRESH_PROCESS({
        TimedStack net;
        const std::uint32_t base = config::kIpAddr & config::kIpNetmask;
        int synAcks = 0;
        for (int i = 0; i < 600; ++i) {
            Tcp syn;
            syn.flags = kSyn;
            syn.sport = 1024 + static_cast<unsigned>(i);
            syn.seq = static_cast<std::uint32_t>(i) * 7919u;
            const std::uint32_t src = base | (30 + static_cast<unsigned>(i % 50));
            Bytes mac = kPeerMac;
            mac[5] = static_cast<std::uint8_t>(i % 50);
            const Bytes r = feedIp(tcpFrame(syn, src, mac));
            if (!r.empty() && parseTcp(r).flags == (kSyn | kAck)) {
                ++synAcks;
            }
            if (i % 100 == 0) {
                EXPECT_FALSE(feedIp(pingFrame(9, static_cast<unsigned>(i), bytesOf("during"))).empty());
                net.ticks(1);
            }
        }
        EXPECT_EQ(synAcks, 600) << "half-open connections make room for new ones";
        Peer peer(40107);
        EXPECT_EQ(peer.connect(), kGreeting) << "a real client gets in during the flood";
        // Left alone, the flood's half-open connections give up (five SYN-ACKs
        // each, then a RST; with fifty senders and eight ARP entries some of
        // those become ARP requests), and the real session is untouched.
        EXPECT_FALSE(net.ticks(200).empty());
        EXPECT_TRUE(net.ticks(100).empty()) << "nothing left of the flood";
        EXPECT_EQ(peer.type("?\r\n"), kHelpAndPrompt);
        stillWorks(45001);
    });
}

TEST(UipRobustness, AConnectionFloodIsSurvivedUntilItsConnectionsTimeOut) {
    FRESH_PROCESS({
        TimedStack net;
        // Every connection taken by clients that finish the handshake and
        // then fall silent: the greeting is never acknowledged.
        std::vector<Peer> flood;
        for (unsigned i = 0; i < UIP_CONNS; ++i) {
            flood.emplace_back(42000 + i);
            ASSERT_TRUE(flood.back().syn().ok);
            ASSERT_FALSE(flood.back().send(flood.back().segment(kAck)).data.empty());
        }
        Peer late(42100);
        EXPECT_FALSE(late.syn().ok) << "no room: the SYN is dropped";
        EXPECT_EQ(uip_stat.tcp.syndrop, 1);
        EXPECT_FALSE(feedIp(pingFrame(1, 1, bytesOf("ping"))).empty()) << "ping still answered";
        int rsts = 0;
        for (const Bytes& f : net.ticks(300)) {
            if (parseTcp(f).flags & kRst) {
                ++rsts;
            }
        }
        EXPECT_EQ(rsts, UIP_CONNS) << "each flood connection timed out";
        stillWorks();
    });
}

TEST(UipRobustness, IdleConnectionsThatAcknowledgeEverythingAreClosedToo) {
    FRESH_PROCESS({
        TimedStack net;
        std::vector<Peer> flood;
        for (unsigned i = 0; i < UIP_CONNS; ++i) {
            flood.emplace_back(43000 + i);
            EXPECT_EQ(flood.back().connect(), kGreeting);
        }
        Peer late(43100);
        EXPECT_FALSE(late.syn().ok);
        // Five minutes idle: each session says goodbye and sends its FIN;
        // the silent peers never answer, so the FINs time out.
        std::set<unsigned> saidGoodbye;
        int rsts = 0;
        for (const Bytes& f : net.ticks(TELNETD_IDLE_POLLS + 300)) {
            const Seg s = parseTcp(f);
            if (textOf(s.data) == "Goodbye\r\n" && (s.flags & kFin)) {
                saidGoodbye.insert(s.dport);
            }
            rsts += (s.flags & kRst) ? 1 : 0;
        }
        EXPECT_EQ(saidGoodbye.size(), static_cast<std::size_t>(UIP_CONNS));
        EXPECT_EQ(rsts, UIP_CONNS);
        stillWorks();
    });
}

}  // namespace
