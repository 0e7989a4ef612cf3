/*
 * Turns register accesses of the system control block into clock rates, PLL state and the EINT0
 * request. PLL settings written by the firmware stay pending until a feed copies them to the
 * active fields, from which settleCclk derives the core clock and pclkHz the peripheral clock. Pin
 * changes arrive through the GPIO observer; they and writes to the flag, mode and polarity
 * registers meet in updateEint0, which drives the interrupt controller.
 */
#include "sysctl.h"

#include <cstdio>

#include "board.h"
#include "gpio.h"
#include "vic.h"

namespace sim {

namespace {
constexpr Time kPllLockTime = 100 * kUs;
constexpr int kEint0Source = 14;
constexpr int kEint0Pin = 16;  // P0.16, function 1
}  // namespace

SysCtl::SysCtl(Clock& clock, Gpio& gpio, Vic& vic, std::uint32_t foscHz)
    : clock_(clock), gpio_(gpio), vic_(vic), fosc_(foscHz) {
    gpio_.onChange([this](int port, std::uint32_t changed) { pinsChanged(port, changed); }, 1u << kEint0Pin, 0);
}

// Asked at every register access: kept once it cannot change until the
// next feed (the PLL not connected, or locked).
std::uint32_t SysCtl::settleCclk() const {
    const bool connected = (pllconActive_ & 3u) == 3u, locked = clock_.now() >= lockAt_;
    // The multiplier is the low five bits plus one: an active value of 0x24 gives 4 + 1, so 10 MHz
    // becomes 50 MHz. Until lock the core stays at fosc_.
    cclk_ = connected && locked ? fosc_ * ((pllcfgActive_ & 0x1F) + 1) : fosc_;
    cclkSettled_ = !connected || locked;
    return cclk_;
}

std::uint32_t SysCtl::pclkHz() const {
    switch (vpbdiv_ & 3u) {
        case 1: return cclkHz();
        case 2: return cclkHz() / 2;
        // 0 and 3 both divide by four: at 60 MHz they give 15 MHz.
        default: return cclkHz() / 4;
    }
}

void SysCtl::pinsChanged(int port, std::uint32_t changed) {
    if (port != 0 || !(changed & (1u << kEint0Pin))) return;
    bool level = gpio_.level(0, kEint0Pin);
    bool was = lastP016_;
    // Kept up to date even while the pin has another function, so a later switch to EINT0 compares
    // against the real previous level.
    lastP016_ = level;
    if (gpio_.function(0, kEint0Pin) != 1) return;
    if (extmode_ & 1u) {
        bool rising = (extpolar_ & 1u);
        if ((rising && !was && level) || (!rising && was && !level)) extint_ |= 1u;
    }
    updateEint0();
}

void SysCtl::updateEint0() {
    if (gpio_.function(0, kEint0Pin) == 1 && !(extmode_ & 1u)) {
        // Level sensitive: the flag follows the pin while it is active.
        bool activeHigh = extpolar_ & 1u;
        // This only sets the flag; a pin going inactive leaves it set until the firmware writes 1
        // to it.
        if (gpio_.level(0, kEint0Pin) == activeHigh) extint_ |= 1u;
    }
    vic_.setSource(kEint0Source, extint_ & 1u);
}

std::uint32_t SysCtl::read(std::uint32_t offset, unsigned) {
    switch (offset) {
        case 0x000: return mamcr_;
        case 0x004: return mamtim_;
        case 0x040: return memmap_;
        case 0x080: return pllcon_;
        case 0x084: return pllcfg_;
        case 0x088: {
            // Reports the active settings, not the pending ones. The lock bit needs only the
            // enable bit, so firmware can wait for lock before it connects the PLL.
            std::uint32_t s = (pllcfgActive_ & 0x7F) | ((pllconActive_ & 3u) << 8);
            if ((pllconActive_ & 1u) && clock_.now() >= lockAt_) s |= 1u << 10;
            return s;
        }
        case 0x0C0: return pcon_;
        case 0x0C4: return pconp_;
        case 0x100: return vpbdiv_;
        case 0x140: return extint_;
        case 0x144: return extwake_;
        case 0x148: return extmode_;
        case 0x14C: return extpolar_;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "no readable system control register at 0x%08X",
                  0xE01FC000u + offset);
    Board::current().fault(msg);
}

void SysCtl::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    if (offset != 0x08C) feedState_ = 0;
    switch (offset) {
        case 0x000: mamcr_ = value & 3u; return;
        case 0x004:
            if ((value & 7u) == 0) Board::current().unmodelled("MAMTIM 0: a reserved fetch time");
            mamtim_ = (value & 7u) ? value & 7u : mamtim_;
            return;
        case 0x040:
            if ((value & 3u) == 3u) Board::current().unmodelled("MEMMAP 3: this part has no external memory");
            memmap_ = value & 3u;
            if (memmapFn_) memmapFn_(memmap_);
            return;
        case 0x080: pllcon_ = value & 3u; return;
        case 0x084: pllcfg_ = value & 0x7F; return;
        case 0x08C:
            // A feed is 0xAA then 0x55 on consecutive bus writes.
            if (value == 0xAA) {
                feedState_ = 1;
            } else if (value == 0x55 && feedState_ == 1) {
                feedState_ = 0;
                bool wasEnabled = pllconActive_ & 1u;
                // Must run before the active fields are overwritten, since it compares against
                // them. A feed that only adds the connect bit keeps the running lock time: enabled
                // at 0 and connected at 150 us, the PLL is already locked.
                if ((pllcon_ & 1u) && (!wasEnabled || pllcfg_ != pllcfgActive_))
                    lockAt_ = clock_.now() + kPllLockTime;
                pllconActive_ = pllcon_;
                pllcfgActive_ = pllcfg_;
                cclkSettled_ = false;
            } else {
                feedState_ = 0;
            }
            return;
        case 0x0C0: pcon_ = value & 3u; if (value & 1u) idle_ = true; return;
        case 0x0C4: pconp_ = value; return;
        case 0x100: vpbdiv_ = value & 3u; return;
        // Writing 1 clears a flag. In level mode updateEint0 sets it again at once if the pin is
        // still active.
        case 0x140: extint_ &= ~(value & 0xF); updateEint0(); return;
        case 0x144: extwake_ = value & 0xF; return;
        case 0x148: extmode_ = value & 0xF; updateEint0(); return;
        case 0x14C: extpolar_ = value & 0xF; updateEint0(); return;
    }
    char msg[64];
    std::snprintf(msg, sizeof msg, "no writable system control register at 0x%08X",
                  0xE01FC000u + offset);
    Board::current().fault(msg);
}

}  // namespace sim
