#include "switch/zl_cpumac.h"

#include <cstdio>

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

// A message: its words with the name (or "") in them, then the six bytes
// of m, in one format for all three messages.
void formatMac(char* pOutBuf, int bufLen, const char* pWords, const char* pName,
               const unsigned char* m = cpuMacAddr) {
    int n = std::snprintf(pOutBuf, static_cast<std::size_t>(bufLen), pWords, pName);
    if (n < 0) n = 0;
    if (n > bufLen - 1) n = bufLen - 1;
    std::snprintf(pOutBuf + n, static_cast<std::size_t>(bufLen - n), "%02x:%02x:%02x:%02x:%02x:%02x\r\n",
                  m[0], m[1], m[2], m[3], m[4], m[5]);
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
    int bufLen = 0;
    char* pOutBuf = clicharGetOutputBuffer(&bufLen);
    // Only an item of six bytes is an address: one of another length (a
    // flash not written by this firmware) counts as none, and leaves the
    // start-up address whole.
    unsigned char stored[kMacLen];
    unsigned char length = kMacLen;
    if (nvstoreRead(kNvName, stored, &length) == 0 && length == kMacLen) {
        for (int i = 0; i < kMacLen; ++i) cpuMacAddr[i] = stored[i];
        formatMac(pOutBuf, bufLen, "%sCPU MAC address is ", "");
    } else {
        std::snprintf(pOutBuf, static_cast<std::size_t>(bufLen),
                      "! no CPU MAC address is stored -- use setmac to set one\r\n");
    }
    // The switch takes the start-up address too when none is stored: the
    // stack answers for it, and the chip must pass its frames to the CPU.
    (void)zarlinkCpuMacAddrSet(cpuMacAddr);
    cliRegisterCommand("setmac", setmacHandler,
                       "setmac [m2] [m1] [m0] - sets CPU MAC address to 02:a7:3e:m2:m1:m0");
    cliRegisterCommand("getmac", setmacHandler, "getmac - displays the current CPU MAC address ");
    clicharSendOutputBuffer(pOutBuf, bufLen);
    return 0;
}

int setmacHandler(int argc, char** argv, int) {
    int bufLen = 0;
    char* pOutBuf = clicharGetOutputBuffer(&bufLen);
    int retVal = -1;
    if (argc == 4) {
        cpuMacAddr[0] = 0x02;
        cpuMacAddr[1] = 0xA7;
        cpuMacAddr[2] = 0x3E;
        cpuMacAddr[3] = macByteArg(argv[1]);
        cpuMacAddr[4] = macByteArg(argv[2]);
        cpuMacAddr[5] = macByteArg(argv[3]);
        formatMac(pOutBuf, bufLen, "%s: setting cpu MAC address to ", argv[0]);
        retVal = nvstoreWrite(kNvName, cpuMacAddr, kMacLen);
        (void)zarlinkCpuMacAddrSet(cpuMacAddr);
        (void)macAddrSetUip(cpuMacAddr);
        if (retVal != 0) {
            // The address holds until the next start-up only: say so.
            clicharSendOutputBuffer(pOutBuf, bufLen);
            // The trunk command's words for the same failure (one copy of
            // them in flash).
            std::snprintf(pOutBuf, static_cast<std::size_t>(bufLen), "%s: %s\r\n", argv[0],
                          "not stored -- lost at the next start-up");
        }
    } else if (argc == 1) {
        // What the switch holds, shown but not taken: the working copy is
        // what a reset writes back, and the chip's registers may have lost
        // it (a reset of its own) or been changed ("zl w").
        unsigned char chipMac[kMacLen];
        (void)zarlinkCpuMacAddrGet(chipMac);
        formatMac(pOutBuf, bufLen, "%s: cpu MAC address is ", argv[0], chipMac);
        retVal = 0;
    } else {
        // No text of its own: the buffer still holds the last reply.
        pOutBuf[0] = '\0';
    }
    clicharSendOutputBuffer(pOutBuf, bufLen);
    return retVal;
}
