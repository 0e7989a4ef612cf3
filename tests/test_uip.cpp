// The TCP/IP stack and its telnet shell, driven with frames built here and
// fed the way the frame path feeds them. Every test starts the stack in a
// fresh process: its state is static, as on the chip. A test of what
// happens with time runs it inside the booted firmware (TimedStack), where
// timer 1 and netif's handler make the periodic rounds.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "test_uip_frames.h"
#include "uip/shell.h"

using namespace uiptest;

namespace {

const std::string kHelp =
    "s - show the stack's statistics\r\n"
    "e - exit: close the connection\r\n"
    "? - show this help\r\n";

Bytes arpRequestFor(std::uint32_t tpa) {
    return ethFrame(arpPacket(1, kOurMac, kOurIp, Bytes(6, 0), tpa), 0x0806, kBroadcastMac, kOurMac);
}

// ---------------------------------------------------------------- ARP

TEST(UipArp, AnswersARequestForOurAddressWithEveryFieldSet) {
    FRESH_PROCESS({
        stackUp();
        const Bytes expected =
            ethFrame(arpPacket(2, kOurMac, kOurIp, kPeerMac, kPeerIp), 0x0806, kPeerMac, kOurMac);
        EXPECT_EQ(feedArp(arpFrame(1, kPeerIp, kOurIp)), expected);
        // As the frame reader leaves it: padded to 64 bytes.
        Bytes padded = arpFrame(1, kPeerIp, kOurIp);
        padded.resize(64, 0);
        EXPECT_EQ(feedArp(padded), expected);
    });
}

TEST(UipArp, StaysSilentForOtherAddressesAndRepliesAndLearnsOnlyWhatIsForUs) {
    FRESH_PROCESS({
        stackUp();
        EXPECT_TRUE(feedArp(arpFrame(1, kPeerIp, kOtherIp)).empty()) << "a request for another host";
        EXPECT_EQ(arpOut(kPeerIp), arpRequestFor(kPeerIp)) << "not learned from a request for another";
        const Bytes otherMac = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x65};
        EXPECT_TRUE(feedArp(arpFrame(2, kOtherIp, kOurIp, otherMac, kOurMac)).empty()) << "a reply";
        const Bytes viaTable = arpOut(kOtherIp);
        ASSERT_EQ(viaTable.size(), 42u);
        EXPECT_EQ(Bytes(viaTable.begin(), viaTable.begin() + 6), otherMac) << "learned from the reply";
        EXPECT_EQ(get16(viaTable, 12), 0x0800u);
        EXPECT_EQ(Bytes(viaTable.begin() + 6, viaTable.begin() + 12), kOurMac);
    });
}

// A frame whose source is our own MAC address (a reflection, or a forgery)
// or a group address teaches nothing: replies keep going to the address
// the neighbour itself gave.
TEST(UipArp, NeverLearnsOurOwnBroadcastOrMulticastAddress) {
    const std::vector<Bytes> bogus = {kOurMac, kBroadcastMac, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01},
                                      {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}};
    FRESH_PROCESS({
        stackUp();
        feedArp(arpFrame(2, kPeerIp, kOurIp, kPeerMac, kOurMac));
        for (const Bytes& mac : bogus) {
            Ip ip;
            const Bytes ping = ethFrame(ipPacket(ip, icmpMessage(8, 1, 2, {})), 0x0800, kOurMac, mac);
            const Bytes r = feedIp(ping);
            ASSERT_EQ(r.size(), 42u);
            EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), kPeerMac) << "the reply goes where it went before";
            feedArp(ethFrame(arpPacket(2, mac, kPeerIp, kOurMac, kOurIp), 0x0806, kOurMac, mac));
            const Bytes viaTable = arpOut(kPeerIp);
            ASSERT_EQ(viaTable.size(), 42u);
            EXPECT_EQ(Bytes(viaTable.begin(), viaTable.begin() + 6), kPeerMac);
            // A neighbour not known yet stays unknown.
            Ip other;
            other.src = kOtherIp;
            feedIp(ethFrame(ipPacket(other, icmpMessage(8, 1, 3, {})), 0x0800, kOurMac, mac));
            EXPECT_EQ(arpOut(kOtherIp), arpRequestFor(kOtherIp));
        }
    });
}

TEST(UipArp, OutChoosesTheNextHopAndAsksForWhatItDoesNotKnow) {
    FRESH_PROCESS({
        stackUp();
        EXPECT_EQ(arpOut(kFarIp), arpRequestFor(config::kIpGateway)) << "off the subnet: the gateway";
        feedArp(arpFrame(2, config::kIpGateway, kOurIp, kGatewayMac, kOurMac));
        feedArp(arpFrame(2, kPeerIp, kOurIp, kPeerMac, kOurMac));
        struct Case {
            std::uint32_t dst;
            Bytes mac;
        };
        const std::vector<Case> cases = {
            {kFarIp, kGatewayMac},
            {config::kIpGateway, kGatewayMac},
            {kPeerIp, kPeerMac},
            {0xFFFFFFFFu, kBroadcastMac},
            {kOurIp | ~config::kIpNetmask, kBroadcastMac},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.dst);
            const Bytes f = arpOut(c.dst);
            ASSERT_EQ(f.size(), 42u);
            EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), c.mac);
            EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), kOurMac);
            EXPECT_EQ(get32(f, 30), c.dst) << "the packet itself untouched";
        }
        EXPECT_EQ(arpOut(kOtherIp), arpRequestFor(kOtherIp)) << "unknown on the subnet";
    });
}

TEST(UipArp, EntriesAgeOutAfterTwentyMinutesUnlessRefreshed) {
    FRESH_PROCESS({
        stackUp();
        feedArp(arpFrame(2, kPeerIp, kOurIp, kPeerMac, kOurMac));
        feedArp(arpFrame(2, kOtherIp, kOurIp, kGatewayMac, kOurMac));
        for (int i = 0; i < 100; ++i) {
            uip_arp_timer();
        }
        feedIp(pingFrame(1, 1, {}, kOtherIp));  // incoming IP refreshes kOtherIp
        for (int i = 0; i < 19; ++i) {
            uip_arp_timer();
        }
        EXPECT_EQ(get16(arpOut(kPeerIp), 12), 0x0800u) << "119 x 10 s: still known";
        uip_arp_timer();
        EXPECT_EQ(arpOut(kPeerIp), arpRequestFor(kPeerIp)) << "120 x 10 s: gone";
        EXPECT_EQ(get16(arpOut(kOtherIp), 12), 0x0800u) << "refreshed 20 calls ago";
    });
}

TEST(UipArp, AFullTableReplacesItsOldestEntry) {
    FRESH_PROCESS({
        stackUp();
        const std::uint32_t base = config::kIpAddr & config::kIpNetmask;
        for (std::uint32_t host = 20; host < 29; ++host) {  // nine neighbours, table of eight
            Bytes mac = kPeerMac;
            mac[5] = static_cast<std::uint8_t>(host);
            feedArp(arpFrame(2, base | host, kOurIp, mac, kOurMac));
            uip_arp_timer();
        }
        EXPECT_EQ(arpOut(base | 20), arpRequestFor(base | 20)) << "the oldest went";
        for (std::uint32_t host = 21; host < 29; ++host) {
            const Bytes f = arpOut(base | host);
            ASSERT_EQ(f.size(), 42u);
            EXPECT_EQ(f[5], host);
        }
    });
}

TEST(UipArp, GratuitousAnnouncementCarriesOurAddressAsSenderAndTarget) {
    FRESH_PROCESS({
        stackUp();
        uip_arp_gratuitous();
        EXPECT_EQ(takeOutput(), arpRequestFor(kOurIp));
    });
}

// ---------------------------------------------------------------- IP, ICMP

TEST(UipIcmp, EchoRequestIsAnsweredWithItsIdSequenceAndData) {
    // 1458: the largest that fits, 14 + 20 + 8 + 1458 = UIP_BUFSIZE.
    for (const std::size_t size : {0u, 1u, 56u, 57u, 1458u}) {
        SCOPED_TRACE(size);
        FRESH_PROCESS({
            stackUp();
            Bytes data(size);
            for (std::size_t i = 0; i < size; ++i) {
                data[i] = static_cast<std::uint8_t>(i * 7 + 3);
            }
            Bytes frame = pingFrame(0xBEEF, 0x0102, data);
            const std::size_t len = frame.size();
            frame.resize(std::min<std::size_t>((len + 7) / 8 * 8, sizeof uip_buf), 0xAA);  // the reader's blocks
            const Bytes r = feedIp(frame, frame.size());
            ASSERT_EQ(r.size(), len) << "the padding is not echoed";
            ASSERT_TRUE(checkIp(r, 1));
            EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), kPeerMac);
            EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 12), kOurMac);
            EXPECT_EQ(get32(r, 30), kPeerIp);
            EXPECT_EQ(r[34], 0) << "echo reply";
            EXPECT_EQ(r[35], 0);
            EXPECT_EQ(inetSum(r, 34, r.size() - 34), 0) << "ICMP checksum over the whole message";
            EXPECT_EQ(get16(r, 38), 0xBEEFu);
            EXPECT_EQ(get16(r, 40), 0x0102u);
            EXPECT_EQ(Bytes(r.begin() + 42, r.end()), data);
            EXPECT_EQ(uip_stat.icmp.recv, 1);
            EXPECT_EQ(uip_stat.icmp.sent, 1);
            EXPECT_EQ(uip_stat.ip.recv, 1);
            EXPECT_EQ(uip_stat.ip.sent, 1);
        });
    }
}

TEST(UipIcmp, OnlyEchoRequestsAreAnsweredOthersCountAsTypeErrors) {
    FRESH_PROCESS({
        stackUp();
        for (const unsigned type : {0u, 3u, 5u, 11u, 13u, 17u, 255u}) {
            Ip ip;
            EXPECT_TRUE(feedIp(ethFrame(ipPacket(ip, icmpMessage(type, 1, 1, {1, 2, 3})))).empty()) << type;
        }
        EXPECT_EQ(uip_stat.icmp.typeerr, 7);
        EXPECT_EQ(uip_stat.icmp.drop, 7);
        EXPECT_EQ(uip_stat.icmp.sent, 0);
        Bytes bad = pingFrame(1, 1, {1, 2, 3});
        bad.back() ^= 0x40;
        EXPECT_TRUE(feedIp(bad).empty()) << "a wrong ICMP checksum";
        EXPECT_EQ(uip_stat.icmp.drop, 8);
        EXPECT_EQ(uip_stat.icmp.typeerr, 7);
    });
}

TEST(UipIp, ABadHeaderChecksumIsCountedAndDropped) {
    FRESH_PROCESS({
        stackUp();
        Ip ip;
        ip.badChecksum = true;
        EXPECT_TRUE(feedIp(ethFrame(ipPacket(ip, icmpMessage(8, 1, 1, {})))).empty());
        EXPECT_EQ(uip_stat.ip.chkerr, 1);
        EXPECT_EQ(uip_stat.ip.drop, 1);
        EXPECT_EQ(uip_stat.icmp.recv, 0);
        EXPECT_FALSE(feedIp(pingFrame(1, 1, {})).empty()) << "a good one still answered";
    });
}

TEST(UipIp, FragmentsAreRefusedWholeDatagramsWithDontFragmentAreNot) {
    FRESH_PROCESS({
        stackUp();
        struct Case {
            unsigned frag;
            bool answered;
        };
        const std::vector<Case> cases = {
            {0x2000, false},  // more fragments
            {0x0001, false},  // offset 8
            {0x1FFF, false},  // the largest offset
            {0x2010, false},
            {0x6000, false},  // DF and MF
            {0x4000, true},   // DF alone: a whole datagram
            {0x8000, true},   // the reserved bit: not a fragment either
        };
        int refused = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.frag);
            Ip ip;
            ip.frag = c.frag;
            EXPECT_EQ(!feedIp(ethFrame(ipPacket(ip, icmpMessage(8, 1, 1, {9})))).empty(), c.answered);
            refused += c.answered ? 0 : 1;
        }
        EXPECT_EQ(uip_stat.ip.fragerr, refused);
    });
}

TEST(UipIp, OptionsAreAcceptedAndLeftOutOfTheReply) {
    FRESH_PROCESS({
        stackUp();
        Ip ip;
        ip.options = {0x01, 0x01, 0x01, 0x00, 0x94, 0x04, 0x00, 0x00};  // NOPs, end, router alert
        const Bytes r = feedIp(ethFrame(ipPacket(ip, icmpMessage(8, 7, 9, bytesOf("hello")))));
        ASSERT_TRUE(checkIp(r, 1));
        EXPECT_EQ(get16(r, 38), 7u);
        EXPECT_EQ(textOf(Bytes(r.begin() + 42, r.end())), "hello");
    });
}

TEST(UipIp, WhatIsNotForUsOrComesFromNowhereIsDropped) {
    FRESH_PROCESS({
        stackUp();
        struct Case {
            std::uint32_t src, dst;
            unsigned proto;
        };
        const std::vector<Case> cases = {
            {kPeerIp, kOtherIp, 1},                             // another host
            {kPeerIp, 0xFFFFFFFFu, 1},                          // broadcast
            {kPeerIp, kOurIp | ~config::kIpNetmask, 1},         // subnet broadcast
            {kPeerIp, 0xE0000001u, 1},                          // multicast
            {0xFFFFFFFFu, kOurIp, 1},                           // broadcast source
            {kOurIp | ~config::kIpNetmask, kOurIp, 1},          // subnet broadcast source
            {0xE0000005u, kOurIp, 1},                           // multicast source
            {0x7F000001u, kOurIp, 1},                           // loopback source
            {kOurIp, kOurIp, 1},                                // ourselves
        };
        for (const Case& c : cases) {
            Ip ip;
            ip.src = c.src;
            ip.dst = c.dst;
            EXPECT_TRUE(feedIp(ethFrame(ipPacket(ip, icmpMessage(8, 1, 1, {})))).empty()) << c.src << " " << c.dst;
        }
        EXPECT_EQ(uip_stat.ip.drop, static_cast<int>(cases.size()));
        EXPECT_EQ(uip_stat.icmp.recv, 0);
        EXPECT_EQ(uip_stat.ip.sent, 0) << "not even an ICMP error";
    });
}

// A datagram for our unicast address that came to the link's broadcast or
// a multicast address is discarded: a host that answered would make every
// host on the link answer one frame.
TEST(UipIp, AUnicastDatagramSentToALinkGroupAddressIsDiscarded) {
    FRESH_PROCESS({
        stackUp();
        const std::vector<Bytes> groups = {kBroadcastMac, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}};
        Ip ip;
        for (const Bytes& dst : groups) {
            EXPECT_TRUE(feedIp(ethFrame(ipPacket(ip, icmpMessage(8, 1, 1, {})), 0x0800, dst)).empty());
            Ip udp;
            udp.proto = 17;
            EXPECT_TRUE(feedIp(ethFrame(ipPacket(udp, Bytes(8, 0)), 0x0800, dst)).empty()) << "no error either";
        }
        EXPECT_EQ(uip_stat.ip.drop, 4);
        EXPECT_EQ(uip_stat.icmp.recv, 0);
        EXPECT_FALSE(feedIp(pingFrame(1, 1, {})).empty()) << "unicast is answered";
    });
}

// Protocols the board does not speak get a protocol unreachable, UDP (no
// port is open) a port unreachable: the datagram's header and first eight
// bytes quoted as they came. A few per timer period; the rest are dropped
// without a word.
TEST(UipIcmp, UnsupportedProtocolsAndUdpGetAnUnreachableAtALimitedRate) {
    struct Case {
        const char* what;
        unsigned proto;
        Bytes options;
        std::size_t payload;
        unsigned code;
    };
    const std::vector<Case> cases = {
        {"UDP", 17, {}, 20, 3},
        {"UDP, header only", 17, {}, 8, 3},
        {"IGMP", 2, {0x94, 0x04, 0x00, 0x00}, 8, 2},
        {"SCTP", 132, {}, 40, 2},
        {"protocol 255, 3 bytes", 255, {}, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            stackUp();
            Ip ip;
            ip.proto = c.proto;
            ip.options = c.options;
            Bytes payload(c.payload);
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
            const Bytes datagram = ipPacket(ip, payload);
            const Bytes r = feedIp(ethFrame(datagram));
            ASSERT_TRUE(checkIp(r, 1));
            EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), kPeerMac);
            EXPECT_EQ(get32(r, 30), kPeerIp);
            EXPECT_EQ(r[34], 3) << "destination unreachable";
            EXPECT_EQ(r[35], c.code);
            EXPECT_EQ(get32(r, 38), 0u) << "unused";
            EXPECT_EQ(inetSum(r, 34, r.size() - 34), 0) << "ICMP checksum";
            const std::size_t quoted = 20 + c.options.size() + std::min<std::size_t>(8, c.payload);
            EXPECT_EQ(Bytes(r.begin() + 42, r.end()), Bytes(datagram.begin(), datagram.begin() + quoted));
            EXPECT_EQ(uip_stat.ip.protoerr, 1);
            EXPECT_EQ(uip_stat.icmp.sent, 1);
        });
    }
    FRESH_PROCESS({
        TimedStack net;
        Ip udp;
        udp.proto = 17;
        const auto burst = [&udp] {
            int answered = 0;
            for (int i = 0; i < 20; ++i) answered += feedIp(ethFrame(ipPacket(udp, Bytes(8, 1)))).empty() ? 0 : 1;
            return answered;
        };
        const int first = burst();
        EXPECT_GE(first, 1);
        EXPECT_LE(first, 2);
        EXPECT_EQ(burst(), 0);
        net.ticks(1);
        EXPECT_EQ(burst(), first);
        EXPECT_EQ(uip_stat.ip.protoerr, 60);
        EXPECT_FALSE(feedIp(pingFrame(1, 1, {})).empty()) << "echo replies are not limited";
    });
}

// ---------------------------------------------------------------- TCP and the shell

TEST(UipTcp, TelnetSessionGreetsAnswersAndClosesOnE) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40000);
        const Seg synAck = peer.syn();
        ASSERT_TRUE(synAck.ok);
        EXPECT_EQ(synAck.flags, kSyn | kAck);
        EXPECT_EQ(synAck.ack, 1001u);
        EXPECT_EQ(synAck.sport, 23u);
        EXPECT_EQ(synAck.dport, 40000u);
        EXPECT_EQ(synAck.dst, kPeerIp);
        EXPECT_EQ(synAck.dstMac, kPeerMac);
        EXPECT_EQ(synAck.options, (Bytes{2, 4, 0x05, 0xA6})) << "our MSS, 1446: a full segment fills uip_buf";
        EXPECT_EQ(synAck.wnd, 1446u);
        EXPECT_TRUE(synAck.data.empty());

        EXPECT_EQ(peer.take(peer.send(peer.segment(kAck))), kGreeting);

        const std::string stats = peer.type("s\r\n");
        EXPECT_EQ(stats.substr(0, stats.find('\n') + 1), "ip: recv 4 sent 2 drop 0 vhlerr 0 hblenerr 0\r\n")
            << "in: SYN, ACK, the greeting's ACK, this one; out: SYN-ACK, greeting";
        // Every line tells of the moment "s" was typed, though they leave
        // in turns as the peer acknowledges.
        EXPECT_TRUE(std::regex_match(stats, std::regex("ip: recv \\d+ sent \\d+ drop 0 vhlerr 0 hblenerr 0\r\n"
                                                       "ip: lblenerr 0 fragerr 0 chkerr 0 protoerr 0\r\n"
                                                       "icmp: recv 0 sent 0 drop 0 typeerr 0\r\n"
                                                       "tcp: recv 4 sent 2 drop 0 chkerr 0 ackerr 0\r\n"
                                                       "tcp: rst 0 rexmit 0 syndrop 0 synrst 0\r\n"
                                                       "uIP-0\\.9> ")))
            << stats;
        EXPECT_EQ(peer.type("?\r\n"), kHelp + kPromptText);
        EXPECT_EQ(peer.type("help\r\n"), "Unknown command, ? for help\r\n" + kPromptText);
        EXPECT_EQ(peer.type("uipstat\r\n"), "Unknown command, ? for help\r\n" + kPromptText)
            << "none of the console's commands";
        EXPECT_EQ(peer.type("\r\n"), kPromptText);
        EXPECT_EQ(peer.type("  ?  \r\n"), kHelp + kPromptText);

        EXPECT_FALSE(peer.finSeen());
        EXPECT_EQ(peer.type("e\r\n"), "Goodbye\r\n");
        EXPECT_TRUE(peer.finSeen()) << "the board closed after its goodbye";
        const Seg lastAck = peer.close();
        ASSERT_TRUE(lastAck.ok) << "TIME_WAIT acknowledges the peer's FIN";
        EXPECT_EQ(lastAck.flags, kAck);
        EXPECT_EQ(lastAck.ack, peer.sndNxt());
        EXPECT_EQ(uip_stat.tcp.rst, 0);
        EXPECT_EQ(uip_stat.tcp.chkerr, 0);
    });
}

TEST(UipTcp, ThePeerClosingFirstGetsOurFinAndTheSessionEnds) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40001);
        EXPECT_EQ(peer.connect(), kGreeting);
        const Seg fin = peer.close();
        ASSERT_TRUE(fin.ok);
        EXPECT_EQ(fin.flags, kFin | kAck);
        EXPECT_EQ(fin.ack, peer.sndNxt());
        peer.setRcvNxt(fin.seq + 1);
        EXPECT_FALSE(peer.send(peer.segment(kAck)).ok) << "the last ACK closes it quietly";
        const Seg rst = peer.send(peer.segment(kAck | kPsh, bytesOf("s\r\n")));
        ASSERT_TRUE(rst.ok);
        EXPECT_EQ(rst.flags, kRst) << "the connection is gone";
    });
}

// The peer's FIN ends only its side: what the shell has to say to the
// last line still goes out, then our FIN. A FIN in the segment with the
// line, and a FIN of its own while the reply is on its way (a client's
// shutdown of its sending side right after the command).
TEST(UipTcp, APeersFinAfterACommandStillGetsTheWholeReplyThenOurFin) {
    const std::regex stats("(ip: [^\n]*\n){2}icmp: [^\n]*\n(tcp: [^\n]*\n){2}uIP-0\\.9> ");
    FRESH_PROCESS({
        stackUp();
        Peer peer(40028);
        peer.connect();
        Tcp t = peer.segment(kAck | kPsh | kFin, bytesOf("s\r\n"));
        peer.advance(4);
        const std::string reply = peer.take(peer.send(t));
        EXPECT_TRUE(std::regex_match(reply, stats)) << reply;
        EXPECT_TRUE(peer.finSeen());
        EXPECT_EQ(peer.send(peer.segment(kAck | kPsh, bytesOf("?\r\n"))).flags, kRst) << "closed";
    });
    FRESH_PROCESS({
        stackUp();
        Peer peer(40029);
        peer.connect();
        Tcp t = peer.segment(kAck | kPsh, bytesOf("s\r\n"));
        peer.advance(3);
        const Seg first = peer.send(t);
        ASSERT_FALSE(first.data.empty());
        const Seg finAck = peer.close();  // before acknowledging any of the reply
        ASSERT_TRUE(finAck.ok);
        EXPECT_EQ(finAck.ack, peer.sndNxt());
        const std::string reply = peer.take(first);
        EXPECT_TRUE(std::regex_match(reply, stats)) << reply;
        EXPECT_TRUE(peer.finSeen());
    });
}

// A peer that closed and then sends its FIN once more, now acknowledging
// what we sent meanwhile: the ACK counts, so our FIN follows at once
// rather than after a retransmission of the data.
TEST(UipTcp, ARetransmittedFinThatAcknowledgesOurDataIsTakenForItsAck) {
    FRESH_PROCESS({
        TimedStack net;
        Peer peer(40030);
        const Seg synAck = peer.syn();
        const Seg greeting = peer.send(peer.segment(kAck));
        ASSERT_EQ(textOf(greeting.data), kGreeting);
        const Seg ackOfFin = peer.close();  // the greeting not acknowledged yet
        ASSERT_TRUE(ackOfFin.ok);
        EXPECT_EQ(ackOfFin.ack, peer.sndNxt());
        EXPECT_FALSE(ackOfFin.flags & kFin) << "the greeting is still in flight";
        Tcp again = peer.segment(kFin | kAck);
        again.seq -= 1;
        again.ack = greeting.seq + static_cast<std::uint32_t>(greeting.data.size());
        const Seg fin = peer.send(again);
        ASSERT_TRUE(fin.ok);
        EXPECT_EQ(fin.flags, kFin | kAck) << "our FIN at once";
        EXPECT_EQ(fin.seq, again.ack);
        EXPECT_EQ(fin.ack, peer.sndNxt());
        EXPECT_EQ(synAck.seq + 1 + kGreeting.size(), fin.seq);
        peer.setRcvNxt(fin.seq + 1);
        EXPECT_FALSE(peer.send(peer.segment(kAck)).ok) << "its ACK closes the connection";
        EXPECT_TRUE(net.ticks(20).empty()) << "nothing left to send again";
        EXPECT_EQ(uip_stat.tcp.rexmit, 0);
    });
}

// A zero window probed with one byte: as long as the peer answers the
// probes the connection stays, however long; the shell's idle timeout still
// ends a session nobody types into, and once the shell has closed it, the
// probes that go unanswered by an open window give it up.
TEST(UipTcp, AZeroWindowPeerThatAnswersEveryProbeKeepsTheConnection) {
    struct Run {
        int probes = 0, resets = 0, firstReset = -1;
    };
    // The peer answers every probe with an ACK of nothing and a closed window.
    const auto answerProbes = [](TimedStack& net, Peer& peer, int n, Run& run, int from) {
        for (int i = 0; i < n; ++i) {
            for (const Bytes& f : net.tick()) {
                const Seg s = parseTcp(f);
                if (s.flags & kRst) {
                    ++run.resets;
                    if (run.firstReset < 0) run.firstReset = from + i;
                    continue;
                }
                EXPECT_EQ(s.seq, peer.rcvNxt());
                EXPECT_LE(s.data.size(), 1u);
                ++run.probes;
                EXPECT_FALSE(peer.send(peer.segment(kAck)).ok);
            }
        }
    };
    FRESH_PROCESS({
        TimedStack net;
        Peer peer(40031);
        peer.setWindow(0);
        peer.syn();
        const Seg probe = peer.send(peer.segment(kAck));
        ASSERT_EQ(probe.data.size(), 1u);
        Run run;
        answerProbes(net, peer, 500, run, 0);  // 250 s
        EXPECT_EQ(run.resets, 0);
        EXPECT_GE(run.probes, 8);
        peer.setWindow(8192);
        EXPECT_EQ(peer.take(probe), kGreeting) << "the window opens: the rest follows";
        EXPECT_EQ(peer.type("?\r\n"), kHelp + kPromptText);
    });
    FRESH_PROCESS({
        TimedStack net;
        Peer peer(40032);
        peer.setWindow(0);
        peer.syn();
        ASSERT_EQ(peer.send(peer.segment(kAck)).data.size(), 1u);
        Run run;
        answerProbes(net, peer, TELNETD_IDLE_POLLS + 600, run, 0);
        EXPECT_EQ(run.resets, 1);
        EXPECT_GE(run.firstReset, TELNETD_IDLE_POLLS) << "not before the idle timeout";
        Peer next(40033);
        EXPECT_EQ(next.connect(), kGreeting);
    });
}

// A RST resets only at exactly the sequence expected; one elsewhere in the
// window gets a challenge ACK (a peer that really lost the connection
// answers it with an exact RST), one outside it nothing. A SYN in an
// established connection gets the challenge whatever its sequence.
TEST(UipTcp, ARstResetsOnlyAtTheExpectedSequenceElsewhereInTheWindowItIsChallenged) {
    struct Case {
        const char* what;
        unsigned flags;
        std::int64_t offset;  // from the sequence expected
        bool challenged;
    };
    const std::vector<Case> cases = {
        {"RST one ahead", kRst, 1, true},
        {"RST 100 ahead", kRst, 100, true},
        {"RST at the window's last byte", kRst, 1445, true},
        {"RST just beyond the window", kRst, 1446, false},
        {"RST one behind", kRst, -1, false},
        {"RST far off", kRst, 0x40000000, false},
        {"RST ACK 100 ahead", kRst | kAck, 100, true},
        {"SYN at the sequence expected", kSyn, 0, true},
        {"SYN far off", kSyn, 0x40000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            stackUp();
            Peer peer(40002);
            peer.connect();
            Tcp stray = peer.segment(c.flags);
            stray.seq += static_cast<std::uint32_t>(c.offset);
            const Seg r = peer.send(stray);
            EXPECT_EQ(r.ok, c.challenged);
            if (r.ok) {
                EXPECT_EQ(r.flags, kAck);
                EXPECT_EQ(r.seq, peer.rcvNxt());
                EXPECT_EQ(r.ack, peer.sndNxt());
                EXPECT_TRUE(r.data.empty());
            }
            EXPECT_EQ(peer.type("?\r\n"), kHelp + kPromptText) << "the connection stays";
            EXPECT_FALSE(peer.send(peer.segment(kRst)).ok);
            const Seg after = peer.send(peer.segment(kAck | kPsh, bytesOf("?\r\n")));
            ASSERT_TRUE(after.ok);
            EXPECT_EQ(after.flags, kRst) << "an exact RST ended it";
        });
    }
}

// Challenge ACKs are rate-limited: a flood of inexact RSTs gets a few per
// timer period, not one each.
TEST(UipTcp, ChallengeAcksAreRateLimited) {
    FRESH_PROCESS({
        TimedStack net;
        Peer peer(40026);
        peer.connect();
        const auto burst = [&peer] {
            int answered = 0;
            for (int i = 0; i < 50; ++i) {
                Tcp stray = peer.segment(kRst);
                stray.seq += 1 + static_cast<std::uint32_t>(i);
                answered += peer.send(stray).ok ? 1 : 0;
            }
            return answered;
        };
        const int first = burst();
        EXPECT_GE(first, 1);
        EXPECT_LE(first, 5);
        EXPECT_EQ(burst(), 0) << "the budget is spent until the timer runs";
        net.ticks(1);
        EXPECT_EQ(burst(), first);
        EXPECT_EQ(peer.type("?\r\n"), kHelp + kPromptText);
    });
}

// An ACK is acceptable from what the peer may still be acknowledging (the
// oldest byte unacknowledged less the largest window it announced) up to
// what was sent; a segment with any other ACK is discarded, data and all,
// and answered with a challenge ACK. Injecting data takes more than the
// sequence number then.
TEST(UipTcp, ASegmentWhoseAckIsTooOldIsDiscardedWithItsData) {
    struct Case {
        const char* what;
        std::uint32_t behind;  // the ACK this far behind the one expected
        bool taken;
    };
    const std::vector<Case> cases = {
        {"just behind", 1, true},
        {"a full announced window behind", 8192, true},
        {"one more", 8193, false},
        {"far behind", 100000, false},
        {"half the sequence space behind", 0x7FFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            stackUp();
            Peer peer(40027);
            peer.connect();
            Tcp t = peer.segment(kAck | kPsh, bytesOf("?\r\n"));
            t.ack -= c.behind;
            if (c.taken) {
                peer.advance(3);
                EXPECT_EQ(peer.take(peer.send(t)), kHelp + kPromptText);
            } else {
                const Seg r = peer.send(t);
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(r.flags, kAck);
                EXPECT_EQ(r.ack, peer.sndNxt()) << "the data was not taken";
                EXPECT_TRUE(r.data.empty());
                EXPECT_EQ(peer.type("?\r\n"), kHelp + kPromptText);
            }
        });
    }
}

TEST(UipTcp, SegmentsToAClosedPortAreReset) {
    FRESH_PROCESS({
        stackUp();
        Tcp syn;
        syn.dport = 24;
        syn.flags = kSyn;
        syn.seq = 5000;
        const Seg r = parseTcp(feedIp(tcpFrame(syn)));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.flags, kRst | kAck);
        EXPECT_EQ(r.seq, 0u);
        EXPECT_EQ(r.ack, 5001u);
        EXPECT_EQ(r.sport, 24u);
        EXPECT_EQ(r.dport, 40000u);
        EXPECT_EQ(uip_stat.tcp.rst, 1);
        EXPECT_EQ(uip_stat.tcp.synrst, 1);

        Tcp ack;
        ack.dport = 23;  // listening, but no such connection
        ack.seq = 77;
        ack.ack = 0xCAFE;
        ack.data = bytesOf("xy");
        const Seg r2 = parseTcp(feedIp(tcpFrame(ack)));
        ASSERT_TRUE(r2.ok);
        EXPECT_EQ(r2.flags, kRst);
        EXPECT_EQ(r2.seq, 0xCAFEu) << "the RST takes the sequence the ACK expects";
        EXPECT_EQ(uip_stat.tcp.rst, 2);
        EXPECT_EQ(uip_stat.tcp.synrst, 1);

        Tcp fin;
        fin.dport = 80;
        fin.flags = kFin;
        fin.seq = 10;
        fin.data = bytesOf("abc");
        const Seg r3 = parseTcp(feedIp(tcpFrame(fin)));
        ASSERT_TRUE(r3.ok);
        EXPECT_EQ(r3.ack, 14u) << "data and FIN acknowledged by the RST";

        Tcp rst;
        rst.dport = 24;
        rst.flags = kRst;
        EXPECT_TRUE(feedIp(tcpFrame(rst)).empty()) << "never a RST for a RST";
        EXPECT_EQ(uip_stat.tcp.rst, 3);
    });
}

// The probe of an earlier stack's numbers: each ISN a fixed LCG step of
// the one before plus (source ^ ports). Keyed-hash ISNs defeat it, and
// differ for every peer and port.
TEST(UipTcp, InitialSequenceNumbersAreNotPredictableFromEarlierOnes) {
    FRESH_PROCESS({
        TimedStack net;
        std::vector<std::uint32_t> isns;
        for (unsigned i = 0; i < 8; ++i) {
            const std::uint32_t src = i % 2 ? kOtherIp : kPeerIp;
            Peer peer(42000 + i, src, 23, 5000 + i);
            const Seg synAck = peer.syn();
            ASSERT_TRUE(synAck.ok);
            if (!isns.empty()) {
                const std::uint32_t model =
                    isns.back() * 1664525u + 1013904223u + (src ^ ((42000u + i) << 16 | 23u));
                EXPECT_NE(synAck.seq, model) << "connection " << i;
                EXPECT_NE(synAck.seq - isns.back(), isns.back() - (isns.size() > 1 ? isns[isns.size() - 2] : 0))
                    << "no constant step";
            }
            EXPECT_EQ(std::count(isns.begin(), isns.end(), synAck.seq), 0);
            isns.push_back(synAck.seq);
            peer.send(peer.segment(kRst | kAck));
            if (i == 3) {
                net.ticks(3);
            }
        }
    });
}

// A real client's half-open connection keeps its slot while a flood of SYNs
// comes; once every slot is taken, SYN-ACKs go out as cookies and keep no
// state, and the ACK of one opens the connection then (evicting a half-open
// flood connection if need be: a real peer evicted so gets in the same way).
TEST(UipTcp, ASynFloodGetsCookiesAndLocksNoRealClientOut) {
    FRESH_PROCESS({
        TimedStack net;
        const auto flood = [](unsigned n, unsigned from) {
            for (unsigned i = 0; i < n; ++i) {
                Tcp syn;
                syn.flags = kSyn;
                syn.sport = from + i;
                syn.seq = 777 * i;
                const Seg r = parseTcp(feedIp(tcpFrame(syn, kFarIp + i, kGatewayMac)));
                EXPECT_EQ(r.flags, kSyn | kAck);
            }
        };
        feedArp(arpFrame(2, config::kIpGateway, kOurIp, kGatewayMac, kOurMac));
        Peer early(40040);
        ASSERT_TRUE(early.syn().ok);  // takes a free slot
        flood(30, 2000);              // three take the others, the rest get cookies
        EXPECT_EQ(early.take(early.send(early.segment(kAck))), kGreeting) << "its slot was kept";

        Peer late(40041);
        const Seg cookie = late.syn(mssOption(60));
        ASSERT_TRUE(cookie.ok);
        EXPECT_EQ(cookie.flags, kSyn | kAck);
        EXPECT_EQ(cookie.options, (Bytes{2, 4, 0x05, 0xA6}));
        EXPECT_EQ(net.ticks(3).size(), 3u) << "only the three half-open flood connections send again";
        late.setMaxSeg(48);  // 60 is kept as the class below it
        EXPECT_EQ(late.take(late.send(late.segment(kAck))), kGreeting) << "the cookie opened it";
        EXPECT_EQ(late.type("?\r\n"), kHelp + kPromptText);

        // The two sessions end (their slots in TIME_WAIT); two peers go
        // half-open in them, two more get cookies. The cookies' ACKs evict
        // half-open connections, a real one among them perhaps: each real
        // one still gets in by its ACK alone.
        for (Peer* p : {&early, &late}) {
            EXPECT_EQ(p->type("e\r\n"), "Goodbye\r\n");
            p->close();
        }
        Peer a(40042), b(40043), c(40044), d(40045);
        for (Peer* p : {&a, &b, &c, &d}) ASSERT_TRUE(p->syn().ok);
        for (Peer* p : {&c, &d, &a, &b}) EXPECT_EQ(p->take(p->send(p->segment(kAck))), kGreeting);
        EXPECT_EQ(a.type("?\r\n"), kHelp + kPromptText);
    });
}

// A cookie is good for the period it was made in and the next (64 to 128 s):
// the ACK of an older one, or of a number that never was a cookie, is reset.
TEST(UipTcp, AnAckOfAStaleOrForgedCookieIsReset) {
    struct Case {
        const char* what;
        int ticksBefore;      // timer periods between SYN-ACK and ACK
        std::uint32_t fudge;  // added to the ACK
        bool opens;
    };
    const std::vector<Case> cases = {
        {"at once", 0, 0, true},
        {"two minutes later", 240, 0, true},
        {"five minutes later", 600, 0, false},
        {"one off", 0, 1, false},
        {"in the MSS bits", 0, 4, false},
        {"far off", 0, 0x10000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FRESH_PROCESS({
            TimedStack net;
            std::vector<Peer> holders;
            for (unsigned i = 0; i < UIP_CONNS; ++i) {
                holders.emplace_back(43000 + i);
                ASSERT_TRUE(holders.back().syn().ok);
            }
            Peer peer(40046);
            const Seg cookie = peer.syn();
            ASSERT_TRUE(cookie.ok);
            for (int i = 0; i < c.ticksBefore; ++i) {
                for (Bytes& f : net.tick()) {
                    (void)f;
                }
            }
            Tcp ack = peer.segment(kAck | kPsh, bytesOf("?\r\n"));
            ack.ack += c.fudge;
            peer.advance(3);
            const Seg r = peer.send(ack);
            ASSERT_TRUE(r.ok);
            if (c.opens) {
                EXPECT_EQ(peer.take(r), kGreeting + kHelp + kPromptText) << "and the data it carried is taken";
            } else {
                EXPECT_EQ(r.flags, kRst);
                EXPECT_EQ(r.seq, ack.ack);
            }
        });
    }
}

TEST(UipTcp, UnacknowledgedDataIsSentAgainWithBackoffThenGivenUp) {
    FRESH_PROCESS({
        TimedStack net;
        Peer peer(40003);
        peer.syn();
        const Seg greeting = peer.send(peer.segment(kAck));
        ASSERT_EQ(textOf(greeting.data), kGreeting);
        // Retransmissions 3, 6, 12, 24, 48, 48, 48, 48 ticks apart, then a RST.
        std::vector<int> at;
        int t = 0;
        for (; t < 400; ++t) {
            for (const Bytes& f : net.tick()) {
                const Seg s = parseTcp(f);
                if (s.flags & kRst) {
                    at.push_back(-(t + 1));
                } else {
                    EXPECT_EQ(s.seq, greeting.seq);
                    EXPECT_EQ(s.data, greeting.data);
                    at.push_back(t + 1);
                }
            }
        }
        EXPECT_EQ(at, (std::vector<int>{3, 9, 21, 45, 93, 141, 189, 237, -285}));
        EXPECT_EQ(uip_stat.tcp.rexmit, 8);
        EXPECT_EQ(uip_stat.tcp.rst, 1);
        Peer next(40004);
        EXPECT_EQ(next.connect(), kGreeting) << "the slot is free again";
    });
}

TEST(UipTcp, AnAcknowledgementStopsTheRetransmissions) {
    FRESH_PROCESS({
        TimedStack net;
        Peer peer(40005);
        peer.syn();
        const Seg greeting = peer.send(peer.segment(kAck));
        std::vector<Bytes> again = net.ticks(3);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(parseTcp(again[0]).data, greeting.data);
        EXPECT_EQ(uip_stat.tcp.rexmit, 1);
        EXPECT_EQ(peer.take(parseTcp(again[0])), kGreeting);
        EXPECT_TRUE(net.ticks(100).empty());
        EXPECT_EQ(uip_stat.tcp.rexmit, 1);
    });
}

TEST(UipTcp, ALostSynAckIsSentAgainOnTheTimerAndOnTheRepeatedSyn) {
    FRESH_PROCESS({
        TimedStack net;
        Peer peer(40006);
        const Seg first = peer.syn();
        const std::vector<Bytes> again = net.ticks(3);
        ASSERT_EQ(again.size(), 1u);
        const Seg second = parseTcp(again[0]);
        EXPECT_EQ(second.flags, kSyn | kAck);
        EXPECT_EQ(second.seq, first.seq);
        Tcp syn = peer.segment(kSyn);
        syn.seq = 1000;
        syn.ack = 0;
        const Seg third = peer.send(syn);
        EXPECT_EQ(third.flags, kSyn | kAck);
        EXPECT_EQ(third.seq, first.seq);
        EXPECT_EQ(third.ack, 1001u);
        EXPECT_EQ(peer.take(peer.send(peer.segment(kAck))), kGreeting);
    });
}

TEST(UipTcp, TimeWaitAcknowledgesAgainAndANewSynReusesTheConnection) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40007);
        peer.connect();
        peer.type("e\r\n");
        ASSERT_TRUE(peer.finSeen());
        ASSERT_TRUE(peer.close().ok);
        Tcp again = peer.segment(kFin | kAck);
        again.seq -= 1;  // our FIN once more, as if its ACK were lost
        const Seg reAck = peer.send(again);
        ASSERT_TRUE(reAck.ok);
        EXPECT_EQ(reAck.flags, kAck);
        EXPECT_EQ(reAck.ack, peer.sndNxt());

        Peer reborn(40007, kPeerIp, 23, 900000);
        EXPECT_EQ(reborn.connect(), kGreeting) << "a SYN ends TIME_WAIT and starts anew";
        EXPECT_EQ(reborn.type("?\r\n"), kHelp + kPromptText);
    });
}

TEST(UipTcp, TimeWaitEndsAfterAMinute) {
    FRESH_PROCESS({
        TimedStack net;
        Peer peer(40008);
        peer.connect();
        peer.type("e\r\n");
        peer.close();
        EXPECT_TRUE(net.ticks(119).empty());
        Tcp late = peer.segment(kAck);
        late.seq -= 1;
        EXPECT_EQ(peer.send(late).flags, kAck) << "still in TIME_WAIT";
        net.ticks(1);
        EXPECT_EQ(peer.send(late).flags, kRst) << "closed after 120 ticks";
    });
}

TEST(UipTcp, FourConnectionsAtOnceEachWithItsOwnSession) {
    FRESH_PROCESS({
        stackUp();
        std::vector<Peer> peers;
        for (unsigned i = 0; i < UIP_CONNS; ++i) {
            peers.emplace_back(41000 + i);
            EXPECT_EQ(peers.back().connect(), kGreeting);
        }
        peers[0].typeBytes(bytesOf("?"));  // half a line on one session
        EXPECT_EQ(peers[1].type("?\r\n"), kHelp + kPromptText);
        EXPECT_EQ(peers[0].type("\r\n"), kHelp + kPromptText) << "its line kept apart";
        EXPECT_EQ(peers[3].type("e\r\n"), "Goodbye\r\n");
        EXPECT_EQ(peers[2].type("x\r\n"), "Unknown command, ? for help\r\n" + kPromptText);
    });
}

TEST(UipTcp, OutputIsCutToThePeersMss) {
    struct Case {
        unsigned mss;
        std::size_t seg;
    };
    for (const Case c : {Case{60, 60}, Case{10, 48}, Case{1, 48}, Case{100, 100}}) {
        SCOPED_TRACE(c.mss);
        FRESH_PROCESS({
            stackUp();
            Peer peer(40010);
            peer.setMaxSeg(c.seg);
            EXPECT_EQ(peer.connect(mssOption(c.mss)), kGreeting);
            const Seg first = peer.send(peer.segment(kAck | kPsh, bytesOf("?\r\n")));
            peer.advance(3);
            EXPECT_EQ(first.data.size(), std::min<std::size_t>(c.seg, kHelp.size() + kPromptText.size()));
            EXPECT_EQ(peer.take(first), kHelp + kPromptText);
        });
    }
}

TEST(UipTcp, OutOfOrderDataIsNotTakenAndTheExpectedSequenceIsRepeated) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40011);
        peer.connect();
        Tcp ahead = peer.segment(kAck | kPsh, bytesOf("?\r\n"));
        ahead.seq += 10;
        const Seg dup = peer.send(ahead);
        ASSERT_TRUE(dup.ok);
        EXPECT_EQ(dup.flags, kAck);
        EXPECT_EQ(dup.ack, peer.sndNxt());
        EXPECT_TRUE(dup.data.empty());
        EXPECT_EQ(peer.type("?\r\n"), kHelp + kPromptText);
    });
}

TEST(UipTcp, AnAckForDataNeverSentIsAnAckError) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40012);
        const Seg synAck = peer.syn();
        Tcp bad = peer.segment(kAck);
        bad.ack = synAck.seq + 50;
        const Seg rst = peer.send(bad);
        ASSERT_TRUE(rst.ok);
        EXPECT_EQ(rst.flags, kRst) << "in SYN_RCVD a bad ACK is reset";
        EXPECT_EQ(rst.seq, bad.ack);
        EXPECT_EQ(uip_stat.tcp.ackerr, 1);
        EXPECT_EQ(peer.take(peer.send(peer.segment(kAck))), kGreeting) << "the handshake still completes";

        Tcp bad2 = peer.segment(kAck | kPsh, bytesOf("s\r\n"));
        bad2.ack += 1000;
        const Seg ack = peer.send(bad2);
        ASSERT_TRUE(ack.ok);
        EXPECT_EQ(ack.flags, kAck) << "established: an ACK says where we are";
        EXPECT_EQ(ack.ack, peer.sndNxt()) << "the data of that segment was not taken";
        EXPECT_EQ(uip_stat.tcp.ackerr, 2);
    });
}

// ---------------------------------------------------------------- telnet

TEST(UipTelnet, NegotiationIsRefused) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40020);
        peer.connect();
        const Bytes offers = {255, 251, 24,  // WILL TERMINAL-TYPE
                              255, 253, 1,   // DO ECHO
                              255, 252, 3,   // WONT SUPPRESS-GO-AHEAD: no answer
                              255, 254, 5,   // DONT STATUS: no answer
                              255, 253, 3,   // DO SUPPRESS-GO-AHEAD
                              255, 251, 31,  // WILL NAWS
                              255, 241,      // NOP
                              255, 250, 24, 0, 'x', 255, 255, 'y', 255, 240};  // subnegotiation, skipped
        EXPECT_EQ(bytesOf(peer.typeBytes(offers)), (Bytes{255, 254, 24, 255, 252, 1, 255, 252, 3, 255, 254, 31}));
        EXPECT_EQ(peer.type("?\r\n"), kHelp + kPromptText) << "nothing of that reached the line";
    });
}

TEST(UipTelnet, IacIacIsALiteralByteAndNoCommand) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40021);
        peer.connect();
        // IAC IAC DO ECHO: a data byte 0xFF, then two more data bytes, no
        // option request, so no WONT; the line is not a command.
        EXPECT_EQ(peer.typeBytes({255, 255, 253, 1, '\r', '\n'}), "Unknown command, ? for help\r\n" + kPromptText);
        EXPECT_EQ(peer.typeBytes({'?', 255, 255, '\r', '\n'}), "Unknown command, ? for help\r\n" + kPromptText)
            << "the 0xFF is part of the line";
    });
}

TEST(UipTelnet, LinesEndInCrLfCrNulLfOrCrAlone) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40022);
        peer.connect();
        const std::string help = kHelp + kPromptText;
        EXPECT_EQ(peer.type("?\r\n"), help);
        EXPECT_EQ(peer.typeBytes({'?', '\r', 0}), help);
        EXPECT_EQ(peer.type("?\n"), help);
        EXPECT_EQ(peer.type("?\r"), help);
        EXPECT_EQ(peer.type("\n"), "") << "the LF of a CR LF split over two segments";
        EXPECT_EQ(peer.type("?\r\n?\n"), help + help) << "two lines in one segment";
        EXPECT_EQ(peer.type("x\b?\r\n"), help) << "BS takes back a character";
        EXPECT_EQ(peer.type("xy\x7f\x7f\x7f?\r\n"), help) << "DEL too, never beyond the line's start";
    });
}

TEST(UipTelnet, SeveralLinesInOneSegmentAreAnsweredInOrder) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40025);
        peer.connect();
        const std::string out = peer.type("s\r\n?\r\ns\r\n");
        const std::string stats = "(ip: [^\n]*\n){2}icmp: [^\n]*\n(tcp: [^\n]*\n){2}uIP-0\\.9> ";
        EXPECT_TRUE(std::regex_match(out, std::regex(stats + "s - show[\\s\\S]*this help\r\nuIP-0\\.9> " + stats)))
            << out;
        // Far more than the queue holds: answers are lost, nothing else.
        std::string many;
        for (int i = 0; i < 20; ++i) {
            many += "?\r\n";
        }
        EXPECT_FALSE(peer.type(many).empty());
        EXPECT_EQ(peer.type("?\r\n"), kHelp + kPromptText) << "the session goes on";
    });
}

TEST(UipTelnet, ALineLongerThanTheBufferIsCut) {
    FRESH_PROCESS({
        stackUp();
        Peer peer(40023);
        peer.connect();
        EXPECT_EQ(peer.type(std::string(500, 'a') + "\r\n"), "Unknown command, ? for help\r\n" + kPromptText);
        // Cut after TELNETD_LINELEN - 1 characters: "?" and blanks, so "?".
        EXPECT_EQ(peer.type("?" + std::string(TELNETD_LINELEN - 2, ' ') + "zzzz\r\n"), kHelp + kPromptText);
        EXPECT_EQ(peer.type("?" + std::string(TELNETD_LINELEN - 3, ' ') + "z\r\n"),
                  "Unknown command, ? for help\r\n" + kPromptText);
        EXPECT_EQ(peer.type("?\r\n"), kHelp + kPromptText) << "the next line starts afresh";
    });
}

TEST(UipTelnet, AnIdleSessionIsClosedAfterFiveMinutes) {
    FRESH_PROCESS({
        TimedStack net;
        Peer peer(40024);
        peer.connect();
        net.ticks(300);
        peer.type("\r\n");  // input restarts the count
        EXPECT_TRUE(net.ticks(TELNETD_IDLE_POLLS - 1).empty());
        const std::vector<Bytes> bye = net.ticks(1);
        ASSERT_EQ(bye.size(), 1u);
        const Seg s = parseTcp(bye[0]);
        EXPECT_EQ(textOf(s.data), "Goodbye\r\n");
        EXPECT_EQ(s.flags, kAck | kPsh | kFin);
    });
}

}  // namespace
