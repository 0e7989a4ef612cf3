// A four-branch I2C bus switch: one control byte, bit n connects branch n
// (bits 4-7 are ignored), readable back. A new setting takes effect at the
// stop that ends its write. Devices on a branch answer only while their
// branch is connected.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "i2c.h"

namespace sim {

class I2cBusSwitch : public I2cDevice {
public:
    static constexpr int kBranches = 4;

    I2cBus& branch(int n) { return branches_.at(static_cast<std::size_t>(n)); }
    std::uint8_t control() const { return control_; }
    bool connected(int n) const { return (control_ >> n) & 1u; }
    // Every control byte written, in order (whether or not a stop followed).
    const std::vector<std::uint8_t>& controlWrites() const { return writes_; }

    bool select(bool read) override;
    bool writeByte(std::uint8_t byte) override;
    std::uint8_t readByte(bool ack) override;
    void stop() override;
    void abandon() override { pending_ = false; }
    I2cDevice* downstream(std::uint8_t address) override;

private:
    std::array<I2cBus, kBranches> branches_;
    std::uint8_t control_ = 0;  // all branches off at power-up
    std::uint8_t next_ = 0;
    bool pending_ = false;
    std::vector<std::uint8_t> writes_;
};

}  // namespace sim
