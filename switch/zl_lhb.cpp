#include "switch/zl_lhb.h"

#include "services/portmgr.h"
#include "services/timer0.h"
#include "switch/zl_bus.h"

namespace {

constexpr unsigned char kEcr3Lhb = 0x80;  // ECR3 bit 7
constexpr unsigned char kEcr4Lhb = 0x40;  // ECR4 bit 6

unsigned short ecr3Index(int port) { return static_cast<unsigned short>(0x80 + 2 * port); }
unsigned short ecr4Index(int port) { return static_cast<unsigned short>(0x81 + 2 * port); }

}  // namespace

int zarlinkLhbInit(void) {
    zarlinkIndexedWrite(0x610, 0x80);
    zarlinkIndexedWrite(0x611, 0x5A);
    zarlinkIndexedWrite(0x612, 0x4C);
    return 0;
}

// ECR4 is written before ECR3 either way; other bits keep what was read.
int zarlinkLhbSetup(int port, boolean enable) {
    const unsigned char ecr3 = zarlinkIndexedRead(ecr3Index(port));
    const unsigned char ecr4 = zarlinkIndexedRead(ecr4Index(port));
    if (enable == true) {
        zarlinkIndexedWrite(ecr4Index(port), static_cast<unsigned char>(ecr4 | kEcr4Lhb));
        zarlinkIndexedWrite(ecr3Index(port), static_cast<unsigned char>(ecr3 | kEcr3Lhb));
    } else {
        zarlinkIndexedWrite(ecr4Index(port), static_cast<unsigned char>(ecr4 & ~kEcr4Lhb));
        zarlinkIndexedWrite(ecr3Index(port), static_cast<unsigned char>(ecr3 & ~kEcr3Lhb));
    }
    return 0;
}

int zarlinkLhbRxDetect(int port) {
    portmgrPortEventNotify(port, PORTMGR_LHB_DETECT);
    return 0;
}

// The heartbeat bit is dropped for one delay unit, then ECR4 gets back the
// value it had (so the bit returns only if it was set).
int zarlinkLhbRxTimeout(int port) {
    const unsigned char ecr4 = zarlinkIndexedRead(ecr4Index(port));
    zarlinkIndexedWrite(ecr4Index(port), static_cast<unsigned char>(ecr4 & ~kEcr4Lhb));
    timer0Delay(1);
    zarlinkIndexedWrite(ecr4Index(port), ecr4);
    portmgrPortEventNotify(port, PORTMGR_LHB_TIMEOUT);
    return 0;
}
