#include "switch/zl_ctrl.h"

#include <cstdint>

#include "board/armirq.h"
#include "console/clichar.h"
#include "services/cli.h"
#include "services/eventq.h"
#include "services/rmon.h"
#include "switch/zl_bus.h"
#include "switch/zl_event.h"

namespace {

constexpr unsigned char kCmdCtrl1Done = 0x02;
constexpr unsigned char kCmdCtrl2Done = 0x04;
constexpr unsigned char kFrameCode = 0x70;

// Overwritten by each retrieval (event or "ctl1get"); byte k is the k-th
// byte the chip delivered.
unsigned short ctrl1Data16[ZL_CTRL_FRAME_WORDS] = {};

int decodeIntFrame(unsigned char* pFrameData) {
    if (pFrameData == nullptr) return -1;
    if (pFrameData[0] != kFrameCode || pFrameData[1] != 0x00) return -1;

    const int intPort = pFrameData[6];
    const std::uint32_t rmonOverflowBits =
        std::uint32_t{pFrameData[8]} | (std::uint32_t{pFrameData[9]} << 8) |
        (std::uint32_t{pFrameData[10]} << 16) | (std::uint32_t{pFrameData[11]} << 24);
    if (rmonOverflowBits != 0) zarlinkRmonCounterOverflow(intPort, rmonOverflowBits);

    const unsigned char news = pFrameData[12];
    const int lsChange = (pFrameData[11] >> 6) & 1;
    const int modDetectChange = news & 0x01;
    const int lhbChange = (news >> 2) & 1;
    const int qosChange = (news >> 5) & 1;

    clicharReply("port[%02x] LnkStat[%d] MOD[%d] LHB[%d] Qos[%d]\r\n", intPort, lsChange,
                 modDetectChange, lhbChange, qosChange);
    return 0;
}

// One event, one frame. The source is unmasked again afterwards, as in the
// separate form: left masked, every later interrupt frame would go unserved.
void handleCtrl1RxEvent(void) {
    if (zarlinkCtrlRetrieveCtrl1(ctrl1Data16) == 0)
        (void)decodeIntFrame(reinterpret_cast<unsigned char*>(ctrl1Data16));
    zarlinkEventUnmaskIrq(ZL_INT_CTRL1_RX);
}

int ctl1showHandler(int, char**, int) { return 0; }

int ctl1getHandler(int, char**, int) {
    (void)zarlinkCtrlRetrieveCtrl1(ctrl1Data16);
    return 0;
}

}  // namespace

int zarlinkCtrl1Init(void) {
    eventqRegisterHandler(EVT_CTRL1_RX, handleCtrl1RxEvent);
    cliRegisterCommand("ctl1show", ctl1showHandler, "ctl1show - show CTRL1 buffer");
    cliRegisterCommand("ctl1get", ctl1getHandler, "ctl1get - read CTRL1 buffer");
    return 0;
}

// This form leaves statistics frames alone: no handler for EVT_CTRL2_RX.
int zarlinkCtrl2Init(void) { return 0; }

// The 20 reads and the closing command are one stretch with IRQ off.
int zarlinkCtrlRetrieveCtrl1(unsigned short* pCtrl1Buffer) {
    const unsigned int cpsr = disableIRQ();
    for (int i = 0; i < ZL_CTRL_FRAME_WORDS; ++i) pCtrl1Buffer[i] = zarlinkCtrlBuffer1Read();
    zarlinkCommandWrite(kCmdCtrl1Done);
    restoreIRQ(cpsr);
    return 0;
}

int zarlinkCtrlRetrieveCtrl2(unsigned short* pCtrl2Buffer) {
    const unsigned int cpsr = disableIRQ();
    for (int i = 0; i < ZL_CTRL_FRAME_WORDS; ++i) pCtrl2Buffer[i] = zarlinkCtrlBuffer2Read();
    zarlinkCommandWrite(kCmdCtrl2Done);
    restoreIRQ(cpsr);
    return 0;
}
