#include "switch/zarlink.h"

#include <array>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "console/clichar.h"
#include "switch/zl_bus.h"
#include "switch/zl_event.h"

namespace {

constexpr unsigned short kRegDeviceId = 0xFFF;  // "dareg": reads 0xDA on a ZL50409
constexpr unsigned char kDeviceId = 0xDA;
constexpr int kProbeReads = 10;

constexpr unsigned short kRegIntMask = 0x306;
constexpr unsigned char kAllSourcesMasked = 0x87;  // frames, ctrl1, ctrl2, chip reset
constexpr unsigned char kPortEventsMasked = 0x77;
constexpr unsigned short kRegInitDone = 0xF00;
constexpr unsigned char kInitDone = 0x10;

// The six odd registers 0x81..0x8B get bit 7 held high for a while, bits 3
// and 4 kept at 1 throughout.
constexpr std::array<unsigned short, 6> kEcr4Regs = {0x81, 0x83, 0x85, 0x87, 0x89, 0x8B};
constexpr unsigned char kEcr4Hold = 0x98;
constexpr unsigned char kEcr4Run = 0x18;
constexpr int kHoldDelayReads = 100;

void writeAll(unsigned char value) {
    for (const unsigned short index : kEcr4Regs) zarlinkIndexedWrite(index, value);
}

}  // namespace

int zarlinkInit(void) {
    unsigned char dareg = 0;
    for (int probe = 0; probe < kProbeReads; ++probe) {
        dareg = zarlinkIndexedRead(kRegDeviceId);
        if (dareg == kDeviceId) break;
    }
    if (dareg != kDeviceId) {
        clicharReply("\r\nzarlinkInit: ZL50409 not found, dareg[%02x]\r\n", dareg);
        return -1;
    }

    zarlinkIndexedWrite(0xE10, 0x07);
    zarlinkIndexedWrite(kRegIntMask, kAllSourcesMasked);
    zarlinkEventMaskPorts(kPortEventsMasked);
    zarlinkIndexedWrite(0x609, 0x50);

    writeAll(kEcr4Hold);
    // The same delay unit as the switch bus: peripheral reads, no timer.
    for (int i = 0; i < kHoldDelayReads; ++i) (void)mmio::read32(lpc::RTC_CTIME0);
    writeAll(kEcr4Run);

    zarlinkIndexedWrite(0x602, 0x01);  // MII control: the value PHY access saves and restores
    zarlinkIndexedWrite(0x170, 0x40);
    zarlinkIndexedWrite(0x323, 0xFF);
    zarlinkIndexedWrite(0x011, 0x04);
    return 0;
}

void zarlinkInitDone(void) { zarlinkIndexedWrite(kRegInitDone, kInitDone); }
