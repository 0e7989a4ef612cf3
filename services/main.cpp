// The firmware's start-up sequence. Order matters: pins and the RTC first
// (the switch bus and its delay unit need them), the VIC before any source
// is enabled, the console's UART before the first prompt; interrupts are
// let in only once every routine and handler is bound.
#include "board/armirq.h"
#include "board/armvic.h"
#include "board/spibpirq.h"
#include "board/velmor_rev2.h"
#include "console/clichar.h"
#include "console/clivar.h"
#include "i2c/ee24lc256.h"
#include "i2c/i2cswitch.h"
#include "services/config.h"
#include "services/eventq.h"
#include "services/i2cmaster.h"
#include "services/netif.h"
#include "services/portmgr.h"
#include "services/timer0.h"
#include "services/uart0.h"
#include "services/rmon.h"
#include "switch/zarlink.h"
#include "switch/zl_ctrl1.h"
#include "switch/zl_cpumac.h"
#include "switch/zl_ctrl2.h"
#include "switch/zl_event.h"
#include "switch/zl_lhb.h"
#include "switch/zl_mii.h"
#include "switch/zl_mirror.h"
#include "switch/zl_reset.h"
#include "switch/zl_rxframe.h"
#include "switch/zl_trunk.h"
#include "switch/zl_util.h"

int main(void) {
    velmorInit();
    armvicInit();
    eventqInit();
    timer0Init();
    uart0Init();
    clicharInit();

    // [switch: bring-up, events and handlers; unmask once all are bound]
    zarlinkInit();
    zarlinkEventInit(true);
    zarlinkResetInit();
    zarlinkCtrl1Init();
    zarlinkCtrl2Init();
    zarlinkRxFrameInit();
    // Only sources whose handlers are bound: the combined control-buffer
    // module binds none for statistics frames.
    zarlinkEventStart();
    // [network: frame path, CPU MAC]
    // The stack first; it takes the address that zarlinkCpuMacInit loads
    // and writes to the chip, then announces it.
    netifInit();
    zarlinkCpuMacInit();
    zarlinkCpuMacAddrSetUip();
    netifAnnounce();

    armvicInit2();
    spibpirqInit();
    clivarInit();
    // [switch: port features, utilities]
    zarlinkLhbInit();
    zarlinkUtilInit();
    zarlinkRmonInit();
    zarlinkMiiInit();
    zarlinkTrunkInit();
    zarlinkMirrorInit();
    portmgrInit();
    // [i2c: EEPROM, bus switch]
    i2cmasterInit();
    ee24lc256Init(config::kEepromAddr);
    i2cswitchInit(config::kI2cSwitchAddr);
    // [switch: zarlinkInitDone last]
    zarlinkInitDone();
    // The start-up messages came after the first prompt.
    clicharPromptAgain();

    enableIRQ();
    eventqRun();
    return 0;
}
