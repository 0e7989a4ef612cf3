#include "services/uart0.h"

#include <cstdint>

#include "board/armirq.h"
#include "board/armvic.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "services/config.h"
#include "services/eventq.h"

// Receive: the interrupt routine empties the UART's FIFO into a ring and
// posts EVT_CLI_CHAR. When the ring is full it stops taking the interrupt
// and leaves the rest in the FIFO, so the line backs up instead of losing
// characters; uart0RxOne takes the interrupt again once there is room.
// Transmit: straight into the 16-byte FIFO, no interrupt.
namespace {

constexpr int kVicSlot = 1;
constexpr unsigned kRingSize = 64;  // a power of two
constexpr unsigned kTxFifo = 16;
constexpr std::uint32_t kIerRda = 0x01;
constexpr std::uint32_t kDivisor =
    (config::kPclkHz + 8 * config::kConsoleBaud) / (16 * config::kConsoleBaud);

volatile std::uint8_t ring[kRingSize];
volatile unsigned ringHead;  // written by the routine
volatile unsigned ringTail;  // written by the task
volatile bool rxStalled;
unsigned txFree;  // FIFO places known to be free

VELMOR_IRQ_HANDLER void uart0Isr(void) {
    while (mmio::read32(lpc::U0LSR) & lpc::ULSR_RDR) {
        if (ringHead - ringTail >= kRingSize) {
            mmio::write32(lpc::U0IER, 0);
            rxStalled = true;
            break;
        }
        ring[ringHead % kRingSize] = static_cast<std::uint8_t>(mmio::read32(lpc::U0RBR));
        ringHead = ringHead + 1;
    }
    eventqPut(EVT_CLI_CHAR);
    mmio::write32(lpc::VICVectAddr, 0);
}

}  // namespace

int uart0Init(void) {
    mmio::write32(lpc::U0LCR, 0x83);  // 8N1, divisor latch open
    mmio::write32(lpc::U0DLL, kDivisor & 0xFF);
    mmio::write32(lpc::U0DLM, kDivisor >> 8);
    mmio::write32(lpc::U0LCR, 0x03);
    mmio::write32(lpc::U0FCR, 0x07);  // FIFOs on and cleared, interrupt at 1 character
    mmio::write32(lpc::U0IER, kIerRda);
    if (armvicIntConnect(kVicSlot, lpc::VIC_UART0, uart0Isr) != 0) return -1;
    return armvicIntEnable(lpc::VIC_UART0);
}

int uart0RxOne(char* pCh) {
    if (ringTail == ringHead) return -1;
    *pCh = static_cast<char>(ring[ringTail % kRingSize]);
    ringTail = ringTail + 1;
    if (rxStalled) {
        unsigned cpsr = disableIRQ();
        rxStalled = false;
        mmio::write32(lpc::U0IER, kIerRda);
        restoreIRQ(cpsr);
    }
    return 0;
}

int uart0TxOne(char ch) {
    if (txFree == 0) {
        if (!(mmio::read32(lpc::U0LSR) & lpc::ULSR_THRE)) return -1;
        txFree = kTxFifo;
    }
    mmio::write32(lpc::U0THR, static_cast<std::uint8_t>(ch));
    --txFree;
    return 0;
}
