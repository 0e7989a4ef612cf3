#include "board/spibpirq.h"

#include <cstdint>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "console/clichar.h"
#include "services/cli.h"
#include "services/timer0.h"

namespace {

constexpr std::uint32_t kBackplaneIrq = 1u << 8;  // P0.8
constexpr unsigned int kPulseUnits = 5;

// Only the pin's level is written; it reaches the backplane while P0.8 is
// an output (the switch bus owns its direction).
void bpirqAssert() {
    mmio::write32(lpc::IO0CLR, kBackplaneIrq);
    timer0Delay(kPulseUnits);
    mmio::write32(lpc::IO0SET, kBackplaneIrq);
}

int bpirqHandler(int argc, char** argv, int flags) {
    (void)argc;
    (void)flags;
    bpirqAssert();
    clicharReply("%s: backplane SPI IRQ asserted, now idle\n", argv[0]);
    return 0;
}

}  // namespace

int spibpirqInit(void) {
    cliRegisterCommand("bpirq", bpirqHandler, "bpirq - assert backplane SPI IRQ");
    return 0;
}
