/*
 * Reads and writes PHY registers over the MII bus through the switch's indexed registers, and
 * builds dumps, power saving and the "mii" and "phypwr" commands on that. Each access saves 0x602,
 * sets its bit 6, waits for the bus to be free, writes the command, then the PHY address that
 * starts the cycle, and finally puts 0x602 back. Failures travel up as negative results, which the
 * command handlers turn into text. The only state kept between calls is the default PHY of "mii".
 */
#include "switch/zl_mii.h"

#include <cctype>

#include "console/clichar.h"
#include "services/cli.h"
#include "services/strutil.h"
#include "switch/zl_bus.h"

namespace {

constexpr unsigned short kRegFen = 0x602;  // bit 6 lets the CPU drive the MII bus
constexpr unsigned short kRegDataLow = 0x603;
constexpr unsigned short kRegDataHigh = 0x604;
constexpr unsigned short kRegCommand = 0x605;
constexpr unsigned short kRegAddrStatus = 0x606;  // write: PHY address, starts the cycle
constexpr unsigned short kRegReadLow = 0x607;
constexpr unsigned short kRegReadHigh = 0x608;

constexpr unsigned char kFenMii = 0x40;
constexpr unsigned char kCmdWrite = 0x20;
constexpr unsigned char kCmdRead = 0x40;
constexpr unsigned char kStatusFree = 0x80;
// Contains the free bit 0x80 as well, so a status of 0x80 alone does not end the wait for read
// data.
constexpr unsigned char kStatusReadDone = 0xC0;
// Counts register reads with no delay between them, so the real time limit depends on the speed of
// the bus access.
constexpr int kStatusPolls = 1000;

constexpr int kFirstPhy = 8;
constexpr int kLastPhy = 13;
constexpr unsigned char kPhyControl = 0;
constexpr unsigned char kPhyStatus = 1;
constexpr unsigned short kControlPowerDown = 0x0800;
constexpr unsigned short kControlReset = 0x8000;
constexpr unsigned short kStatusLinkUp = 0x0004;

// Row order is dump order, and the names are padded to 16 characters so that the values line up.
constexpr miiReg_t miiRegs[] = {
    {0, "Basic Control   "},    {1, "Basic Status    "},    {2, "PHY Id 1        "},
    {3, "PHY Id 2        "},    {4, "Autoneg Advert  "},    {5, "Autoneg Partner "},
    {6, "Autoneg Expans  "},    {7, "Autoneg Next Pg "},    {8, "Lnk Prt Next Pg "},
    {0x15, "RXER Counter    "}, {0x1B, "IRQ Ctrl/Status "}, {0x1F, "100BaseTX PHY   "},
};

const char* const notSetText = "mii default phy not set, please use mii [phy <defaultPhy>]\r\n";

int defaultPhy = -1;  // RAM only: unset again after every reset

// Polls the status register until all of `bits` are set.
bool waitStatus(unsigned char bits) {
    for (int i = 0; i < kStatusPolls; ++i)
        if ((zarlinkIndexedRead(kRegAddrStatus) & bits) == bits) return true;
    return false;
}

// Tested on the int, before callers narrow it to unsigned char: 264 would otherwise pass as PHY 8.
bool phyInRange(int phy) { return phy >= kFirstPhy && phy <= kLastPhy; }

// Declared ahead because zarlinkMiiInit registers both handlers before their definitions.
int miiHandler(int argc, char** argv, int flags);
int phypwrHandler(int argc, char** argv, int flags);

}  // namespace

// A timed-out cycle also puts 0x602 back: the CPU must not keep the MII bus.
int zarlinkMiiWrite(unsigned char miiPhy, unsigned char miiReg, unsigned short miiCmd) {
    const unsigned char fenShadow = zarlinkIndexedRead(kRegFen);
    zarlinkIndexedWrite(kRegFen, fenShadow | kFenMii);
    // The previous cycle, a write perhaps, may still be running.
    if (!waitStatus(kStatusFree)) {
        zarlinkIndexedWrite(kRegFen, fenShadow);
        return -1;
    }
    // Both data halves must be in place before the address write starts the cycle. For 0x8000 the
    // low half is 0x00 and the high half 0x80.
    zarlinkIndexedWrite(kRegDataLow, static_cast<unsigned char>(miiCmd & 0xFF));
    zarlinkIndexedWrite(kRegDataHigh, static_cast<unsigned char>(miiCmd >> 8));
    // Register number in the low five bits, direction above them: writing register 0 gives 0x20,
    // reading register 1 gives 0x41.
    zarlinkIndexedWrite(kRegCommand, (miiReg & 0x1F) | kCmdWrite);
    zarlinkIndexedWrite(kRegAddrStatus, miiPhy & 0x1F);
    zarlinkIndexedWrite(kRegFen, fenShadow);
    // 0 means the cycle was started, not that it has finished; the next access waits for the free
    // bit first.
    return 0;
}

// Returns -1 if the bus never became free, so no cycle was started, and -2 if a started read did
// not complete. *pMiiData is written only when the result is 0.
int zarlinkMiiRead(unsigned char miiPhy, unsigned char miiReg, unsigned short* pMiiData) {
    const unsigned char fenShadow = zarlinkIndexedRead(kRegFen);
    zarlinkIndexedWrite(kRegFen, fenShadow | kFenMii);
    int result = -1;
    if (waitStatus(kStatusFree)) {
        zarlinkIndexedWrite(kRegCommand, (miiReg & 0x1F) | kCmdRead);
        zarlinkIndexedWrite(kRegAddrStatus, miiPhy & 0x1F);
        result = -2;
        if (waitStatus(kStatusReadDone)) {
            const unsigned low = zarlinkIndexedRead(kRegReadLow);
            const unsigned high = zarlinkIndexedRead(kRegReadHigh);
            zarlinkIndexedWrite(kRegFen, fenShadow);
            *pMiiData = static_cast<unsigned short>(high * 256 + low);
            return 0;
        }
    }
    zarlinkIndexedWrite(kRegFen, fenShadow);
    return result;
}

// Stops at the first register that fails and returns that read's result; rows already printed stay
// on the console. -1 can mean a PHY outside 8-13 or a busy bus.
int zarlinkMiiDump(int phy) {
    if (!phyInRange(phy)) return -1;
    clicharReply("\r\ndumping all regs for phy [%d]\r\n", phy);
    for (const miiReg_t& row : miiRegs) {
        unsigned short value = 0;
        const int result = zarlinkMiiRead(static_cast<unsigned char>(phy),
                                          static_cast<unsigned char>(row.offset), &value);
        if (result != 0) return result;
        clicharReply("%s [%04x]\r\n", row.name, value);
    }
    return 0;
}

// The link bit of the status register latches low on a link failure until
// the register is read: the first read may tell of a failure long past, the
// second tells whether the link is up now.
int zarlinkMiiPowerSave(int phy) {
    if (!phyInRange(phy)) return -1;
    unsigned short status = 0;
    int result = zarlinkMiiRead(static_cast<unsigned char>(phy), kPhyStatus, &status);
    // Skipped after a failed first read, so that its error is the one returned.
    if (result == 0) result = zarlinkMiiRead(static_cast<unsigned char>(phy), kPhyStatus, &status);
    if (result != 0) return result;
    // 1 is kept apart from 0 (powered down) and the negative errors; phypwrHandler relies on this.
    if (status & kStatusLinkUp) return 1;
    return zarlinkMiiWrite(static_cast<unsigned char>(phy), kPhyControl, kControlPowerDown);
}

// Does not look at the link first, so a PHY with a live link is powered down too.
int zarlinkForceMiiPowerSave(int phy) {
    if (!phyInRange(phy)) return -1;
    return zarlinkMiiWrite(static_cast<unsigned char>(phy), kPhyControl, kControlPowerDown);
}

int zarlinkMiiInit(void) {
    cliRegisterCommand("mii", miiHandler,
                       "mii [(p)hy <defaultPhy>] [(r)ead <address>] [(w)rite <address> <data>] "
                       "[(a)llregs] [(d)umpregs] [x](reset)");
    cliRegisterCommand("phypwr", phypwrHandler,
                       "phypwr [phy] - enable power save mode if no link detected on a phy");
    return 0;
}

namespace {

// Register addresses, data and the address of x are hexadecimal, but the PHY numbers of p and
// "phypwr" are decimal: "mii p 10" selects PHY 10, "mii x 10" addresses PHY 16.
unsigned hexArg(const char* pArg) { return static_cast<unsigned>(strutilStrtol(pArg, nullptr, 16)); }

// Missing arguments give -1 without output, like a wrong count elsewhere.
int miiHandler(int argc, char** argv, int flags) {
    (void)flags;
    if (argc < 2) return -1;
    // Only the first letter counts, in either case. The cast is needed because tolower is
    // undefined for negative char values other than EOF.
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(argv[1][0])));
    int phy = defaultPhy;
    int result = -1;

    // The sub-commands that need the default PHY (x only without address).
    const bool usesDefault =
        letter == 'r' || letter == 'w' || letter == 'd' || (letter == 'x' && argc != 3);
    // Comes before the default PHY check, so "mii r" fails silently even when no default is set.
    if ((letter == 'r' && argc < 3) || (letter == 'w' && argc < 4)) return -1;
    if (usesDefault && defaultPhy == -1) {
        clicharPuts(notSetText);
        return -1;
    }

    switch (letter) {
    case 'p':
        if (argc != 3) return -1;
        defaultPhy = strutilStrtol(argv[2], nullptr, 10);
        clicharReply("mii default phy set to [%02x]\r\n", defaultPhy);
        result = 0;
        break;
    case 'r': {
        // The access itself keeps just five bits: "21" reaches register 1, though the reply shows
        // 21.
        const unsigned reg = hexArg(argv[2]) & 0xFF;
        unsigned short value = 0;
        result = zarlinkMiiRead(static_cast<unsigned char>(phy), static_cast<unsigned char>(reg),
                                &value);
        // The format and its last argument are chosen by the same test, so they must change
        // together; both alternatives are passed as int.
        clicharReply(result == 0 ? "mii read phy[%02x] reg[%02x] = %04x  OK\r\n"
                                 : "mii read phy[%02x] reg[%02x]  ERROR %d\r\n",
                     phy, reg, result == 0 ? value : result);
        break;
    }
    case 'w': {
        const unsigned reg = hexArg(argv[2]) & 0xFF;
        const unsigned short data = static_cast<unsigned short>(hexArg(argv[3]));
        result =
            zarlinkMiiWrite(static_cast<unsigned char>(phy), static_cast<unsigned char>(reg), data);
        clicharReply(result == 0 ? "mii write phy[%02x] reg[%02x] <-- %04x  OK\r\n"
                                 : "mii write phy[%02x] reg[%02x]  ERROR %d\r\n",
                     phy, reg, result == 0 ? data : result);
        break;
    }
    case 'd':
        result = zarlinkMiiDump(phy & 0xFF);
        break;
    case 'a':
        // The dump runs in the loop condition, hence the empty body. The first failing PHY ends
        // the loop and leaves its error in result.
        for (int p = kFirstPhy; p <= kLastPhy && (result = zarlinkMiiDump(p)) == 0; ++p) {
        }
        break;
    case 'x':
        if (argc == 3) phy = static_cast<int>(hexArg(argv[2]) & 0xFF);
        result = zarlinkMiiWrite(static_cast<unsigned char>(phy), kPhyControl, kControlReset);
        if (result == 0)
            clicharReply("mii phy[%02x] has been reset\r\n", phy);
        else
            clicharReply("mii phy[%02x] reset ERROR %d: MII timeout\r\n", phy, result);
        break;
    default:
        return -1;
    }
    return result;
}

int phypwrHandler(int argc, char** argv, int flags) {
    (void)flags;
    if (argc != 2) return -1;
    const int phy = strutilStrtol(argv[1], nullptr, 10);
    const int result = zarlinkMiiPowerSave(phy);
    // zarlinkMiiPowerSave gives -1 both for a bad number and for a busy bus, so the range is
    // tested again to choose the right message.
    if (result == 1)
        clicharReply("%s: link is up, cannot power down PHY[%d]\r\n", argv[0], phy);
    else if (result == 0)
        clicharReply("%s: PHY[%d] has been powered down\r\n", argv[0], phy);
    else if (phyInRange(phy))
        clicharReply("%s: PHY[%d] MII timeout, ERROR %d\r\n", argv[0], phy, result);
    else
        clicharReply("%s: invalid PHY[%d] number\r\n", argv[0], phy);
    return result;
}

}  // namespace
