#include "switch/zl_reset.h"

#include <cstdio>

#include "console/clichar.h"
#include "services/eventq.h"

namespace {

// Reports only: the chip is not configured again, and its reset source
// stays masked.
void handleResetEvent(void) {
    int bufLen = 0;
    char* pOutBuf = clicharGetOutputBuffer(&bufLen);
    std::snprintf(pOutBuf, static_cast<std::size_t>(bufLen), "*** eeek! the switch reset!!\r\n");
    clicharSendOutputBuffer(pOutBuf, bufLen);
}

}  // namespace

int zarlinkResetInit(void) {
    eventqRegisterHandler(EVT_SWITCH_RESET, handleResetEvent);
    return 0;
}
