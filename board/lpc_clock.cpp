// Core clock bring-up: PLL, memory accelerator and peripheral clock divider.
#include "board/lpc_clock.h"

#include <cstdint>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "services/config.h"

namespace {

constexpr unsigned kMul = VELMOR_PLL_MUL;
constexpr unsigned kVpbDiv = VELMOR_VPB_DIV;

static_assert(kMul >= 1 && kMul <= 32, "PLL multiplier must be 1..32");
static_assert(config::kFoscHz >= 10000000u && config::kFoscHz <= 25000000u,
              "the PLL needs a 10..25 MHz crystal");
static_assert(config::kCclkHz <= 60000000u, "core clock above the part's 60 MHz");
static_assert(kVpbDiv == 1 || kVpbDiv == 2 || kVpbDiv == 4, "VPB divider must be 1, 2 or 4");

// The current-controlled oscillator runs at CCLK * 2 * P and must stay
// within 156..320 MHz; P is 1, 2, 4 or 8. The smallest P that fits.
constexpr unsigned pllDividerP() {
    for (unsigned p = 1; p <= 8; p *= 2) {
        const std::uint64_t fcco = std::uint64_t{config::kCclkHz} * 2u * p;
        if (fcco >= 156000000u && fcco <= 320000000u) return p;
    }
    return 0;
}
constexpr unsigned kP = pllDividerP();
static_assert(kP != 0, "no PLL divider puts the oscillator in 156..320 MHz");

constexpr std::uint32_t pselBits(unsigned p) { return p == 1 ? 0u : p == 2 ? 1u : p == 4 ? 2u : 3u; }

// PLLCFG: MSEL (bits 4:0) = M - 1, PSEL (bits 6:5) = log2(P).
constexpr std::uint32_t kPllCfg = (kMul - 1u) | (pselBits(kP) << 5);
constexpr std::uint32_t kPllconEnable = 0x1;
constexpr std::uint32_t kPllconConnect = 0x3;  // enable and connect

// Flash fetch cycles for the memory accelerator at this core clock.
constexpr std::uint32_t kMamTim = config::kCclkHz > 40000000u ? 3u
                                  : config::kCclkHz < 20000000u ? 1u
                                                                : 2u;
constexpr std::uint32_t kMamcrOff = 0;
constexpr std::uint32_t kMamcrFull = 2;

// VPBDIV encodes /4 as 0, /1 as 1, /2 as 2.
constexpr std::uint32_t kVpbDivBits = kVpbDiv == 4 ? 0u : kVpbDiv;

// A PLL register change takes effect only after this feed sequence.
void pllFeed() {
    mmio::write32(lpc::PLLFEED, 0xAA);
    mmio::write32(lpc::PLLFEED, 0x55);
}

}  // namespace

void lpcClockInit() {
    mmio::write32(lpc::PLLCFG, kPllCfg);
    mmio::write32(lpc::PLLCON, kPllconEnable);
    pllFeed();
    while ((mmio::read32(lpc::PLLSTAT) & lpc::PLLSTAT_PLOCK) == 0) {
    }
    mmio::write32(lpc::PLLCON, kPllconConnect);
    pllFeed();

    // Timing may only change while the accelerator is off.
    mmio::write32(lpc::MAMCR, kMamcrOff);
    mmio::write32(lpc::MAMTIM, kMamTim);
    mmio::write32(lpc::MAMCR, kMamcrFull);

    mmio::write32(lpc::VPBDIV, kVpbDivBits);
}
