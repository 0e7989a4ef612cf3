/*
 * Each call brackets one boot ROM call between hold() and release(), which hand over the saved
 * state in a Held on the stack.
 */
#include "services/iapguard.h"

#include "board/armirq.h"
#include "board/lpc210x.h"
#include "board/seam.h"
#include "services/uart0.h"

namespace {

constexpr std::uint32_t kMemmapUserRam = 2;

struct Held {
    unsigned cpsr;
    std::uint32_t enabled;  // VICIntEnable
    std::uint32_t memmap;
};

[[gnu::noinline]] Held hold() {
    Held h;
    h.cpsr = disableIRQ();
    h.enabled = mmio::read32(lpc::VICIntEnable);
    // Only ones written here disable a source, so UART0's bit is left out of the mask.
    mmio::write32(lpc::VICIntEnClr, h.enabled & ~(1u << lpc::VIC_UART0));
    uart0FlashBusy(1);
    h.memmap = mmio::read32(lpc::MEMMAP);
    mmio::write32(lpc::MEMMAP, kMemmapUserRam);
    // The caller's IRQ state returns before the ROM call, so UART0 can interrupt during it.
    restoreIRQ(h.cpsr);
    return h;
}

[[gnu::noinline]] void release(const Held& h) {
    (void)disableIRQ();
    mmio::write32(lpc::MEMMAP, h.memmap);
    uart0FlashBusy(0);
    // Zeros change nothing in this register, so the saved word re-enables just what hold() masked.
    mmio::write32(lpc::VICIntEnable, h.enabled);
    restoreIRQ(h.cpsr);
}

}  // namespace

unsigned iapguardErase(unsigned first, unsigned last, unsigned cclkKhz) {
    const Held h = hold();
    const unsigned result = iap::eraseSectors(first, last, cclkKhz);
    release(h);
    return result;
}

unsigned iapguardCopy(std::uint32_t dst, const void* src, unsigned len, unsigned cclkKhz) {
    const Held h = hold();
    const unsigned result = iap::copyRamToFlash(dst, src, len, cclkKhz);
    release(h);
    return result;
}
