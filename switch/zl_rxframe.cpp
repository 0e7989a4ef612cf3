#include "switch/zl_rxframe.h"

#include "services/eventq.h"
#include "switch/zl_event.h"
#include "switch/zl_frame.h"
#include "uip/uip.h"
#include "uip/uip_arp.h"

namespace {

constexpr unsigned kTypeOffset = 12;  // the Ethernet type, network order
constexpr unsigned kLinkHeaderLen = 14;

bool etherTypeIs(unsigned char high, unsigned char low) {
    return uip_buf[kTypeOffset] == high && uip_buf[kTypeOffset + 1] == low;
}

// The source is unmasked right after the read, whatever it gave, so that
// the next frame can raise its interrupt while this one is in the stack.
void handleFrameRxEvent(void) {
    uip_len = zarlinkEthFrameRead();
    zarlinkEventUnmaskIrq(ZL_INT_FRAME_RX);
    // A runt (one block) has no type of its own: bytes 12 and 13 would be
    // an earlier frame's.
    if (uip_len < kLinkHeaderLen) return;
    if (etherTypeIs(0x08, 0x00)) {
        uip_arp_ipin();
        uip_process(UIP_DATA);
        if (uip_len > 0) {
            uip_arp_out();
            zarlinkEthFrameWrite();
        }
    } else if (etherTypeIs(0x08, 0x06)) {
        uip_arp_arpin();
        if (uip_len > 0) zarlinkEthFrameWrite();
    }
}

}  // namespace

int zarlinkRxFrameInit(void) {
    eventqRegisterHandler(EVT_FRAME_RX, handleFrameRxEvent);
    return 0;
}
