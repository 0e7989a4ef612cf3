// ARP for the stack: the table of neighbours' addresses with ageing,
// answering requests for our address, and completing the link level header
// of outgoing IP packets. The table has 8 entries (a full one gives up its
// oldest); an entry lives 20 minutes from its last confirmation. Only
// Ethernet/IPv4 ARP with address lengths 6 and 4, opcodes request and
// reply, and a unicast sender is looked at; the rest is dropped.
#pragma once

#include "uip/uip.h"

struct uip_eth_addr {
    u8_t addr[6];
};
// Our own MAC address, the source of every frame the stack builds.
extern struct uip_eth_addr uip_ethaddr;

void uip_arp_init(void);
// An incoming IP packet (link level header included): learn the sender
// when it is a host on our subnet and the packet is for our address.
void uip_arp_ipin(void);
// An incoming ARP packet: answer a request for us (uip_len > 0 after),
// learn from replies.
void uip_arp_arpin(void);
// Completes the link level header of the IP packet in uip_buf, or replaces
// it by an ARP request for the next hop when its address is not known yet
// (the packet is lost; TCP sends it again). The next hop is the destination
// on our subnet, else the gateway; broadcast goes to ff:ff:ff:ff:ff:ff.
void uip_arp_out(void);
// Every 10 s: ages the table.
void uip_arp_timer(void);
// Builds a gratuitous ARP (an announcement of our address) in uip_buf.
void uip_arp_gratuitous(void);
