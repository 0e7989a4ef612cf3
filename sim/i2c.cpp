#include "i2c.h"

#include <algorithm>
#include <cstdio>

#include "board.h"
#include "gpio.h"
#include "vic.h"

namespace sim {

std::string toString(const I2cEvent& e) {
    static constexpr const char* kNames[] = {"start", "repeated start", "address", "write",
                                             "read",  "stop",           "abandon", "arbitration lost"};
    char buf[80];
    if (e.kind == I2cEvent::ArbitrationLost)
        std::snprintf(buf, sizeof buf, "%.3f us %s in %02X", e.time / 1000.0, kNames[e.kind], e.byte);
    else if (e.kind == I2cEvent::Address || e.kind == I2cEvent::Write || e.kind == I2cEvent::Read)
        std::snprintf(buf, sizeof buf, "%.3f us %s %02X %s", e.time / 1000.0, kNames[e.kind],
                      e.byte, e.ack ? "ack" : "nak");
    else
        std::snprintf(buf, sizeof buf, "%.3f us %s", e.time / 1000.0, kNames[e.kind]);
    return buf;
}

// ------------------------------------------------------------------ bus

void I2cBus::attach(std::uint8_t address, I2cDevice& device) {
    devices_.push_back({static_cast<std::uint8_t>(address & 0xFE), &device});
}

void I2cBus::detach(I2cDevice& device) {
    std::erase_if(devices_, [&](const Slot& s) { return s.device == &device; });
}

I2cDevice* I2cBus::find(std::uint8_t address) const {
    address &= 0xFE;
    for (const auto& s : devices_)
        if (s.address == address && !s.device->absent()) return s.device;
    for (const auto& s : devices_)
        if (!s.device->absent())
            if (I2cDevice* d = s.device->downstream(address)) return d;
    return nullptr;
}

// ------------------------------------------------------------------ unit

namespace {
constexpr unsigned kBitsPerByte = 9;  // eight data bits and the acknowledge
constexpr std::uint8_t kIdle = 0xF8;
}  // namespace

I2c::I2c(Clock& clock, Vic& vic, Gpio& gpio, int vicSource, PclkFn pclk)
    : clock_(clock), vic_(vic), gpio_(gpio), source_(vicSource), pclk_(std::move(pclk)) {}

Time I2c::sclPeriod() const {
    // The unit's counters need at least 4 clocks for each half.
    const std::uint64_t cycles =
        std::max<std::uint32_t>(sclh_, 4) + std::max<std::uint32_t>(scll_, 4);
    const std::uint64_t pclk = pclk_();
    return (cycles * 1000000000ull + pclk - 1) / pclk;
}

bool I2c::pinsConnected() const {
    // SCL0 on P0.2 and SDA0 on P0.3, function 1 of each.
    return gpio_.function(0, 2) == 1 && gpio_.function(0, 3) == 1;
}

std::uint32_t I2c::conset() const {
    return (aa_ ? AA : 0) | (si_ ? SI : 0) | (sto_ ? STO : 0) | (sta_ ? STA : 0) | (en_ ? I2EN : 0);
}

void I2c::updateIrq() { vic_.setSource(source_, si_ && en_); }

// A step is on the wires for `after`; then SI rises with its status.
void I2c::finish(Time after, std::uint8_t status) {
    stepRunning_ = true;
    step_ = clock_.scheduleIn(after, [this, status] {
        step_ = 0;
        stepRunning_ = false;
        status_ = status;
        si_ = true;
        updateIrq();
    });
}

void I2c::tryStart() {
    if (!en_ || !sta_ || owned_ || stepRunning_ || si_) return;
    // A start needs a free bus: with SDA held low it waits, as the silicon
    // waits for a stop that never comes.
    if (bus_.sdaHeldLow()) {
        waitingStart_ = true;
        return;
    }
    // Another master's transfer: the start follows its stop.
    if (clock_.now() < busyUntil_) {
        if (!busyRetry_)
            busyRetry_ = clock_.scheduleIn(busyUntil_ - clock_.now(), [this] {
                busyRetry_ = 0;
                tryStart();
            });
        return;
    }
    waitingStart_ = false;
    stepRunning_ = true;
    step_ = clock_.scheduleIn(sclPeriod(), [this] {
        step_ = 0;
        stepRunning_ = false;
        owned_ = true;
        bus_.record({clock_.now(), I2cEvent::Start, 0, false});
        status_ = 0x08;
        si_ = true;
        updateIrq();
    });
}

void I2c::tryStop() {
    if (bus_.sdaHeldLow()) {
        waitingStop_ = true;  // SDA cannot rise: STO stays set
        return;
    }
    waitingStop_ = false;
    stepRunning_ = true;
    step_ = clock_.scheduleIn(sclPeriod(), [this] {
        step_ = 0;
        stepRunning_ = false;
        sto_ = false;
        owned_ = false;
        status_ = kIdle;
        bus_.record({clock_.now(), I2cEvent::Stop, 0, false});
        if (selected_) selected_->stop();
        selected_ = nullptr;
        tryStart();  // STA and STO together: a start follows the stop
    });
}

// The byte about to go out loses arbitration: the unit lets go of the bus
// (no longer master, nothing selected) and SI rises with 0x38 when the
// byte is over; the other master's stop ends it one period later.
bool I2c::lostArbitration(std::uint8_t byte, Time byteTime) {
    if (!bus_.takeArbitration()) return false;
    if (selected_) selected_->abandon();
    selected_ = nullptr;
    owned_ = false;
    finish(byteTime, 0x38);
    bus_.record({clock_.now() + byteTime, I2cEvent::ArbitrationLost, byte, false});
    busyUntil_ = clock_.now() + byteTime + sclPeriod();
    return true;
}

// SI was cleared: the next step runs from what the registers say now.
void I2c::proceed() {
    if (!en_) return;
    if (!owned_) {
        tryStart();
        return;
    }
    if (sto_) {
        tryStop();
        return;
    }
    const Time period = sclPeriod();
    if (sta_) {
        if (selected_) selected_->abandon();
        selected_ = nullptr;
        stepRunning_ = true;
        step_ = clock_.scheduleIn(period, [this] {
            step_ = 0;
            stepRunning_ = false;
            bus_.record({clock_.now(), I2cEvent::RepeatedStart, 0, false});
            status_ = 0x10;
            si_ = true;
            updateIrq();
        });
        return;
    }
    const Time byteTime = kBitsPerByte * period;
    const auto byte = static_cast<std::uint8_t>(dat_);
    switch (status_) {
        case 0x08:
        case 0x10: {
            if (lostArbitration(byte, byteTime)) return;
            reading_ = byte & 1u;
            I2cDevice* d = pinsConnected() ? bus_.find(byte) : nullptr;
            const bool ack = d && d->select(reading_);
            selected_ = ack ? d : nullptr;
            finish(byteTime, reading_ ? (ack ? 0x40 : 0x48) : (ack ? 0x18 : 0x20));
            bus_.record({clock_.now() + byteTime, I2cEvent::Address, byte, ack});
            return;
        }
        case 0x18:
        case 0x20:
        case 0x28:
        case 0x30: {
            if (lostArbitration(byte, byteTime)) return;
            // After a NAK nobody listens; the byte still goes out.
            const bool ack = selected_ && !selected_->nakData() && selected_->writeByte(byte);
            finish(byteTime, ack ? 0x28 : 0x30);
            bus_.record({clock_.now() + byteTime, I2cEvent::Write, byte, ack});
            return;
        }
        case 0x40:
        case 0x50: {
            const bool ack = aa_;
            const std::uint8_t in = selected_ ? selected_->readByte(ack) : 0xFF;
            finish(byteTime, ack ? 0x50 : 0x58);
            dat_ = in;  // the shift register fills during the byte; read only once SI is set
            bus_.record({clock_.now() + byteTime, I2cEvent::Read, in, ack});
            return;
        }
    }
    char msg[96];
    std::snprintf(msg, sizeof msg, "I2C0: SI cleared in state 0x%02X with neither STA nor STO set",
                  status_);
    Board::current().fault(msg);
}

// Clearing I2EN resets the unit and lets go of the bus mid-transfer.
void I2c::reset() {
    if (step_) clock_.cancel(step_);
    step_ = 0;
    if (busyRetry_) clock_.cancel(busyRetry_);
    busyRetry_ = 0;
    if (owned_) bus_.record({clock_.now(), I2cEvent::Abandon, 0, false});
    if (selected_) selected_->abandon();
    selected_ = nullptr;
    owned_ = stepRunning_ = waitingStart_ = waitingStop_ = false;
    sta_ = sto_ = si_ = false;
    status_ = kIdle;
    updateIrq();
}

std::uint32_t I2c::read(std::uint32_t offset, unsigned) {
    // A held SDA let go: what waited goes on.
    if (waitingStart_ && !bus_.sdaHeldLow()) tryStart();
    if (waitingStop_ && !bus_.sdaHeldLow()) tryStop();
    switch (offset) {
        case 0x00: return conset();
        case 0x04: return si_ ? status_ : kIdle;
        case 0x08: return dat_;
        case 0x0C: return adr_;
        case 0x10: return sclh_;
        case 0x14: return scll_;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "I2C0 has no readable register at offset 0x%02X", offset);
    Board::current().fault(msg);
}

void I2c::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    switch (offset) {
        case 0x00: {  // I2CONSET; SI is set by the hardware only
            const bool wasEnabled = en_;
            if (value & AA) aa_ = true;
            if (value & I2EN) en_ = true;
            if (value & STO) {
                // Outside a transfer STO only resets the unit's state.
                if (owned_) sto_ = true;
            }
            if (value & STA) sta_ = true;
            if (!wasEnabled && en_) updateIrq();
            if (!owned_) tryStart();
            return;
        }
        case 0x08: dat_ = value & 0xFF; return;
        case 0x0C: adr_ = value & 0xFF; return;
        case 0x10: sclh_ = value & 0xFFFF; return;
        case 0x14: scll_ = value & 0xFFFF; return;
        case 0x18: {  // I2CONCLR; STO cannot be cleared
            if (value & AA) aa_ = false;
            if (value & STA) sta_ = false;
            if (value & I2EN) {
                en_ = false;
                reset();
                return;
            }
            if ((value & SI) && si_) {
                si_ = false;
                updateIrq();
                proceed();
            }
            return;
        }
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "I2C0 has no writable register at offset 0x%02X", offset);
    Board::current().fault(msg);
}

// ------------------------------------------------------------------ register device

bool I2cRegisterDevice::select(bool read) {
    if (!read) first_ = true;
    return true;
}

bool I2cRegisterDevice::writeByte(std::uint8_t byte) {
    if (first_) {
        pointer_ = byte;
        first_ = false;
    } else {
        regs_[pointer_++] = byte;
    }
    return true;
}

std::uint8_t I2cRegisterDevice::readByte(bool) { return regs_[pointer_++]; }

}  // namespace sim
