#include "board/spibpirq.h"

#include <cstdint>

#include "board/armirq.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "board/velmor_rev2_pins.h"
#include "console/clichar.h"
#include "services/cli.h"
#include "services/timer0.h"

namespace {

constexpr std::uint32_t kBackplaneIrq = rev2::kBackplaneIrqPin;
constexpr unsigned int kPulseUnits = 5;

// P0.8 is also data line 0 of the switch bus, which the chip drives during
// reads: it is an output for the pulse only, with IRQ off as for a bus
// operation (no bus cycle runs meanwhile), and then an input again, as the
// bus leaves its data lines between cycles. The level is set low first, so
// the line asserts as the pin starts to drive.
void bpirqAssert() {
    const unsigned int cpsr = disableIRQ();
    const std::uint32_t iodir = mmio::read32(lpc::IO0DIR);
    mmio::write32(lpc::IO0CLR, kBackplaneIrq);
    mmio::write32(lpc::IO0DIR, iodir | kBackplaneIrq);
    timer0Delay(kPulseUnits);
    mmio::write32(lpc::IO0SET, kBackplaneIrq);
    mmio::write32(lpc::IO0DIR, iodir & ~kBackplaneIrq);
    restoreIRQ(cpsr);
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
