// The CPU MAC address: the controller's own Ethernet address, kept in the
// switch (registers 0x300-0x305, the CPU port's address) and in the stack
// (uip_ethaddr), persisted as the item "macaddr"; "setmac" and "getmac".
#pragma once

// Write / read the address to / from switch registers 0x300 + i, i = 0..5
// in order. -1 for a null pointer (nothing done), else 0.
int zarlinkCpuMacAddrSet(const unsigned char* setMacAddr);
int zarlinkCpuMacAddrGet(unsigned char* getMacAddr);
// Hands the working copy to the stack. Returns 0.
int zarlinkCpuMacAddrSetUip(void);
// Writes the working copy (the address loaded, or set with "setmac"; never
// read from the chip) to the switch again, for a chip that was reset and
// configured anew: its registers are back at 0. Returns 0.
int zarlinkCpuMacAddrRestore(void);
// Start-up: loads "macaddr" and writes the address to the switch (the
// stored one, or the start-up address 02:a7:3e:01:02:02 when none is
// stored, so that the chip delivers the frames the stack answers for),
// prints it, registers "setmac" and "getmac". Returns 0.
int zarlinkCpuMacInit(void);

// "setmac m2 m1 m0" (hexadecimal) sets 02:a7:3e:m2:m1:m0 in the switch and
// the stack and stores it; the name alone shows the switch's address (and
// leaves the working copy as it is). The word count decides, not the name.
int setmacHandler(int argc, char** argv, int flags);
