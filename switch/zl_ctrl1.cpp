#include "switch/zl_ctrl1.h"

#include <cstdint>

#include "board/armirq.h"
#include "console/clichar.h"
#include "services/eventq.h"
#include "services/rmon.h"
#include "switch/zl_bus.h"
#include "switch/zl_event.h"
#include "switch/zl_lhb.h"

namespace {

constexpr unsigned char kCmdCtrl1Done = 0x02;
constexpr unsigned char kFrameCode = 0x70;
constexpr int kLastHeartbeatPort = 7;

// Overwritten by each retrieval. Memory is little-endian, so byte k of the
// buffer is the k-th byte the chip delivered.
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
    const int modDetectChange = news & 0x01;  // no action
    const int lhbChange = (news >> 2) & 1;
    const int lhbDetect = (news >> 3) & 1;
    const int lhbTmout = (news >> 4) & 1;
    const int qosChange = (news >> 5) & 1;  // no action
    (void)modDetectChange;
    (void)qosChange;
    // Byte 6 can hold any value; heartbeats are news of Ethernet ports 0-7
    // only, and the ECR4 of a larger "port" is another register (0xC0's
    // is trunk 1's member register).
    if (intPort <= kLastHeartbeatPort) {
        if (lhbDetect) zarlinkLhbRxDetect(intPort);
        if (lhbTmout) zarlinkLhbRxTimeout(intPort);
    }

    clicharReply("IRQ CTRL1: port[%02x] LnkStat[%d] LHB:change[%d] detect[%d] tmout[%d]\r\n",
                 intPort, lsChange, lhbChange, lhbDetect, lhbTmout);
    return 0;
}

// One event, one frame; the source is unmasked whatever the frame held.
void handleCtrl1RxEvent(void) {
    if (zarlinkCtrlRetrieveCtrl1(ctrl1Data16) == 0)
        (void)decodeIntFrame(reinterpret_cast<unsigned char*>(ctrl1Data16));
    zarlinkEventUnmaskIrq(ZL_INT_CTRL1_RX);
}

}  // namespace

int zarlinkCtrl1Init(void) {
    eventqRegisterHandler(EVT_CTRL1_RX, handleCtrl1RxEvent);
    return 0;
}

// The 20 reads and the closing command are one stretch with IRQ off: the
// switch interrupt routine's bus use must not land inside the read-out.
int zarlinkCtrlRetrieveCtrl1(unsigned short* pCtrl1Buffer) {
    const unsigned int cpsr = disableIRQ();
    for (int i = 0; i < ZL_CTRL_FRAME_WORDS; ++i) pCtrl1Buffer[i] = zarlinkCtrlBuffer1Read();
    zarlinkCommandWrite(kCmdCtrl1Done);
    restoreIRQ(cpsr);
    return 0;
}
