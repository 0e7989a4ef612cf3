#include "switch/zl_reset.h"

#include <cstdint>

#include "console/clichar.h"
#include "services/eventq.h"
#include "switch/zarlink.h"
#include "switch/zl_cpumac.h"
#include "switch/zl_event.h"
#include "switch/zl_lhb.h"
#include "switch/zl_mirror.h"
#include "switch/zl_trunk.h"

namespace {

// Reset reports (one event each) served, and how many of them a restart
// had already seen when it began: "zlreset" restarts the chip itself, and
// the report of that reset is served behind it.
std::uint32_t resetsServed = 0;
std::uint32_t resetsAnswered = 0;

void handleResetEvent(void) {
    resetsServed = resetsServed + 1;
    if (static_cast<std::int32_t>(resetsAnswered - resetsServed) >= 0) return;
    (void)zarlinkRestart();
}

}  // namespace

int zarlinkResetInit(void) {
    eventqRegisterHandler(EVT_SWITCH_RESET, handleResetEvent);
    return 0;
}

int zarlinkRestart(void) {
    resetsAnswered = zarlinkEventResets();
    clicharPuts("*** eeek! the switch reset!!\r\n");
    const int result = zarlinkInit();
    if (result != 0) return result;
    (void)zarlinkCpuMacAddrRestore();
    (void)zarlinkLhbInit();
    const int trunks = zarlinkTrunkRestore();
    const int mirrors = zarlinkMirrorRestore();
    zarlinkInitDone();
    zarlinkEventRestart();
    clicharReply("*** restored: interrupt masks, CPU MAC, heartbeat, %d trunk(s), %d mirror(s)\r\n",
                 trunks, mirrors);
    return 0;
}
