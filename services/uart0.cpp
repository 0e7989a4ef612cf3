#include "services/uart0.h"

#include <cstdint>

#include "board/armirq.h"
#include "board/armvic.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "services/config.h"
#include "services/eventq.h"

// Receive: the interrupt routine empties the UART's FIFO into a ring and
// posts EVT_CLI_CHAR. When the ring is full it stops taking the receive
// interrupt and leaves the rest in the FIFO, so the line backs up instead of
// losing characters; uart0RxOne takes it again once there is room.
//
// Transmit: into a ring that the routine feeds to the 16-byte FIFO, 16 at
// a time, on the transmit-holding-empty interrupt. The UART cannot say how
// full its FIFO is, only that it is empty, so without the ring a caller
// would be refused whenever the FIFO had held a reply a moment before: a
// typed-ahead character's echo would be lost.
namespace {

constexpr int kVicSlot = 1;
constexpr unsigned kRxRing = 64;  // powers of two
constexpr unsigned kTxRing = 64;
constexpr unsigned kTxFifo = 16;
constexpr std::uint32_t kIerRda = 0x01;
constexpr std::uint32_t kIerThre = 0x02;
constexpr std::uint32_t kIirThre = 0x02;
constexpr std::uint32_t kDivisor =
    (config::kPclkHz + 8 * config::kConsoleBaud) / (16 * config::kConsoleBaud);

volatile std::uint8_t rxRing[kRxRing];
volatile unsigned rxHead;  // written by the routine
volatile unsigned rxTail;  // written by the task
volatile std::uint8_t txRing[kTxRing];
volatile unsigned txHead;  // written by the task
volatile unsigned txTail;  // written by the routine (and the task with IRQ off)
volatile std::uint32_t ier;  // shadow of U0IER; changed with IRQ off or in the routine
volatile bool txRunning;     // the THRE interrupt will come and refill the FIFO

void setIer(std::uint32_t value) {
    ier = value;
    mmio::write32(lpc::U0IER, value);
}

// Moves up to a FIFO's worth from the ring; called with IRQ off.
void refillTxFifo() {
    unsigned n = 0;
    while (txTail != txHead && n < kTxFifo) {
        mmio::write32(lpc::U0THR, txRing[txTail % kTxRing]);
        txTail = txTail + 1;
        ++n;
    }
    txRunning = n != 0;
    setIer(txRunning ? (ier | kIerThre) : (ier & ~kIerThre));
}

VELMOR_IRQ_HANDLER void uart0Isr(void) {
    // Reading IIR also clears a pending THRE interrupt.
    bool thre = (mmio::read32(lpc::U0IIR) & 0x0F) == kIirThre;
    bool received = false;
    while (mmio::read32(lpc::U0LSR) & lpc::ULSR_RDR) {
        if (rxHead - rxTail >= kRxRing) {
            setIer(ier & ~kIerRda);
            break;
        }
        rxRing[rxHead % kRxRing] = static_cast<std::uint8_t>(mmio::read32(lpc::U0RBR));
        rxHead = rxHead + 1;
        received = true;
    }
    if (thre || (txRunning && (mmio::read32(lpc::U0LSR) & lpc::ULSR_THRE))) refillTxFifo();
    if (received) eventqPut(EVT_CLI_CHAR);
    mmio::write32(lpc::VICVectAddr, 0);
}

}  // namespace

int uart0Init(void) {
    mmio::write32(lpc::U0LCR, 0x83);  // 8N1, divisor latch open
    mmio::write32(lpc::U0DLL, kDivisor & 0xFF);
    mmio::write32(lpc::U0DLM, kDivisor >> 8);
    mmio::write32(lpc::U0LCR, 0x03);
    mmio::write32(lpc::U0FCR, 0x07);  // FIFOs on and cleared, interrupt at 1 character
    setIer(kIerRda);
    if (armvicIntConnect(kVicSlot, lpc::VIC_UART0, uart0Isr) != 0) return -1;
    return armvicIntEnable(lpc::VIC_UART0);
}

int uart0RxOne(char* pCh) {
    if (rxTail == rxHead) return -1;
    *pCh = static_cast<char>(rxRing[rxTail % kRxRing]);
    rxTail = rxTail + 1;
    if (!(ier & kIerRda)) {
        unsigned cpsr = disableIRQ();
        setIer(ier | kIerRda);
        restoreIRQ(cpsr);
    }
    return 0;
}

namespace {

// Feeds the FIFO from task context when it is empty: the start of a burst,
// and the way out when the ring is full while interrupts are off (start-up
// messages, a caller inside a guarded stretch).
void refillIfEmpty() {
    unsigned cpsr = disableIRQ();
    if (mmio::read32(lpc::U0LSR) & lpc::ULSR_THRE) refillTxFifo();
    restoreIRQ(cpsr);
}

}  // namespace

int uart0TxOne(char ch) {
    if (txHead - txTail >= kTxRing) {
        refillIfEmpty();
        if (txHead - txTail >= kTxRing) return -1;
    }
    txRing[txHead % kTxRing] = static_cast<std::uint8_t>(ch);
    txHead = txHead + 1;
    if (!txRunning) refillIfEmpty();
    return 0;
}
