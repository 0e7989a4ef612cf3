#include "services/uart0.h"

#include <cstdint>

#include "board/armirq.h"
#include "board/armvic.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "services/config.h"
#include "services/entropy.h"
#include "services/eventq.h"

// Receive: the line has no flow control, so a character comes every 87 us
// at 115200 baud whatever the firmware is doing. The interrupt routine is
// never held off: it empties the UART's FIFO into a ring and posts
// EVT_CLI_CHAR. What the ring cannot hold is counted as lost, and where it
// went missing is marked in the ring (a NUL, which means nothing to the
// console), so the console knows which line is broken. The ring keeps one
// entry free for that mark. Characters that arrive damaged (parity,
// framing, a break) count as lost too.
//
// The routine lives in RAM: it keeps receiving while the boot ROM erases
// or programs the flash. Its transmit half and the event are flash code,
// left out meanwhile (the transmit interrupt is off then).
//
// Transmit: into a ring that the routine feeds to the 16-byte FIFO, 16 at
// a time, on the transmit-holding-empty interrupt. The UART cannot say how
// full its FIFO is, only that it is empty, so without the ring a caller
// would be refused whenever the FIFO had held a reply a moment before: a
// typed-ahead character's echo would be lost.
namespace {

constexpr int kVicSlot = 1;
constexpr unsigned kRxRing = 256;  // powers of two
constexpr unsigned kTxRing = 32;
constexpr unsigned kTxFifo = 16;
constexpr std::uint8_t kGapMark = 0;
constexpr std::uint32_t kIerRda = 0x01;
constexpr std::uint32_t kIerThre = 0x02;
constexpr std::uint32_t kIirThre = 0x02;
constexpr std::uint32_t kLsrDamaged = lpc::ULSR_PE | lpc::ULSR_FE | lpc::ULSR_BI;
constexpr std::uint32_t kDivisor =
    (config::kPclkHz + 8 * config::kConsoleBaud) / (16 * config::kConsoleBaud);

// The receive side, in one block: the routine reaches it from one address.
struct Rx {
    volatile unsigned head;  // written by the routine
    volatile unsigned tail;  // written by the task
    volatile unsigned lost;  // written by the routine
    // Error bits that a task read of LSR cleared: they belong to the
    // character the routine takes next.
    volatile std::uint32_t kept;
    bool gapOpen;  // the ring's newest entry is a gap mark (routine only)
    volatile bool flashBusy;
    volatile std::uint8_t ring[kRxRing];
};
Rx rx;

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
    unsigned tail = txTail;
    const unsigned end = tail + kTxFifo;
    while (tail != txHead && tail != end) {
        mmio::write32(lpc::U0THR, txRing[tail % kTxRing]);
        ++tail;
    }
    txRunning = tail != txTail;
    txTail = tail;
    setIer(txRunning ? (ier | kIerThre) : (ier & ~kIerThre));
}

// Empties the UART's FIFO into the ring; true when anything came. `lsr`
// is left with the last LSR read.
VELMOR_RAMFUNC [[gnu::always_inline]] inline bool receive(std::uint32_t& lsr) {
    Rx& r = rx;
    const unsigned start = r.head;
    unsigned head = start;
    std::uint32_t bits = r.kept;
    r.kept = 0;
    for (;;) {
        // LSR before each character: its error bits belong to the character
        // at the top of the FIFO, and reading clears them (OE too).
        lsr = mmio::read32(lpc::U0LSR);
        bits |= lsr;
        const bool ready = lsr & lpc::ULSR_RDR;
        std::uint8_t c = kGapMark;
        // After the last character: the FIFO overran meanwhile, so at least
        // one character is gone after those it held.
        bool lost = bits & lpc::ULSR_OE;
        if (ready) {
            c = static_cast<std::uint8_t>(mmio::read32(lpc::U0RBR));
            lost = (bits & kLsrDamaged) || head - r.tail >= kRxRing - 1;
        }
        if (lost) {
            r.lost = r.lost + 1;
            if (!r.gapOpen) r.ring[head++ % kRxRing] = kGapMark;
            r.gapOpen = true;
        } else if (c != kGapMark) {
            r.ring[head++ % kRxRing] = c;
            r.gapOpen = false;
        }
        if (!ready) break;
        bits &= lpc::ULSR_OE;
    }
    r.head = head;
    return head != start;
}

// The transmit half and the event: flash code, for when the flash can be
// read.
[[gnu::noinline]] void serve(bool thre, std::uint32_t lsr, bool received) {
    if (thre || (txRunning && (lsr & lpc::ULSR_THRE))) refillTxFifo();
    if (received) {
        entropyCapture(ENTROPY_UART);
        eventqPut(EVT_CLI_CHAR);
    }
}

VELMOR_RAMFUNC VELMOR_IRQ_HANDLER void uart0Isr(void) {
    // Reading IIR also clears a pending THRE interrupt.
    const bool thre = (mmio::read32(lpc::U0IIR) & 0x0F) == kIirThre;
    std::uint32_t lsr;
    const bool received = receive(lsr);
    if (!rx.flashBusy) serve(thre, lsr, received);
    mmio::write32(lpc::VICVectAddr, 0);
}
VELMOR_IRQ_HANDLER_END

// Feeds the FIFO from task context when it is empty: the start of a burst,
// and the way out when the ring is full while interrupts are off (start-up
// messages, a caller inside a guarded stretch). The receive error bits
// its LSR read clears go on to the routine.
void refillIfEmpty() {
    const unsigned cpsr = disableIRQ();
    const std::uint32_t lsr = mmio::read32(lpc::U0LSR);
    rx.kept = rx.kept | (lsr & (kLsrDamaged | lpc::ULSR_OE));
    if (lsr & lpc::ULSR_THRE) refillTxFifo();
    restoreIRQ(cpsr);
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
    const unsigned tail = rx.tail;
    if (tail == rx.head) return -1;
    const std::uint8_t c = rx.ring[tail % kRxRing];
    rx.tail = tail + 1;
    *pCh = static_cast<char>(c);
    return c == kGapMark ? kUart0Lost : 0;
}

int uart0RxReady(void) { return rx.tail != rx.head; }

unsigned uart0RxLost(void) { return rx.lost; }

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

void uart0FlashBusy(int busy) {
    rx.flashBusy = busy != 0;
    if (busy) {
        setIer(ier & ~kIerThre);
        return;
    }
    // The FIFO may have run dry meanwhile: the interrupt comes at once then.
    if (txRunning) setIer(ier | kIerThre);
    if (uart0RxReady()) eventqPut(EVT_CLI_CHAR);
}
