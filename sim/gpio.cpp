#include "gpio.h"

#include "board.h"

namespace sim {

namespace {
constexpr std::uint32_t kPinsel[3] = {0x00, 0x04, 0x14};
}

unsigned Gpio::function(int port, int pin) const {
    if (port != 0) return 0;
    std::uint32_t reg = pinsel_regs_[pin < 16 ? 0 : 1];
    return (reg >> (2 * (pin & 15))) & 3u;
}

std::uint32_t Gpio::levels(int port) const {
    std::uint32_t out = 0;
    for (int pin = 0; pin < 32; ++pin) {
        std::uint32_t bit = 1u << pin;
        bool high;
        if ((dir_[port] & bit) && function(port, pin) == 0)
            high = latch_[port] & bit;
        else if (driven_[port] & bit)
            high = driveLevel_[port] & bit;
        else
            high = true;  // pulled up
        if (high) out |= bit;
    }
    return out;
}

void Gpio::update(int port, std::uint32_t before) {
    std::uint32_t changed = before ^ levels(port);
    if (!changed) return;
    for (auto& l : listeners_) l(port, changed);
}

void Gpio::drive(int port, int pin, bool high) {
    std::uint32_t before = levels(port), bit = 1u << pin;
    driven_[port] |= bit;
    if (high)
        driveLevel_[port] |= bit;
    else
        driveLevel_[port] &= ~bit;
    update(port, before);
}

void Gpio::release(int port, int pin) {
    std::uint32_t before = levels(port);
    driven_[port] &= ~(1u << pin);
    update(port, before);
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned) {
    int port = offset >> 4;
    switch (offset & 0xF) {
        case 0x0: {
            const std::uint32_t v = levels(port);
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
    std::uint32_t before = levels(port);
    switch (offset & 0xF) {
        case 0x0: latch_[port] = value; break;
        case 0x4: latch_[port] |= value; break;
        case 0x8: dir_[port] = value; break;
        case 0xC: latch_[port] &= ~value; break;
    }
    update(port, before);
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
            std::uint32_t before[2] = {gpio_.levels(0), gpio_.levels(1)};
            gpio_.pinsel_regs_[i] = value;
            gpio_.update(0, before[0]);
            gpio_.update(1, before[1]);
            gpio_.accessed(-1, offset, true, value);
            return;
        }
    }
    Board::current().fault("PINSEL has no register at offset " + std::to_string(offset));
}

}  // namespace sim
