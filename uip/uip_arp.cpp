// ARP for Ethernet and IPv4 (RFC 826): a small table with ageing, answers
// for our address, and the link level header of outgoing IP packets. A
// packet whose next hop is not known yet is replaced by an ARP request for
// it and so lost; TCP sends it again, and by then the reply has filled the
// table.
#include "uip/uip_arp.h"
#include "uip/uip_bytes.h"

#include <cstring>

#include "services/config.h"

struct uip_eth_addr uip_ethaddr;

using namespace uipbytes;

namespace {

constexpr int kEntries = 8;
constexpr u8_t kMaxAge = 120;  // calls of uip_arp_timer (10 s): 20 minutes

// ARP packet fields, from the start of the packet (uip_buf + 14).
constexpr int kArp = UIP_LLH_LEN;
constexpr int kOp = 6;
constexpr int kSha = 8;  // sender: hardware address, then IP address
constexpr int kSpa = 14;
constexpr int kTha = 18;  // target: the same two
constexpr int kTpa = 24;
constexpr u16_t kArpLen = UIP_LLH_LEN + 28;

struct Entry {
    u32_t ipaddr;  // 0: free
    u8_t ethaddr[6];
    u8_t time;     // arpTime when last confirmed
};

Entry table[kEntries];
u8_t arpTime;


bool onSubnet(u32_t a) { return ((a ^ config::kIpAddr) & config::kIpNetmask) == 0; }

// A neighbour's address worth keeping: a host on our subnet (not the
// network or broadcast address, not ours) with a unicast hardware address
// that is not ours either (a frame of ours reflected, or a forgery, would
// send our replies back to us).
bool neighbour(u32_t ip, const u8_t* mac) {
    const u32_t host = ip & ~config::kIpNetmask;
    return onSubnet(ip) && host != 0 && host != ~config::kIpNetmask && ip != config::kIpAddr &&
           !(mac[0] & 1) && std::memcmp(mac, uip_ethaddr.addr, 6) != 0;
}

Entry* find(u32_t ip) {
    for (Entry& e : table) {
        if (e.ipaddr == ip && ip != 0) {
            return &e;
        }
    }
    return nullptr;
}

// Refreshes ip's entry; with insert, makes one (a free one, else the
// oldest) when there is none.
void update(u32_t ip, const u8_t* mac, bool insert) {
    Entry* e = find(ip);
    if (!e) {
        if (!insert) {
            return;
        }
        e = &table[0];
        for (Entry& x : table) {
            if (x.ipaddr == 0) {
                e = &x;
                break;
            }
            if (static_cast<u8_t>(arpTime - x.time) > static_cast<u8_t>(arpTime - e->time)) {
                e = &x;
            }
        }
    }
    e->ipaddr = ip;
    std::memcpy(e->ethaddr, mac, 6);
    e->time = arpTime;
}

const u8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The link level header from us to dst (not inside the header itself).
void ethHeader(const u8_t* dst, u16_t type) {
    std::memcpy(uip_buf, dst, 6);
    std::memcpy(uip_buf + 6, uip_ethaddr.addr, 6);
    put16(uip_buf + 12, type);
}

// An ARP request from us for tpa, broadcast; tpa = our address makes it
// the gratuitous announcement.
void request(u32_t tpa) {
    ethHeader(broadcast, 0x0806);
    u8_t* a = uip_buf + kArp;
    put32(a, 0x00010800u);  // Ethernet, IPv4
    put32(a + 4, 0x06040001u);  // address lengths 6 and 4, request
    std::memcpy(a + kSha, uip_ethaddr.addr, 6);
    put32(a + kSpa, config::kIpAddr);
    std::memset(a + kTha, 0, 6);
    put32(a + kTpa, tpa);
    uip_len = kArpLen;
    uip_appdata = uip_buf + UIP_LLH_LEN + 40;
}

}  // namespace

void uip_arp_init(void) { std::memset(table, 0, sizeof table); }

void uip_arp_timer(void) {
    ++arpTime;
    for (Entry& e : table) {
        if (e.ipaddr != 0 && static_cast<u8_t>(arpTime - e.time) >= kMaxAge) {
            e.ipaddr = 0;
        }
    }
}

void uip_arp_ipin(void) {
    if (uip_len < UIP_LLH_LEN + 20 || uip_len > sizeof uip_buf) {
        return;
    }
    // Only packets to us: what is merely seen on the wire teaches nothing.
    const u32_t src = get32(uip_buf + UIP_LLH_LEN + 12);
    if (get32(uip_buf + UIP_LLH_LEN + 16) == config::kIpAddr && neighbour(src, uip_buf + 6)) {
        update(src, uip_buf + 6, true);
    }
}

void uip_arp_arpin(void) {
    const unsigned len = uip_len;
    uip_len = 0;
    u8_t* a = uip_buf + kArp;
    // Ethernet and IPv4 with their own address lengths only; anything else
    // would put the fields elsewhere.
    if (len < kArpLen || len > sizeof uip_buf || get32(a) != 0x00010800u || get16(a + 4) != 0x0604) {
        return;
    }
    const unsigned op = get16(a + kOp);
    const u32_t spa = get32(a + kSpa);
    const bool forUs = get32(a + kTpa) == config::kIpAddr;
    if ((op != 1 && op != 2) || (a[kSha] & 1)) {
        return;
    }
    if (neighbour(spa, a + kSha)) {
        update(spa, a + kSha, forUs);  // RFC 826: refresh always, add when it is for us
    }
    if (op == 1 && forUs) {
        put16(a + kOp, 2);
        std::memcpy(a + kTha, a + kSha, 10);  // the asker becomes the target
        std::memcpy(a + kSha, uip_ethaddr.addr, 6);
        put32(a + kSpa, config::kIpAddr);
        ethHeader(a + kTha, 0x0806);
        uip_len = kArpLen;
        uip_appdata = uip_buf + UIP_LLH_LEN + 40;
    }
}

void uip_arp_out(void) {
    uip_appdata = uip_buf + UIP_LLH_LEN + 40;
    if (uip_len < UIP_LLH_LEN + 20 || uip_len > sizeof uip_buf) {
        uip_len = 0;
        return;
    }
    const u32_t dst = get32(uip_buf + UIP_LLH_LEN + 16);
    const u8_t* mac = broadcast;
    if (dst != 0xFFFFFFFFu && !(onSubnet(dst) && (dst | config::kIpNetmask) == 0xFFFFFFFFu)) {
        const u32_t hop = onSubnet(dst) ? dst : config::kIpGateway;
        const Entry* e = find(hop);
        if (!e) {
            request(hop);
            return;
        }
        mac = e->ethaddr;
    }
    ethHeader(mac, 0x0800);
}

void uip_arp_gratuitous(void) { request(config::kIpAddr); }
