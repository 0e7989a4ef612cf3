#include "switch/zl_util.h"

#include <cctype>

#include "console/clichar.h"
#include "services/cli.h"
#include "services/strutil.h"
#include "switch/zl_bus.h"
#include "switch/zl_reset.h"
#include "uip/uip.h"

namespace {

constexpr int kPorts = 10;
constexpr int kCpuPort = 8;
constexpr int kMmacPort = 9;

constexpr unsigned short kRegChipControl = 0xF00;
constexpr unsigned char kChipReset = 0x08;
constexpr unsigned short kRegQuickPort = 0xF03;
constexpr unsigned short kRegQuickStatus = 0xF04;
constexpr unsigned char kPortForceUp = 0xD8;    // up at 100 Mbit/s full duplex
constexpr unsigned char kPortForceDown = 0xD0;

// Quick status letters, bit 0 first: for a bit at 1, and at 0.
constexpr char yesBlar[8] = {'F', 'D', 'S', 'D', 'A', '.', '.', 'M'};
constexpr char noBlar[8] = {'f', 'd', 's', 'U', 'a', '.', '.', 'm'};

unsigned char qStats[kPorts] = {};
char* foo[4] = {};

// Operator numbers are hexadecimal (a leading 0x is taken), cut to the field.
unsigned int hexArg(const char* pArg) { return static_cast<unsigned int>(strutilStrtol(pArg, nullptr, 16)); }

int forcePort(char** argv, bool up) {
    const unsigned char port = static_cast<unsigned char>(hexArg(argv[1]) & 0xFF) & 0x0F;
    clicharReply(up ? "%s: forcing port [%02x] up at 100MBps/FDX\r\n" : "%s: forcing port [%02x] down\r\n",
                 argv[0], port);
    zarlinkIndexedWrite(static_cast<unsigned short>(2 * port), up ? kPortForceUp : kPortForceDown);
    return 0;
}

}  // namespace

// "zl": only the first letter of the sub-command counts (after one '-').
// A sub-command whose index or value is missing does nothing and gives -1.
int zarlinkHandler(int argc, char** argv, int) {
    if (argc < 2) return -1;
    const char* pSub = argv[1];
    if (*pSub == '-') ++pSub;

    switch (std::tolower(static_cast<unsigned char>(*pSub))) {
        case 'i':
            clicharReply("0x%02x\n", zarlinkInterruptRead());
            return 0;
        case 'q':
        case 'r': {
            if (argc < 3) return -1;
            const unsigned int zlIndex = hexArg(argv[2]) & 0xFFFF;
            const unsigned int zlData = zarlinkIndexedRead(static_cast<unsigned short>(zlIndex));
            if (std::tolower(static_cast<unsigned char>(*pSub)) == 'q')
                clicharReply("0x%02x\n", zlData);
            else
                clicharReply("zl reg[%04x] = %02x\n", zlIndex, zlData);
            return 0;
        }
        case 's':
            clicharReply("zl status[%02x]\r\n", zarlinkStatusRead());
            return 0;
        case 'w': {
            if (argc < 4) return -1;
            const unsigned int zlIndex = hexArg(argv[2]) & 0xFFFF;
            const unsigned int zlData = hexArg(argv[3]) & 0xFF;
            zarlinkIndexedWrite(static_cast<unsigned short>(zlIndex), static_cast<unsigned char>(zlData));
            clicharReply("zl reg[%04x] <-- %02x\n", zlIndex, zlData);
            return 0;
        }
        default:
            return -1;
    }
}

// The reset leaves the chip at its power-on values: it is brought up again
// with everything set on it, as after a reset of its own.
int zlresetHandler(int, char**, int) {
    zarlinkIndexedWrite(kRegChipControl, kChipReset);
    (void)zarlinkRestart();
    return 0;
}

int quickStatHandler(int, char** argv, int) {
    clicharReply("%s: Flow Ctrl[f]  FDX[d]  Fast[s]  Link Down/Up[U,D]  Autoneg[a]  Module[m]\r\n", argv[0]);

    // All ten are read before any line is printed.
    for (int port = 0; port < kPorts; ++port) {
        zarlinkIndexedWrite(kRegQuickPort, static_cast<unsigned char>(port));
        qStats[port] = zarlinkIndexedRead(kRegQuickStatus);
    }
    for (int port = 0; port < kPorts; ++port) {
        char letters[2 * 8 + 1];
        for (int bit = 0; bit < 8; ++bit) {
            letters[2 * bit] = (qStats[port] >> bit) & 1 ? yesBlar[bit] : noBlar[bit];
            letters[2 * bit + 1] = ' ';
        }
        letters[2 * 8] = '\0';
        const char* pLabel = port == kCpuPort ? "_cpu" : port == kMmacPort ? "mmac" : "port";
        clicharReply("%s[%02x]  %s\r\n", pLabel, port, letters);
    }
    return 0;
}

int pupHandler(int argc, char** argv, int) {
    if (argc < 2) return -1;
    return forcePort(argv, true);
}

int pdownHandler(int argc, char** argv, int) {
    if (argc < 2) return -1;
    return forcePort(argv, false);
}

namespace {

// The first three lines of "uipstat": a protocol's name and its counters.
struct UipstatLine {
    const char* pName;
    const uip_stats_t* pCounts[3];
};
const UipstatLine uipstatLines[] = {
    {"IP", {&uip_stat.ip.recv, &uip_stat.ip.sent, &uip_stat.ip.drop}},
    {"ICMP", {&uip_stat.icmp.recv, &uip_stat.icmp.sent, &uip_stat.icmp.drop}},
    {"TCP", {&uip_stat.tcp.recv, &uip_stat.tcp.sent, &uip_stat.tcp.drop}},
};

}  // namespace

int uipstatHandler(int, char** argv, int) {
    for (const UipstatLine& line : uipstatLines)
        clicharReply("%s: %s Packets Rx[%d] Tx[%d] Drop[%d]\r\n", argv[0], line.pName, *line.pCounts[0],
                     *line.pCounts[1], *line.pCounts[2]);
    clicharReply("%s: TCP Packets Retrans[%d] Conn Attempts[%d]\r\n", argv[0], uip_stat.tcp.rexmit,
                 uip_stat.tcp.synrst);
    return 0;
}

int zarlinkUtilMinInit(void) {
    cliRegisterCommand("zl", zarlinkHandler, "zl [read <index>] [write <index> <hex data>] [status]");
    return 0;
}

namespace {

// The commands beyond "zl", as a table: a loop over it takes less flash
// than a call with its three addresses each.
constexpr cliCommand_t kCommands[] = {
    {"zlreset", zlresetHandler, "zlreset - software resets the Zarlink packet switch"},
    {"quick", quickStatHandler, "qstat [port] - retrieve quick port status from switch"},
    {"pup", pupHandler, "pup [port] - forces port up at 100Mbps/FDX"},
    {"pdown", pdownHandler, "pdown [port] - forces port down"},
    {"uipstat", uipstatHandler, "uipstat - get uIP stack statistics"},
};

}  // namespace

int zarlinkUtilInit(void) {
    zarlinkUtilMinInit();
    for (const cliCommand_t& c : kCommands) cliRegisterCommand(c.name, c.handler, c.helpText);
    return 0;
}

unsigned short byteSwap16(unsigned short swapData16) {
    return static_cast<unsigned short>(((swapData16 & 0xFF) << 8) | (swapData16 >> 8));
}

void swapMac(unsigned char* pMac) {
    if (pMac == nullptr) return;
    for (int i = 0; i < 3; ++i) {
        const unsigned char swapByte = pMac[i];
        pMac[i] = pMac[5 - i];
        pMac[5 - i] = swapByte;
    }
}

int parseDottedQuadV4(char* pDottedQuad, unsigned char* pIpAddr) {
    if (pDottedQuad == nullptr || pIpAddr == nullptr) return -1;
    int parts = 1;
    foo[0] = pDottedQuad;
    for (char* pScan = pDottedQuad; *pScan != '\0' && parts < 4; ++pScan) {
        if (*pScan == '.') {
            *pScan = '\0';
            foo[parts++] = pScan + 1;
        }
    }
    if (parts < 4) return -1;
    for (int i = 0; i < 4; ++i)
        pIpAddr[i] = static_cast<unsigned char>(strutilStrtol(foo[i], nullptr, 10) & 0xFF);
    return 0;
}
