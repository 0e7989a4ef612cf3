/*
 * Passes frames both ways between the switch and a controller that reads and writes one byte at a
 * time. Received frames are padded, given a header and queued; the controller reads the head frame
 * and drops it by command. Written bytes collect until a close command checks them and passes the
 * frame on. The transmit FIFO holds no bytes of its own: its fill is worked out from the time at
 * which it will be empty.
 */
#include "cpuport.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {
constexpr std::size_t kLengthMask = 0x3FFF;
constexpr std::size_t kFcsBytes = 4;
constexpr std::size_t kLinkHeader = 14;
}  // namespace

CpuPort::CpuPort(Clock& clock, std::function<void(bool)> setWaiting,
                 std::function<void(std::vector<std::uint8_t>)> toSwitch)
    : clock_(clock), setWaiting_(std::move(setWaiting)), toSwitch_(std::move(toSwitch)) {}

CpuPort::~CpuPort() {
    // These pending events capture this, so they must not outlive the object.
    for (auto id : handovers_) clock_.cancel(id);
    if (raise_) clock_.cancel(raise_);
}

// --- receive --------------------------------------------------------------

bool CpuPort::deliver(const std::vector<std::uint8_t>& frame, int ingressPort) {
    if (rx_.size() >= kRxQueueFrames) {
        ++counters_.rxQueueFull;
        return false;
    }
    std::size_t data = std::max(frame.size(), kRxMinData);
    // Rounds up to whole blocks of 8: a 70-byte frame gets 72 data bytes and an 80-byte queue
    // entry. With the odd-length fault the header says 69, while all 72 bytes are still there to
    // read.
    data = (data + 7) & ~std::size_t{7};
    if (rxBig_) data = std::max(data, kRxBigLength);
    // The cap is 16376, the largest multiple of 8 that fits the 14-bit length; the copy below cuts
    // a longer frame to it.
    data = std::min(data, kLengthMask & ~std::size_t{7});
    const std::size_t told = rxLengthOdd_ ? data - 3 : data;
    std::vector<std::uint8_t> bytes(kHeaderBytes + data, 0);
    bytes[0] = static_cast<std::uint8_t>(told & 0xFF);
    bytes[1] = static_cast<std::uint8_t>((told >> 8) & 0x3F);
    bytes[2] = static_cast<std::uint8_t>(ingressPort);
    bytes[4] = static_cast<std::uint8_t>(frame.size() & 0xFF);
    bytes[5] = static_cast<std::uint8_t>(frame.size() >> 8);
    std::copy_n(frame.begin(), std::min(frame.size(), data), bytes.begin() + kHeaderBytes);
    rx_.push_back(std::move(bytes));
    ++counters_.rxQueued;
    // The pending event looks at the queue when it runs, so it covers this frame too.
    if (raise_) return true;  // the bit is due to rise already
    const Time delay = rx_.size() == 1 ? clock_.jitter(kForwardJitter) : 0;
    if (delay == 0) {
        updateWaiting();
    } else {
        raise_ = clock_.scheduleIn(delay, [this] {
            raise_ = 0;
            updateWaiting();
        });
    }
    return true;
}

std::uint8_t CpuPort::readByte() {
    if (rx_.empty() || rxPos_ >= rx_.front().size()) return 0;
    return rx_.front()[rxPos_++];
}

void CpuPort::updateWaiting() { setWaiting_(!rx_.empty()); }

std::vector<std::vector<std::uint8_t>> CpuPort::queuedFrames() const { return {rx_.begin(), rx_.end()}; }

// --- transmit -------------------------------------------------------------

std::size_t CpuPort::txFifoFill() const {
    const Time now = clock_.now();
    if (fifoEmptyAt_ <= now || drainTime_ == 0) return 0;
    // Rounds up, since a byte still draining takes up room: with 3000 ns left at 2000 ns per byte
    // the fill is 2.
    return static_cast<std::size_t>((fifoEmptyAt_ - now + drainTime_ - 1) / drainTime_);
}

void CpuPort::writeByte(std::uint8_t b) {
    if (txNeverReady_ || txFifoFill() >= kTxFifoBytes || tx_.size() >= kHeaderBytes + kLengthMask) {
        ++counters_.txBytesLost;
        txSpoilt_ = true;
        return;
    }
    // A byte starts to drain when the one before it is done, or now if the FIFO is empty. Two
    // bytes written at time 0 with a drain time of 2000 ns move the empty time to 4000.
    fifoEmptyAt_ = std::max(fifoEmptyAt_, clock_.now()) + drainTime_;
    tx_.push_back(b);
}

void CpuPort::close() {
    std::vector<std::uint8_t> bytes;
    // The swap empties tx_ before any check, so a refused frame leaves no bytes behind for the
    // next one.
    bytes.swap(tx_);
    const bool spoilt = txSpoilt_;
    txSpoilt_ = false;
    if (spoilt) {
        ++counters_.txOverrun;
        return;
    }
    if (bytes.size() < kHeaderBytes) {
        ++counters_.txShort;
        return;
    }
    const std::size_t length = (bytes[0] | (bytes[1] << 8)) & kLengthMask;
    // A header length of 64 needs exactly 72 bytes in all and gives a 60-byte frame once the last
    // four are cut off.
    if (bytes.size() - kHeaderBytes != length || length < kLinkHeader + kFcsBytes) {
        ++counters_.txBadLength;
        return;
    }
    std::vector<std::uint8_t> frame(bytes.begin() + kHeaderBytes,
                                    bytes.begin() + static_cast<std::ptrdiff_t>(kHeaderBytes + length - kFcsBytes));
    if (frame.size() < kMinFrame) frame.resize(kMinFrame, 0);
    ++counters_.txFrames;
    if (fifoEmptyAt_ <= clock_.now()) {
        toSwitch_(std::move(frame));
        return;
    }
    // Handed over once its last byte has drained; frames keep their order
    // since each drains after the one before.
    handovers_.push_back(clock_.schedule(fifoEmptyAt_, [this, f = std::move(frame)]() mutable {
        // The front id belongs to this event: between resets the due times never decrease, and
        // equal ones run in the order scheduled.
        handovers_.pop_front();
        toSwitch_(std::move(f));
    }));
}

std::uint8_t CpuPort::status() const {
    std::uint8_t s = 0;
    // A fill of 32 still sets the bit; 33 clears it.
    if (!txNeverReady_ && kTxFifoBytes - txFifoFill() >= kTxReadyRoom) s |= kStatusTxReady;
    if (!rx_.empty()) {
        const auto& f = rx_.front();
        if (rxPos_ < f.size()) {
            s |= kStatusRxReady;
            // For 64 data bytes the entry is 72 long, so the bit is set from position 64 until the
            // last byte is read.
            if (rxPos_ >= kHeaderBytes && f.size() - rxPos_ <= 8) s |= kStatusRxLast;
        }
    }
    return s;
}

void CpuPort::command(std::uint8_t cmd) {
    // When one command carries both bits, the read ends before the transmit frame is closed.
    if ((cmd & kCommandRxDone) && !rx_.empty()) {
        ++counters_.rxEnded;
        if (rxPos_ < rx_.front().size()) ++counters_.rxEndedEarly;
        rx_.pop_front();
        rxPos_ = 0;
        updateWaiting();
    }
    if (cmd & kCommandTxClose) close();
}

// Drops queued frames, a half-written frame and closed frames still draining. Counters, fault
// settings and the drain time are kept.
void CpuPort::chipReset() {
    rx_.clear();
    rxPos_ = 0;
    tx_.clear();
    txSpoilt_ = false;
    fifoEmptyAt_ = clock_.now();
    for (auto id : handovers_) clock_.cancel(id);
    handovers_.clear();
    if (raise_) clock_.cancel(raise_);
    raise_ = 0;
    updateWaiting();
}

std::string CpuPort::describe() const {
    char line[200];
    std::string out;
    std::snprintf(line, sizeof line, "cpu port: %zu frame(s) waiting", rx_.size());
    out += line;
    if (!rx_.empty()) {
        std::snprintf(line, sizeof line, " (head: %zu of %zu bytes read)", rxPos_, rx_.front().size());
        out += line;
    }
    std::snprintf(line, sizeof line, ", transmit fifo %zu/%zu bytes\n", txFifoFill(), kTxFifoBytes);
    out += line;
    const Counters& c = counters_;
    std::snprintf(line, sizeof line,
                  "  received: %llu queued, %llu dropped (queue full), %llu read (%llu ended early)\n",
                  static_cast<unsigned long long>(c.rxQueued), static_cast<unsigned long long>(c.rxQueueFull),
                  static_cast<unsigned long long>(c.rxEnded), static_cast<unsigned long long>(c.rxEndedEarly));
    out += line;
    std::snprintf(line, sizeof line,
                  "  sent: %llu frames; refused: %llu short header, %llu bad length, %llu overrun "
                  "(%llu bytes lost)\n",
                  static_cast<unsigned long long>(c.txFrames), static_cast<unsigned long long>(c.txShort),
                  static_cast<unsigned long long>(c.txBadLength), static_cast<unsigned long long>(c.txOverrun),
                  static_cast<unsigned long long>(c.txBytesLost));
    out += line;
    std::snprintf(line, sizeof line, "  faults: tx %s, rxlen %s, rxbig %s\n", txNeverReady_ ? "never" : "ok",
                  rxLengthOdd_ ? "odd" : "ok", rxBig_ ? "on" : "off");
    out += line;
    return out;
}

}  // namespace sim
