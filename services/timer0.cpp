#include "services/timer0.h"

#include "board/lpc210x.h"
#include "board/seam.h"
#include "services/config.h"

// Timer 0 counts the peripheral clock itself (no prescaler), free-running:
// delays compare against a start value with unsigned arithmetic, so the
// counter's wrap every 2^32 ticks (about 72 s at 58.98 MHz) does not matter.
namespace {
constexpr std::uint32_t kBase = lpc::T0_BASE;
constexpr std::uint32_t kTicksPerUnit =
    static_cast<std::uint32_t>((std::uint64_t(config::kPclkHz) * config::kTimer0UnitUs + 999999) /
                               1000000);
}  // namespace

int timer0Init(void) {
    mmio::write32(kBase + lpc::TTCR, 2);  // hold in reset
    mmio::write32(kBase + lpc::TPR, 0);
    mmio::write32(kBase + lpc::TMCR, 0);
    mmio::write32(kBase + lpc::TTCR, 1);  // count
    return 0;
}

void timer0Delay(unsigned int units) {
    const std::uint32_t start = mmio::read32(kBase + lpc::TTC);
    const std::uint32_t ticks = units * kTicksPerUnit;
    while (mmio::read32(kBase + lpc::TTC) - start < ticks) {
    }
}
