// Switch register and port commands for the operator: "zl", "zlreset",
// "quick", "pup", "pdown" (and "uipstat" with the network stack), plus
// small byte helpers.
#pragma once

// Registers "zl" alone. Returns 0.
int zarlinkUtilMinInit(void);
// Registers all the switch commands. Returns 0.
int zarlinkUtilInit(void);

// The two bytes exchanged.
unsigned short byteSwap16(unsigned short swapData16);
// Reverses the 6 bytes at pMac in place; null does nothing.
void swapMac(unsigned char* pMac);
// "a.b.c.d" (decimal, each cut to 8 bits) into pIpAddr[0..3]: 0, or -1 for
// a null pointer or fewer than four parts. Overwrites the dots it passes
// with NULs, and keeps the parts in shared state: not re-entrant.
int parseDottedQuadV4(char* pDottedQuad, unsigned char* pIpAddr);

int zarlinkHandler(int argc, char** argv, int flags);
int zlresetHandler(int argc, char** argv, int flags);
int quickStatHandler(int argc, char** argv, int flags);
int pupHandler(int argc, char** argv, int flags);
int pdownHandler(int argc, char** argv, int flags);
// The stack's counters, uip_stat, in four lines.
int uipstatHandler(int argc, char** argv, int flags);
