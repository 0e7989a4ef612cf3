#include "switch/zl_ctrl2.h"

#include "board/armirq.h"
#include "services/eventq.h"
#include "services/rmon.h"
#include "switch/zl_bus.h"
#include "switch/zl_ctrl1.h"
#include "switch/zl_event.h"

namespace {

constexpr unsigned char kCmdCtrl2Done = 0x04;

// Overwritten by each retrieval; the statistics service is done with it
// when its call returns.
unsigned short ctrl2Data16[ZL_CTRL_FRAME_WORDS] = {};

// One event, one frame; the source is unmasked in every case.
void handleCtrl2RxEvent(void) {
    if (zarlinkCtrlRetrieveCtrl2(ctrl2Data16) == 0) zarlinkRmonUpdateStats(ctrl2Data16);
    zarlinkEventUnmaskIrq(ZL_INT_CTRL2_RX);
}

}  // namespace

int zarlinkCtrl2Init(void) {
    eventqRegisterHandler(EVT_CTRL2_RX, handleCtrl2RxEvent);
    return 0;
}

// The 20 reads and the closing command are one stretch with IRQ off.
int zarlinkCtrlRetrieveCtrl2(unsigned short* pCtrl2Buffer) {
    const unsigned int cpsr = disableIRQ();
    for (int i = 0; i < ZL_CTRL_FRAME_WORDS; ++i) pCtrl2Buffer[i] = zarlinkCtrlBuffer2Read();
    zarlinkCommandWrite(kCmdCtrl2Done);
    restoreIRQ(cpsr);
    return 0;
}
