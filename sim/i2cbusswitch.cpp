/*
 * A written control byte waits in next_ until stop() makes it current; downstream() searches by
 * the current byte alone, so a new setting cannot affect the transfer that carries it.
 */
#include "i2cbusswitch.h"

namespace sim {

bool I2cBusSwitch::select(bool) {
    pending_ = false;
    return true;
}

bool I2cBusSwitch::writeByte(std::uint8_t byte) {
    writes_.push_back(byte);
    next_ = byte & 0x0F;
    pending_ = true;
    return true;
}

std::uint8_t I2cBusSwitch::readByte(bool) { return control_; }

void I2cBusSwitch::stop() {
    if (pending_) control_ = next_;
    pending_ = false;
}

I2cDevice* I2cBusSwitch::downstream(std::uint8_t address) {
    for (int n = 0; n < kBranches; ++n)
        if (connected(n))
            if (I2cDevice* d = branches_[static_cast<std::size_t>(n)].find(address)) return d;
    return nullptr;
}

}  // namespace sim
