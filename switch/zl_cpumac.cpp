#include "switch/zl_cpumac.h"

#include "console/clichar.h"
#include "services/cli.h"
#include "services/nvstore.h"
#include "services/strutil.h"
#include "switch/zl_bus.h"
#include "uip/uip_arp.h"

namespace {

constexpr int kMacLen = 6;
constexpr unsigned short kRegCpuMac = 0x300;
constexpr const char* kNvName = "macaddr";

unsigned char cpuMacAddr[kMacLen] = {0x02, 0xA7, 0x3E, 0x01, 0x02, 0x02};
uip_eth_addr uipMacAddr;

int macAddrSetUip(const unsigned char* setMacAddr) {
    if (setMacAddr == nullptr) return -1;
    for (int i = 0; i < kMacLen; ++i) uipMacAddr.addr[i] = setMacAddr[i];
    for (int i = 0; i < kMacLen; ++i) uip_ethaddr.addr[i] = uipMacAddr.addr[i];
    return 0;
}

unsigned char macByteArg(const char* pArg) {
    return static_cast<unsigned char>(strutilStrtol(pArg, nullptr, 16) & 0xFF);
}

// A message: the name (or ""), its words, then the six bytes of m, in one
// format for all three messages.
void sayMac(const char* pName, const char* pWords, const unsigned char* m = cpuMacAddr) {
    clicharReply("%s%s%02x:%02x:%02x:%02x:%02x:%02x\r\n", pName, pWords, m[0], m[1], m[2], m[3], m[4], m[5]);
}

}  // namespace

int zarlinkCpuMacAddrSet(const unsigned char* setMacAddr) {
    if (setMacAddr == nullptr) return -1;
    for (int i = 0; i < kMacLen; ++i)
        zarlinkIndexedWrite(static_cast<unsigned short>(kRegCpuMac + i), setMacAddr[i]);
    return 0;
}

int zarlinkCpuMacAddrGet(unsigned char* getMacAddr) {
    if (getMacAddr == nullptr) return -1;
    for (int i = 0; i < kMacLen; ++i)
        getMacAddr[i] = zarlinkIndexedRead(static_cast<unsigned short>(kRegCpuMac + i));
    return 0;
}

int zarlinkCpuMacAddrSetUip(void) {
    (void)macAddrSetUip(cpuMacAddr);
    return 0;
}

int zarlinkCpuMacAddrRestore(void) { return zarlinkCpuMacAddrSet(cpuMacAddr); }

int zarlinkCpuMacInit(void) {
    // Only an item of six bytes is an address: one of another length (a
    // flash not written by this firmware) counts as none, and leaves the
    // start-up address whole.
    unsigned char stored[kMacLen];
    unsigned char length = kMacLen;
    const bool found = nvstoreRead(kNvName, stored, &length) == 0 && length == kMacLen;
    if (found)
        for (int i = 0; i < kMacLen; ++i) cpuMacAddr[i] = stored[i];
    // The switch takes the start-up address too when none is stored: the
    // stack answers for it, and the chip must pass its frames to the CPU.
    (void)zarlinkCpuMacAddrSet(cpuMacAddr);
    cliRegisterCommand("setmac", setmacHandler,
                       "setmac [m2] [m1] [m0] - sets CPU MAC address to 02:a7:3e:m2:m1:m0");
    cliRegisterCommand("getmac", setmacHandler, "getmac - displays the current CPU MAC address ");
    if (found)
        sayMac("", "CPU MAC address is ");
    else
        clicharPuts("! no CPU MAC address is stored -- use setmac to set one\r\n");
    return 0;
}

int setmacHandler(int argc, char** argv, int) {
    int retVal = -1;
    if (argc == 4) {
        cpuMacAddr[0] = 0x02;
        cpuMacAddr[1] = 0xA7;
        cpuMacAddr[2] = 0x3E;
        cpuMacAddr[3] = macByteArg(argv[1]);
        cpuMacAddr[4] = macByteArg(argv[2]);
        cpuMacAddr[5] = macByteArg(argv[3]);
        retVal = nvstoreWrite(kNvName, cpuMacAddr, kMacLen);
        (void)zarlinkCpuMacAddrSet(cpuMacAddr);
        (void)macAddrSetUip(cpuMacAddr);
        sayMac(argv[0], ": setting cpu MAC address to ");
        // The address holds until the next start-up only: say so, in the
        // trunk command's words for the same failure (one copy of them in
        // flash).
        if (retVal != 0) clicharReply("%s: %s\r\n", argv[0], "not stored -- lost at the next start-up");
    } else if (argc == 1) {
        // What the switch holds, shown but not taken: the working copy is
        // what a reset writes back, and the chip's registers may have lost
        // it (a reset of its own) or been changed ("zl w").
        unsigned char chipMac[kMacLen];
        (void)zarlinkCpuMacAddrGet(chipMac);
        sayMac(argv[0], ": cpu MAC address is ", chipMac);
        retVal = 0;
    }
    return retVal;
}
