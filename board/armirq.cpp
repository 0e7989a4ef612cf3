#include "board/armirq.h"

#include "board/seam.h"

namespace {

constexpr unsigned int kIrqBit = 0x80;
constexpr unsigned int kFiqBit = 0x40;

unsigned int get_cpsr() { return cpu::getCpsr(); }

// Writes the control and flags fields; only privileged modes can change
// the interrupt bits.
void set_cpsr(unsigned int val) { cpu::setCpsr(val); }

// An interrupt between the read and the write is harmless: its routine
// returns with the CPSR it found, which is the value written here.
unsigned int change(unsigned int clearMask, unsigned int setMask) {
    const unsigned int cpsr = get_cpsr();
    set_cpsr((cpsr & ~clearMask) | setMask);
    return cpsr;
}

}  // namespace

unsigned int disableIRQ(void) { return change(0, kIrqBit); }

unsigned int enableIRQ(void) { return change(kIrqBit, 0); }

unsigned int restoreIRQ(unsigned int oldCPSR) { return change(kIrqBit, oldCPSR & kIrqBit); }

unsigned int disableFIQ(void) { return change(0, kFiqBit); }

unsigned int enableFIQ(void) { return change(kFiqBit, 0); }

unsigned int restoreFIQ(unsigned int oldCPSR) { return change(kFiqBit, oldCPSR & kFiqBit); }
