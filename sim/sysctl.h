// System control block: memory accelerator, PLL, power control, VPB divider
// and the external interrupt registers (EINT0 on P0.16).
#pragma once

#include <cstdint>
#include <functional>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Gpio;
class Vic;

class SysCtl : public Peripheral {
public:
    SysCtl(Clock& clock, Gpio& gpio, Vic& vic, std::uint32_t foscHz);
    const char* name() const override { return "SCB"; }
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned width) override;

    std::uint32_t cclkHz() const { return cclkSettled_ ? cclk_ : settleCclk(); }
    std::uint32_t pclkHz() const;
    bool idleRequested() { bool r = idle_; idle_ = false; return r; }
    // Where the exception vectors come from: 1 flash (user flash mode), 2
    // the bottom of RAM (user RAM mode), 0 the boot block.
    std::uint32_t memmap() const { return memmap_; }
    void onMemmapChange(std::function<void(std::uint32_t)> fn) { memmapFn_ = std::move(fn); }
    std::uint32_t extint() const { return extint_; }
    // The memory accelerator's mode (0 off, 1 partly, 2 fully enabled) and
    // its flash fetch time in core clock cycles (MAMTIM).
    std::uint32_t mamMode() const { return mamcr_; }
    std::uint32_t mamCycles() const { return mamtim_; }
    // The peripheral clock's divisor from cclk (VPBDIV 0: 4).
    std::uint32_t vpbDivisor() const { return vpbdiv_ == 1 ? 1 : vpbdiv_ == 2 ? 2 : 4; }

private:
    std::uint32_t settleCclk() const;
    void pinsChanged(int port, std::uint32_t changed);
    void updateEint0();
    Clock& clock_;
    Gpio& gpio_;
    Vic& vic_;
    std::uint32_t fosc_;
    // MEMMAP as the boot loader leaves it when it starts the program: user
    // flash mode.
    std::uint32_t mamcr_ = 0, mamtim_ = 7, memmap_ = 1;
    std::function<void(std::uint32_t)> memmapFn_;
    std::uint32_t pllcon_ = 0, pllcfg_ = 0, pllconActive_ = 0, pllcfgActive_ = 0;
    int feedState_ = 0;
    Time lockAt_ = 0;
    mutable std::uint32_t cclk_ = 0;
    mutable bool cclkSettled_ = false;
    std::uint32_t pcon_ = 0, pconp_ = 0x3BE, vpbdiv_ = 0;
    std::uint32_t extint_ = 0, extwake_ = 0, extmode_ = 0, extpolar_ = 0;
    bool lastP016_ = true;
    bool idle_ = false;
};

}  // namespace sim
