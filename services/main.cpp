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
#include "services/portmgr.h"
#include "services/rmon.h"
#include "services/timer0.h"
#include "services/uart0.h"
#include "switch/netif.h"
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

namespace {

// An init that fails says so in one line; the start-up goes on, so that the
// console stays to look into it.
[[gnu::always_inline]] inline void checkInit(const char* pModule, int result) {
    if (result != 0) clicharReply("init: %s failed (ERROR %d)\r\n", pModule, result);
}

}  // namespace

int main(void) {
    // Before the console is up a result is kept, and told once it is.
    const int boardResult = velmorInit();
    const int vicResult = armvicInit();
    const int eventqResult = eventqInit();
    const int timer0Result = timer0Init();
    const int uart0Result = uart0Init();
    const int clicharResult = clicharInit();
    checkInit("velmor_rev2", boardResult);
    checkInit("armvic", vicResult);
    checkInit("eventq", eventqResult);
    checkInit("timer0", timer0Result);
    checkInit("uart0", uart0Result);
    checkInit("clichar", clicharResult);

    // [switch: bring-up, events and handlers; unmask once all are bound]
    checkInit("zarlink", zarlinkInit());
    checkInit("zl_event", zarlinkEventInit(true));
    checkInit("zl_reset", zarlinkResetInit());
    checkInit("zl_ctrl1", zarlinkCtrl1Init());
    checkInit("zl_ctrl2", zarlinkCtrl2Init());
    checkInit("zl_rxframe", zarlinkRxFrameInit());
    // Only sources whose handlers are bound: the combined control-buffer
    // module binds none for statistics frames.
    zarlinkEventStart();
    // [network: frame path, CPU MAC]
    // The stack first; it takes the address that zarlinkCpuMacInit loads
    // and writes to the chip, then announces it.
    checkInit("netif", netifInit());
    checkInit("zl_cpumac", zarlinkCpuMacInit());
    checkInit("zl_cpumac", zarlinkCpuMacAddrSetUip());
    checkInit("netif", netifAnnounce());

    checkInit("armvic", armvicInit2());
    checkInit("spibpirq", spibpirqInit());
    checkInit("clivar", clivarInit());
    // [switch: port features, utilities]
    checkInit("zl_lhb", zarlinkLhbInit());
    checkInit("zl_util", zarlinkUtilInit());
    checkInit("rmon", zarlinkRmonInit());
    checkInit("zl_mii", zarlinkMiiInit());
    checkInit("zl_trunk", zarlinkTrunkInit());
    checkInit("zl_mirror", zarlinkMirrorInit());
    checkInit("portmgr", portmgrInit());
    // [i2c: EEPROM, bus switch]
    checkInit("i2cmaster", i2cmasterInit());
    checkInit("ee24lc256", ee24lc256Init(config::kEepromAddr));
    checkInit("i2cswitch", i2cswitchInit(config::kI2cSwitchAddr));
    // [switch: zarlinkInitDone last]
    zarlinkInitDone();
    // The start-up messages came after the first prompt.
    clicharPromptAgain();

    enableIRQ();
    eventqRun();
    return 0;
}
