#include "uart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "gpio.h"
#include "vic.h"

namespace sim {

namespace {
constexpr unsigned kFifoDepth = 16;
constexpr std::uint8_t kOe = 0x02, kPe = 0x04, kFe = 0x08, kBi = 0x10;
constexpr std::uint32_t kLcrBreak = 0x40, kLcrDlab = 0x80;
// Noise hits this data bit (and the stop bit) of a character.
constexpr std::uint8_t kNoiseBit = 0x08;
// The end of a break still held.
constexpr Time kForever = ~Time{0};
}  // namespace

// A receiver checks the first stop bit only: one, one and a half or two
// of them are all heard.
bool LineSettings::compatible(const LineSettings& o) const {
    if (dataBits != o.dataBits || parity != o.parity) return false;
    const double ratio = static_cast<double>(baud) / o.baud;
    return ratio > 0.97 && ratio < 1.03;
}

std::string LineSettings::describe() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u %u%c%s", static_cast<unsigned>(baud), dataBits, parity,
                  stopHalfBits == 2 ? "1" : stopHalfBits == 3 ? "1.5" : "2");
    return buf;
}

Uart::Uart(const char* name, Clock& clock, Vic& vic, int vicSource, PclkFn pclk, Gpio& gpio,
           int txPin, int rxPin, unsigned pinFunction)
    : name_(name), clock_(clock), vic_(vic), source_(vicSource), pclk_(std::move(pclk)),
      gpio_(gpio), txPin_(txPin), rxPin_(rxPin), pinFunction_(pinFunction) {}

LineSettings Uart::settings() const {
    LineSettings s;
    unsigned divisor = (dlm_ << 8) | dll_;
    if (divisor == 0) divisor = 1;  // the baud generator treats 0 as 1
    s.baud = static_cast<std::uint32_t>((pclk_() + 8ull * divisor) / (16ull * divisor));
    s.dataBits = 5 + (lcr_ & 3u);
    static constexpr char kParity[4] = {'O', 'E', 'M', 'S'};
    s.parity = (lcr_ & 8u) ? kParity[(lcr_ >> 4) & 3u] : 'N';
    s.stopHalfBits = !(lcr_ & 4u) ? 2 : s.dataBits == 5 ? 3 : 4;
    return s;
}

// One character: its half bits of 16 peripheral clocks times the divisor.
Time Uart::charTime() const {
    unsigned divisor = (dlm_ << 8) | dll_;
    if (divisor == 0) divisor = 1;
    const std::uint64_t halfBits = settings().frameHalfBits();
    const std::uint64_t pclk = pclk_();
    return (halfBits * 8 * divisor * 1000000000ull + pclk - 1) / pclk;
}

Time Uart::peerCharTime() const {
    if (!peer_) return charTime();
    return (std::uint64_t(peer_->frameHalfBits()) * 1000000000ull + 2ull * peer_->baud - 1) /
           (2ull * peer_->baud);
}

unsigned Uart::rxDepth() const { return (fcr_ & 1u) ? kFifoDepth : 1; }

unsigned Uart::triggerLevel() const {
    static constexpr unsigned kLevels[4] = {1, 4, 8, 14};
    return (fcr_ & 1u) ? kLevels[(fcr_ >> 6) & 3u] : 1;
}

bool Uart::rxConnected() const { return gpio_.function(0, rxPin_) == pinFunction_; }
bool Uart::txConnected() const { return gpio_.function(0, txPin_) == pinFunction_; }

// --- the far end ----------------------------------------------------------

void Uart::type(const std::string& s) {
    // After a pause the sender's first start bit falls anywhere in a
    // character time of ours.
    if (wireIdle()) phase_ = clock_.jitter(charTime());
    for (unsigned char c : s) wire_.push_back({c, false, 0});
    startWire();
}

void Uart::sendBreak(Time duration) {
    wire_.push_back({0, true, duration});
    startWire();
}

// The sender keeps the line busy, one character after another, at its own
// rate: nothing the firmware does slows it down.
void Uart::startWire() {
    if (wireBusy_ || wire_.empty()) return;
    wireBusy_ = true;
    const WireItem item = wire_.front();
    wire_.pop_front();
    const Time phase = phase_;
    phase_ = 0;
    if (item.isBreak) {
        // Detected after one character time of the receiver in the spacing
        // state; the line is free again once the break ends.
        const Time detect = charTime();
        clock_.scheduleIn(detect, [this] { arrive(0, kBi | kFe); });
        clock_.scheduleIn(std::max(item.length, detect), [this] {
            wireBusy_ = false;
            startWire();
        });
        return;
    }
    clock_.scheduleIn(peerCharTime() + phase, [this, c = item.c] {
        wireBusy_ = false;
        std::uint8_t value = c, errors = 0;
        const LineSettings mine = settings();
        if (noise_ > 0) {
            --noise_;
            value ^= kNoiseBit;
            errors |= kFe;
            if (mine.parity != 'N') errors |= kPe;
        }
        if (peer_ && !peer_->compatible(mine)) errors |= kFe;
        arrive(static_cast<std::uint8_t>(value & ((1u << mine.dataBits) - 1)), errors);
        startWire();
    });
}

// A character has been assembled (its stop bit sampled).
void Uart::arrive(std::uint8_t c, std::uint8_t errors) {
    if (!rxConnected()) {
        ++counts_.unheard;
        return;
    }
    if (rx_.size() >= rxDepth()) {
        // The shift register's character is lost; the FIFO keeps its own.
        ++counts_.overruns;
        lsrErrors_ |= kOe;
        updateIrq();
        return;
    }
    ++counts_.received;
    if (errors) {
        ++counts_.errors;
        rxfe_ = true;
    }
    rx_.push_back({c, errors});
    if (rx_.size() == 1) topChanged();
    restartTimeout();
    updateIrq();
}

// The character at the top of the FIFO shows its errors in LSR.
void Uart::topChanged() {
    if (!rx_.empty()) lsrErrors_ |= rx_.front().errors;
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

// --- the transmitter ------------------------------------------------------

void Uart::txStart() {
    if (txBusy_ || tx_.empty()) return;
    txBusy_ = true;
    std::uint8_t c = tx_.front();
    tx_.pop_front();
    if (tx_.empty()) threIrq_ = true;  // the FIFO emptied into the shifter
    updateIrq();
    // Recorded whoever listens: the far end may take settings of its own
    // while the character is on its way.
    if (txConnected() && !(lcr_ & kLcrBreak)) recordFrame(c);
    clock_.scheduleIn(charTime(), [this, c] {
        txBusy_ = false;
        // With TxD0 not selected, or the line held in break, the character
        // leaves the shift register but never reaches the wire.
        if (!txConnected() || (lcr_ & kLcrBreak)) {
            ++counts_.txUnwired;
        } else if (!peer_) {
            while (!txLine_.empty() && txLine_.front().end <= clock_.now()) txLine_.pop_front();
            transmitted(c);
        }
        txStart();
    });
}

void Uart::transmitted(std::uint8_t c) {
    out_.push_back(static_cast<char>(c));
    if (sink_) sink_(static_cast<char>(c));
}

// --- the far end's receiver, with settings of its own ------------------------

// A far end that takes settings of its own hears from the character on
// its way on.
void Uart::setPeer(std::optional<LineSettings> peer) {
    hearUpTo(clock_.now());
    peer_ = peer;
    hunt_ = std::max(hunt_, txLine_.empty() ? clock_.now() : txLine_.front().start);
    awaitMark_ = false;
}

// The character the shifter starts now: a start bit, the data bits LSB
// first, the parity bit, then stop bits (marking) to the frame's end.
void Uart::recordFrame(std::uint8_t c) {
    const LineSettings s = settings();
    const Time now = clock_.now();
    std::uint32_t levels = static_cast<std::uint32_t>(c & ((1u << s.dataBits) - 1)) << 1;
    unsigned bits = 1 + s.dataBits;
    if (s.parity != 'N') {
        unsigned ones = static_cast<unsigned>(__builtin_popcount(levels));
        const bool bit = s.parity == 'M' ? true : s.parity == 'S' ? false : s.parity == 'E' ? ones & 1 : !(ones & 1);
        levels |= static_cast<std::uint32_t>(bit) << bits;
        ++bits;
    }
    const double bitNs = 2.0 * static_cast<double>(charTime()) / s.frameHalfBits();
    txLine_.push_back({now, now + charTime(), bitNs, bits, levels, false});
}

int Uart::lineLevel(Time t) const {
    int level = 1;
    for (const TxSpan& f : txLine_) {
        if (f.start > t) break;
        if (t >= f.end) continue;
        if (f.isBreak) return 0;
        const auto bit = static_cast<unsigned>(static_cast<double>(t - f.start) / f.bitNs);
        if (bit < f.bits) level = (f.levels >> bit) & 1;
    }
    return level;
}

// The first moment from `from` on at which the line is at `level`, if it
// is known (the line is marking after the last span, for now).
std::optional<Time> Uart::nextLevel(int level, Time from) const {
    if (lineLevel(from) == level) return from;
    std::optional<Time> best;
    auto consider = [&](Time t) {
        if (t > from && lineLevel(t) == level && (!best || t < *best)) best = t;
    };
    for (const TxSpan& f : txLine_) {
        if (best && f.start > *best) break;
        if (f.end <= from) continue;
        consider(f.start);
        consider(f.end);
        if (f.isBreak) continue;
        for (unsigned i = 1; i <= f.bits; ++i)
            consider(f.start + static_cast<Time>(std::ceil(i * f.bitNs)));
    }
    return best;
}

// The far end's receiver, as a 16550 samples: it waits for the line to
// fall, checks the start bit at its middle, samples each further bit at
// its middle at its own rate and takes the stop bit's sample as the end of
// the character; a low stop bit is a framing error, a character low
// throughout a break (after which it waits for the line to rise again).
void Uart::hearUpTo(Time now) {
    if (!peer_) return;
    const LineSettings& p = *peer_;
    const double bit = 1e9 / p.baud;
    const unsigned frame = 1 + p.dataBits + (p.parity != 'N');
    for (;;) {
        if (awaitMark_) {
            const auto high = nextLevel(1, hunt_);
            if (!high || *high > now) break;
            hunt_ = *high;
            awaitMark_ = false;
        }
        const auto start = nextLevel(0, hunt_);
        if (!start || *start > now) break;
        auto sample = [&](double bits) { return lineLevel(*start + static_cast<Time>(bits * bit)); };
        const Time stopAt = *start + static_cast<Time>((frame + 0.5) * bit);
        if (stopAt > now) break;
        if (sample(0.5) != 0) {  // a glitch, not a start bit
            hunt_ = *start + static_cast<Time>(0.5 * bit);
            continue;
        }
        unsigned value = 0, ones = 0;
        for (unsigned i = 0; i < p.dataBits; ++i)
            if (sample(1.5 + i)) {
                value |= 1u << i;
                ++ones;
            }
        bool parityOk = true;
        if (p.parity != 'N') {
            const int got = sample(0.5 + frame - 1);
            const int want = p.parity == 'M' ? 1 : p.parity == 'S' ? 0 : p.parity == 'E' ? ones & 1 : !(ones & 1);
            parityOk = got == want;
        }
        const bool stopOk = lineLevel(stopAt) == 1;
        ++farEnd_.heard;
        if (!stopOk) ++farEnd_.framing;
        if (!parityOk) ++farEnd_.parity;
        hunt_ = stopAt;
        if (!stopOk && ones == 0 && (p.parity == 'N' || sample(0.5 + frame - 1) == 0)) {
            ++farEnd_.breaks;
            awaitMark_ = true;
        }
        transmitted(static_cast<std::uint8_t>(value));
    }
    while (!txLine_.empty() && txLine_.front().end <= hunt_) txLine_.pop_front();
}

void Uart::updateIrq() {
    const bool rls = (ier_ & 4u) && lsrErrors_;
    const bool rda = (ier_ & 1u) && (rx_.size() >= triggerLevel() || timeout_);
    const bool thre = (ier_ & 2u) && threIrq_;
    vic_.setSource(source_, rls || rda || thre);
}

// --- registers ------------------------------------------------------------

void Uart::noRegister(const char* what, std::uint32_t offset) {
    char msg[80];
    std::snprintf(msg, sizeof msg, "%s has no %s register at offset 0x%02X", name_, what, offset);
    Board::current().fault(msg);
}

void Uart::unmodelledBits(const char* reg, std::uint32_t bits) {
    if (!bits) return;
    char msg[96];
    std::snprintf(msg, sizeof msg, "%s: %s bits 0x%X set, which the model does not have", name_,
                  reg, bits);
    Board::current().unmodelled(msg);
}

std::uint32_t Uart::read(std::uint32_t offset, unsigned) {
    const bool dlab = lcr_ & kLcrDlab;
    switch (offset) {
        case 0x00: {
            if (dlab) return dll_;
            std::uint8_t c = 0;
            if (!rx_.empty()) {
                c = rx_.front().value;
                rx_.pop_front();
                topChanged();
            }
            restartTimeout();
            updateIrq();
            return c;
        }
        case 0x04: return dlab ? dlm_ : ier_;
        case 0x08: {
            std::uint32_t fifo = (fcr_ & 1u) ? 0xC0 : 0;
            std::uint32_t id = 0x01;
            if ((ier_ & 4u) && lsrErrors_)
                id = 0x06;
            else if ((ier_ & 1u) && rx_.size() >= triggerLevel())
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
            std::uint32_t lsr = lsrErrors_;
            if (!rx_.empty()) lsr |= 0x01;
            if (tx_.empty()) lsr |= 0x20;
            if (tx_.empty() && !txBusy_) lsr |= 0x40;
            if (rxfe_) lsr |= 0x80;
            // Reading clears OE, PE, FE and BI; RXFE stays while another
            // character with an error waits behind the top one.
            lsrErrors_ = 0;
            rxfe_ = false;
            for (std::size_t i = 1; i < rx_.size(); ++i)
                if (rx_[i].errors) rxfe_ = true;
            updateIrq();
            return lsr;
        }
        case 0x1C: return scr_;
    }
    noRegister("readable", offset);
}

void Uart::lcrWritten(std::uint32_t before) {
    if ((before ^ lcr_) & kLcrBreak && txConnected()) {
        if (txBreakFn_) txBreakFn_(lcr_ & kLcrBreak);
        const Time now = clock_.now();
        if (peer_ && (lcr_ & kLcrBreak)) txLine_.push_back({now, kForever, 0, 0, 0, true});
        for (TxSpan& f : txLine_)
            if (f.isBreak && f.end == kForever && !(lcr_ & kLcrBreak)) f.end = now;
    }
    if ((before ^ lcr_) & 0x3Fu && settingsFn_) settingsFn_(settings());
}

void Uart::divisorWritten(std::uint32_t before) {
    if (before != ((dlm_ << 8) | dll_) && settingsFn_) settingsFn_(settings());
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    const bool dlab = lcr_ & kLcrDlab;
    const std::uint32_t divisor = (dlm_ << 8) | dll_;
    switch (offset) {
        case 0x00:
            if (dlab) {
                dll_ = value & 0xFF;
                divisorWritten(divisor);
                return;
            }
            if (tx_.size() >= kFifoDepth) {
                ++counts_.txLost;  // lost, as on the chip
                return;
            }
            tx_.push_back(static_cast<std::uint8_t>(value));
            threIrq_ = false;
            txStart();
            updateIrq();
            return;
        case 0x04:
            if (dlab) {
                dlm_ = value & 0xFF;
                divisorWritten(divisor);
            } else {
                unmodelledBits("IER", value & ~0x07u);
                ier_ = value & 0x07;
                if ((ier_ & 2u) && tx_.empty()) threIrq_ = true;
                updateIrq();
            }
            return;
        case 0x08:
            unmodelledBits("FCR", value & 0x38u);
            fcr_ = value & 0xC1;
            if (value & 2u) {
                rx_.clear();
                rxfe_ = false;
            }
            if (value & 4u) tx_.clear();
            restartTimeout();
            updateIrq();
            return;
        case 0x0C: {
            const std::uint32_t before = lcr_;
            lcr_ = value & 0xFF;
            lcrWritten(before);
            return;
        }
        case 0x1C: scr_ = value & 0xFF; return;
    }
    noRegister("writable", offset);
}

std::string Uart::describe() const {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "%s: %s, RxD0 %s, TxD0 %s; far end %s\n"
                  "  received %lu, lost to a full FIFO %lu, with errors %lu, unheard %lu; "
                  "waiting on the wire %zu\n",
                  name_, settings().describe().c_str(), rxConnected() ? "connected" : "not selected",
                  txConnected() ? "connected" : "not selected",
                  peer_ ? peer_->describe().c_str() : "matching", counts_.received, counts_.overruns,
                  counts_.errors, counts_.unheard, wireQueued());
    std::string out = buf;
    if (peer_) {
        std::snprintf(buf, sizeof buf, "  the far end heard %lu, with framing errors %lu, parity errors %lu, breaks %lu\n",
                      farEnd_.heard, farEnd_.framing, farEnd_.parity, farEnd_.breaks);
        out += buf;
    }
    return out;
}

}  // namespace sim
