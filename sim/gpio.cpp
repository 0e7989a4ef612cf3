/*
 * Models the pins of two GPIO ports as wires whose level follows from the controller's registers
 * and from what devices drive. Register writes, pin select writes and device calls each change one
 * input of that calculation, then run update(), which stores the new levels and tells the
 * listeners watching a changed pin. Controller accesses are reported separately, after the levels
 * have settled, so a device can also time writes that change nothing.
 */
#include "gpio.h"

#include "board.h"

namespace sim {

namespace {
// Indexed like pinsel_regs_; the third register sits at 0x14, not at 0x08.
constexpr std::uint32_t kPinsel[3] = {0x00, 0x04, 0x14};
}

// An output in its GPIO function carries the latch; any other pin what a
// device drives, or high (pulled up) when nothing does.
void Gpio::update(int port) {
    const std::uint32_t out = dir_[port] & gpioFunction_[port];
    // With out = 01, latch = 00, driven = 10 and driveLevel = 00, bits 0 and 1 read low and the
    // undriven rest read high.
    const std::uint32_t now = (out & latch_[port]) | (~out & ((driven_[port] & driveLevel_[port]) | ~driven_[port]));
    const std::uint32_t changed = levels_[port] ^ now;
    // Stored before the listeners run, so one that reads levels or drives a pin in reply works
    // from the new state.
    levels_[port] = now;
    if (!(changed & watched_[port])) return;
    for (auto& l : listeners_)
        if (changed & l.pins[port]) l.fn(port, changed);
}

void Gpio::drive(int port, int pin, bool high) {
    const std::uint32_t bit = 1u << pin;
    driven_[port] |= bit;
    if (high)
        driveLevel_[port] |= bit;
    else
        driveLevel_[port] &= ~bit;
    update(port);
}

void Gpio::release(int port, int pin) {
    // The old drive level may stay behind, since update() ignores it once the driven bit is clear.
    driven_[port] &= ~(1u << pin);
    update(port);
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned) {
    int port = offset >> 4;
    switch (offset & 0xF) {
        case 0x0: {
            const std::uint32_t v = levels(port);
            // The value is sampled first: a listener that moves a pin now affects the next read,
            // not this one.
            accessed(port, offset & 0xF, false, v);
            return v;
        }
        case 0x4: return latch_[port];  // IOSET reads back the output latch
        case 0x8: return dir_[port];
        default: break;
    }
    Board::current().fault("read of write-only GPIO register IOCLR");
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    int port = offset >> 4;
    switch (offset & 0xF) {
        case 0x0: latch_[port] = value; break;
        case 0x4: latch_[port] |= value; break;
        case 0x8: dir_[port] = value; break;
        case 0xC: latch_[port] &= ~value; break;
    }
    update(port);
    accessed(port, offset & 0xF, true, value);
}

std::uint32_t Gpio::PinSelect::read(std::uint32_t offset, unsigned) {
    for (int i = 0; i < 3; ++i)
        if (offset == kPinsel[i]) return gpio_.pinsel_regs_[i];
    Board::current().fault("PINSEL has no register at offset " + std::to_string(offset));
}

void Gpio::PinSelect::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    for (int i = 0; i < 3; ++i) {
        if (offset == kPinsel[i]) {
            gpio_.pinsel_regs_[i] = value;
            // Port 0's pins 0-15 from PINSEL0, 16-31 from PINSEL1: two
            // bits a pin, 0 for GPIO.
            std::uint32_t mask = 0;
            // function() decodes pinsel_regs_, so the store above must come first. PINSEL0 = 0x50
            // gives pins 2 and 3 function 1, and the mask becomes 0xFFFFFFF3.
            for (int pin = 0; pin < 32; ++pin)
                if (gpio_.function(0, pin) == 0) mask |= 1u << pin;
            gpio_.gpioFunction_[0] = mask;
            gpio_.update(0);
            gpio_.update(1);
            gpio_.accessed(-1, offset, true, value);
            return;
        }
    }
    Board::current().fault("PINSEL has no register at offset " + std::to_string(offset));
}

}  // namespace sim
