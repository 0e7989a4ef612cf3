// A device model on the controller's peripheral bus: one class per
// peripheral with its register map, as the silicon has it.
#pragma once

#include <cstdint>

namespace sim {

class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual const char* name() const = 0;
    // offset from the peripheral's base; width 1, 2 or 4 bytes.
    virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value, unsigned width) = 0;
};

}  // namespace sim
