#include "uart.h"

#include <cstdio>

#include "board.h"
#include "vic.h"

namespace sim {

namespace {
constexpr unsigned kFifoDepth = 16;
}

Uart::Uart(const char* name, Clock& clock, Vic& vic, int vicSource, PclkFn pclk)
    : name_(name), clock_(clock), vic_(vic), source_(vicSource), pclk_(std::move(pclk)) {}

Time Uart::charTime() const {
    unsigned divisor = (dlm_ << 8) | dll_;
    if (divisor == 0) divisor = 1;
    unsigned bits = 1 + 5 + (lcr_ & 3u) + ((lcr_ & 8u) ? 1 : 0) + ((lcr_ & 4u) ? 2 : 1);
    std::uint64_t pclk = pclk_();
    return (std::uint64_t(bits) * 16 * divisor * 1000000000ull + pclk - 1) / pclk;
}

unsigned Uart::triggerLevel() const {
    static constexpr unsigned kLevels[4] = {1, 4, 8, 14};
    return (fcr_ & 1u) ? kLevels[(fcr_ >> 6) & 3u] : 1;
}

void Uart::type(const std::string& s) {
    for (unsigned char c : s) input_.push_back(c);
    scheduleDelivery();
}

// One character per character time, and only while the receive FIFO has
// room: the host side never overruns the firmware.
void Uart::scheduleDelivery() {
    if (deliveryScheduled_ || input_.empty()) return;
    unsigned depth = (fcr_ & 1u) ? kFifoDepth : 1;
    if (rx_.size() >= depth) return;
    deliveryScheduled_ = true;
    clock_.scheduleIn(charTime(), [this] { deliver(); });
}

void Uart::deliver() {
    deliveryScheduled_ = false;
    unsigned depth = (fcr_ & 1u) ? kFifoDepth : 1;
    if (!input_.empty() && rx_.size() < depth) {
        rx_.push_back(input_.front());
        input_.pop_front();
        restartTimeout();
    }
    updateIrq();
    scheduleDelivery();
}

// The character timeout: characters below the trigger level that nobody
// reads for four character times raise the interrupt all the same.
void Uart::restartTimeout() {
    timeout_ = false;
    if (timeoutEvent_) clock_.cancel(timeoutEvent_);
    timeoutEvent_ = 0;
    if (!rx_.empty() && rx_.size() < triggerLevel())
        timeoutEvent_ = clock_.scheduleIn(4 * charTime(), [this] {
            timeoutEvent_ = 0;
            if (!rx_.empty()) timeout_ = true;
            updateIrq();
        });
}

void Uart::txStart() {
    if (txBusy_ || tx_.empty()) return;
    txBusy_ = true;
    std::uint8_t c = tx_.front();
    tx_.pop_front();
    if (tx_.empty()) threIrq_ = true;  // the FIFO emptied into the shifter
    updateIrq();
    clock_.scheduleIn(charTime(), [this, c] {
        txBusy_ = false;
        out_.push_back(static_cast<char>(c));
        if (sink_) sink_(static_cast<char>(c));
        txStart();
    });
}

void Uart::updateIrq() {
    bool rda = (ier_ & 1u) && (rx_.size() >= triggerLevel() || timeout_);
    bool thre = (ier_ & 2u) && threIrq_;
    vic_.setSource(source_, rda || thre);
}

std::uint32_t Uart::read(std::uint32_t offset, unsigned) {
    bool dlab = lcr_ & 0x80u;
    switch (offset) {
        case 0x00: {
            if (dlab) return dll_;
            std::uint8_t c = 0;
            if (!rx_.empty()) {
                c = rx_.front();
                rx_.pop_front();
            }
            restartTimeout();
            updateIrq();
            scheduleDelivery();
            return c;
        }
        case 0x04: return dlab ? dlm_ : ier_;
        case 0x08: {
            std::uint32_t fifo = (fcr_ & 1u) ? 0xC0 : 0;
            std::uint32_t id = 0x01;
            if ((ier_ & 1u) && rx_.size() >= triggerLevel())
                id = 0x04;
            else if ((ier_ & 1u) && timeout_)
                id = 0x0C;
            else if ((ier_ & 2u) && threIrq_) {
                id = 0x02;
                threIrq_ = false;  // reading IIR clears the THRE interrupt
                updateIrq();
            }
            return fifo | id;
        }
        case 0x0C: return lcr_;
        case 0x14: {
            std::uint32_t lsr = 0;
            if (!rx_.empty()) lsr |= 0x01;
            if (overrun_) lsr |= 0x02;
            overrun_ = false;
            if (tx_.empty()) lsr |= 0x20;
            if (tx_.empty() && !txBusy_) lsr |= 0x40;
            return lsr;
        }
        case 0x1C: return scr_;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "%s has no readable register at offset 0x%02X", name_, offset);
    Board::current().fault(msg);
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    bool dlab = lcr_ & 0x80u;
    switch (offset) {
        case 0x00:
            if (dlab) {
                dll_ = value & 0xFF;
                return;
            }
            if (tx_.size() >= kFifoDepth) {
                ++txOverruns_;  // lost, as on the chip
                return;
            }
            tx_.push_back(static_cast<std::uint8_t>(value));
            threIrq_ = false;
            txStart();
            updateIrq();
            return;
        case 0x04:
            if (dlab)
                dlm_ = value & 0xFF;
            else {
                ier_ = value & 0x07;
                if ((ier_ & 2u) && tx_.empty()) threIrq_ = true;
                updateIrq();
            }
            return;
        case 0x08:
            fcr_ = value & 0xC1;
            if (value & 2u) rx_.clear();
            if (value & 4u) tx_.clear();
            updateIrq();
            scheduleDelivery();
            return;
        case 0x0C: lcr_ = value & 0xFF; return;
        case 0x1C: scr_ = value & 0xFF; return;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "%s has no writable register at offset 0x%02X", name_, offset);
    Board::current().fault(msg);
}

}  // namespace sim
