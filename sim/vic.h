// The vectored interrupt controller: 16 vectored slots by priority (slot 0
// highest), a default vector for the rest, enable, clear and soft bits.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace sim {

class Vic : public Peripheral {
public:
    const char* name() const override { return "VIC"; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    // Interrupt request lines of the peripherals (level, active high).
    void setSource(int source, bool active);
    bool source(int source) const { return (raw_ >> source) & 1u; }

    // The nIRQ line to the core.
    bool irqAsserted() const { return spurious_ || irqStatus() != 0; }
    // The nFIQ line: enabled sources selected as FIQ (VICIntSelect).
    bool fiqAsserted() const { return ((raw_ | soft_) & enable_ & select_) != 0; }
    std::uint32_t irqStatus() const { return (raw_ | soft_) & enable_ & ~select_; }
    std::uint32_t enabled() const { return enable_; }

    // A spurious interrupt: nIRQ asserts once, but by the time the core
    // reads VICVectAddr no source is active, so it gets the default vector.
    void injectSpurious() { spurious_ = true; }
    // A routine read VICVectAddr and has not yet written it back.
    bool inService() const { return inService_ != -1; }

private:
    std::uint32_t vectAddrRead();
    std::uint32_t raw_ = 0, soft_ = 0, enable_ = 0, select_ = 0, protection_ = 0;
    std::uint32_t vectAddr_[16] = {}, vectCntl_[16] = {};
    std::uint32_t defVectAddr_ = 0, current_ = 0;
    int inService_ = -1;  // slot being served, -2 default, -1 none
    bool spurious_ = false;
};

}  // namespace sim
