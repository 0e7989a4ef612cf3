// The board's network interface: brings the TCP/IP stack up on the CPU
// port and drives its timers. Timer 1 interrupts every 0.5 s and posts
// EVT_NET_TIMER; in the main loop that polls every connection (sending
// what each leaves) and every 20th tick ages the ARP table (10 s).
#pragma once

// The stack, its ARP table and the telnet server, the stack's secret
// (entropyInit); timer 1 with its VIC slot; registers "frames". Call before
// the CPU MAC address is set, with interrupts off.
// Returns 0, or the failing VIC call's result.
int netifInit(void);

// Announces the address with a gratuitous ARP, once the stack has its MAC
// address (zarlinkCpuMacAddrSetUip): the neighbours' ARP tables learn the
// board before it is first asked. Mixes the address into the stack's
// secret. Returns 0.
int netifAnnounce(void);
