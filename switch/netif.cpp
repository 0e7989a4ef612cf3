/*
 * Drives uIP's periodic work from a hardware timer. The interrupt routine posts an event and
 * leaves the stack alone; the handler registered for that event polls the connections in the main
 * loop, so this interrupt does not touch shared state such as uip_len. Initialisation registers
 * the handler before it starts the timer.
 */
#include "switch/netif.h"

#include <cstdint>

#include "board/armvic.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "services/cli.h"
#include "services/config.h"
#include "services/entropy.h"
#include "services/eventq.h"
#include "switch/zl_frame.h"
#include "uip/telnetd.h"
#include "uip/uip.h"
#include "uip/uip_arp.h"

namespace {

constexpr std::uint32_t kTimer = lpc::T1_BASE;
constexpr int kVicSlot = 10;  // after the UART (1) and the switch (8): a tick can wait
constexpr std::uint32_t kTickHz = 2;  // the periodic timer, 0.5 s
constexpr std::uint32_t kMatchTicks = config::kPclkHz / kTickHz;
constexpr std::uint32_t kMr0Interrupt = 0x01, kMr0Reset = 0x02;  // MCR
constexpr std::uint32_t kTcrEnable = 0x01, kTcrReset = 0x02;
constexpr std::uint32_t kIrMr0 = 0x01;
constexpr unsigned kArpTicks = 20;  // 10 s

unsigned arpTicks = 0;

// Clears the timer's own flag before the VIC write that ends the interrupt; the other way round,
// the request still raised could bring the routine straight back.
VELMOR_IRQ_HANDLER void netTimerIsr(void) {
    mmio::write32(kTimer + lpc::TIR, kIrMr0);
    eventqPut(EVT_NET_TIMER);
    mmio::write32(lpc::VICVectAddr, 0);
}
VELMOR_IRQ_HANDLER_END

void sendLeftFrame() {
    if (uip_len == 0) return;
    uip_arp_out();
    zarlinkEthFrameWrite();
}

void handleNetTimerEvent(void) {
    for (int conn = 0; conn < UIP_CONNS; ++conn) {
        uip_periodic(conn);
        sendLeftFrame();
    }
    if (++arpTicks == kArpTicks) {
        arpTicks = 0;
        uip_arp_timer();
    }
}

}  // namespace

int netifInit(void) {
    entropyInit();
    uip_init();
    uip_arp_init();
    telnetdInit();
    eventqRegisterHandler(EVT_NET_TIMER, handleNetTimerEvent);
    cliRegisterCommand("frames", framesHandler, "frames - CPU port frames moved and dropped");

    mmio::write32(kTimer + lpc::TTCR, kTcrReset);
    mmio::write32(kTimer + lpc::TPR, 0);
    // The counter runs from 0 to this value and resets on the match, so a period is exactly
    // kMatchTicks clocks.
    mmio::write32(kTimer + lpc::TMR0, kMatchTicks - 1);
    mmio::write32(kTimer + lpc::TMCR, kMr0Interrupt | kMr0Reset);
    mmio::write32(kTimer + lpc::TIR, kIrMr0);
    int retVal = armvicIntConnect(kVicSlot, lpc::VIC_TIMER1, netTimerIsr);
    if (retVal == 0) retVal = armvicIntEnable(lpc::VIC_TIMER1);
    mmio::write32(kTimer + lpc::TTCR, kTcrEnable);
    return retVal;
}

int netifAnnounce(void) {
    for (const u8_t b : uip_ethaddr.addr) entropyAdd(b);
    uip_arp_gratuitous();
    if (uip_len != 0) zarlinkEthFrameWrite();
    // Marks the shared buffer empty, so that later code does not take the ARP frame for one still
    // to send.
    uip_len = 0;
    return 0;
}
