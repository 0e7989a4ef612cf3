/*
 * Programs the vectored interrupt controller through its memory-mapped registers, keeping just one
 * variable of its own, a count of interrupts that reached the default routine. armvicInit comes
 * first, since it masks every source and empties every slot. A driver then binds its routine with
 * armvicIntConnect and separately unmasks the source with armvicIntEnable. armvicInit2 adds the
 * console command that prints the count.
 */
#include "board/armvic.h"

#include <cstdint>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "console/clichar.h"
#include "services/cli.h"

namespace {

constexpr int kSlots = 16;
constexpr int kSources = 22;
constexpr std::uint32_t kSlotEnabled = 0x20;
constexpr std::uint32_t kSourceMask = 0x1F;

// Written only by the default routine, read by "vicstat": one aligned word.
volatile std::uint32_t unassignedVectorIrqs = 0;

bool validSlot(int vecSlot) { return vecSlot >= 0 && vecSlot < kSlots; }
bool validSource(int vecNum) { return vecNum >= 0 && vecNum < kSources; }

// The slot registers are consecutive words, so slot 3 has its address register at 0xFFFFF10C and
// its control register at 0xFFFFF20C.
std::uint32_t vectAddr(int vecSlot) { return lpc::VICVectAddr0 + 4u * static_cast<std::uint32_t>(vecSlot); }
std::uint32_t vectCntl(int vecSlot) { return lpc::VICVectCntl0 + 4u * static_cast<std::uint32_t>(vecSlot); }

// Entered for an enabled source without a slot in use, or through a slot
// that still holds it. It neither finds nor silences the source.
VELMOR_IRQ_HANDLER void unassignedVectorIsr(void) {
    unassignedVectorIrqs = unassignedVectorIrqs + 1;
    // The write tells the controller that service has ended; without it, interrupts of the same or
    // lower priority would stay held back.
    mmio::write32(lpc::VICVectAddr, 0);
}
VELMOR_IRQ_HANDLER_END

std::uint32_t defaultHandle() { return cpu::isrHandle(unassignedVectorIsr); }

}  // namespace

int armvicInit(void) {
    // Masking comes first, so no source can interrupt while the slots are half rewritten.
    mmio::write32(lpc::VICIntEnClr, 0xFFFFFFFFu);
    mmio::write32(lpc::VICIntSelect, 0);  // every source an IRQ, none an FIQ
    mmio::write32(lpc::VICDefVectAddr, defaultHandle());
    for (int slot = 0; slot < kSlots; ++slot) {
        mmio::write32(vectCntl(slot), 0);
        mmio::write32(vectAddr(slot), defaultHandle());
    }
    return 0;
}

int armvicInit2(void) {
    cliRegisterCommand("vicstat", vicstatHandler, "dump info on VIC");
    return 0;
}

int armvicIntConnect(int vecSlot, int vecNum, armNestedIsr_t* isr) {
    if (!validSlot(vecSlot) || !validSource(vecNum)) return -1;
    mmio::write32(vectAddr(vecSlot), cpu::isrHandle(isr));
    // Written after the address, so a free slot goes live with its routine already in place.
    // Source 4 gives 0x24.
    mmio::write32(vectCntl(vecSlot), (static_cast<std::uint32_t>(vecNum) & kSourceMask) | kSlotEnabled);
    return 0;
}

int armvicIntDisconnect(int vecSlot) {
    if (!validSlot(vecSlot)) return -1;
    // The reverse order of connecting: the slot is off before its address changes.
    mmio::write32(vectCntl(vecSlot), 0);
    mmio::write32(vectAddr(vecSlot), defaultHandle());
    return 0;
}

int armvicIntPrioLevelSet(int vecSlot, int priorityLevel) {
    if (!validSlot(vecSlot)) return -1;
    mmio::write32(vectCntl(vecSlot), (static_cast<std::uint32_t>(priorityLevel) & kSourceMask) | kSlotEnabled);
    return 0;
}

int armvicIntEnable(int vecNum) {
    if (!validSource(vecNum)) return -1;
    // Only the one bit acts, source 6 giving 0x40; zeros leave other sources alone, so no
    // read-modify-write is needed.
    mmio::write32(lpc::VICIntEnable, 1u << vecNum);
    return 0;
}

int armvicIntDisable(int vecNum) {
    if (!validSource(vecNum)) return -1;
    mmio::write32(lpc::VICIntEnClr, 1u << vecNum);
    return 0;
}

int armvicSoftIntAssert(int vecNum) {
    (void)vecNum;
    return -1;
}

int armvicSoftIntNegate(int vecNum) {
    (void)vecNum;
    return -1;
}

int armvicSoftIntNegateAll(void) { return -1; }

int vicstatHandler(int argc, char** argv, int flags) {
    (void)argc;
    (void)flags;
    clicharReply("%s: unassigned Vector IRQs[%u]\r\n", argv[0], static_cast<unsigned>(unassignedVectorIrqs));
    return 0;
}
