// ARP for the stack: the table of neighbours' addresses with ageing,
// answering requests for our address, and completing the link level header
// of outgoing IP packets.
#pragma once

#include "uip/uip.h"

struct uip_eth_addr {
    u8_t addr[6];
};
// Our own MAC address, the source of every frame the stack builds.
extern struct uip_eth_addr uip_ethaddr;

void uip_arp_init(void);
// An incoming IP packet (link level header included): learn the sender.
void uip_arp_ipin(void);
// An incoming ARP packet: answer a request for us (uip_len > 0 after),
// learn from replies.
void uip_arp_arpin(void);
// Completes the link level header of the IP packet in uip_buf, or replaces
// it by an ARP request for the next hop when its address is not known yet.
void uip_arp_out(void);
// Every 10 s: ages the table.
void uip_arp_timer(void);
// Builds a gratuitous ARP (an announcement of our address) in uip_buf.
void uip_arp_gratuitous(void);
