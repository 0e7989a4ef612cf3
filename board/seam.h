// The one seam between firmware and hardware.
//
// Module code reaches the chip only through these primitives. On the ARM
// target they are inline volatile accesses and a few instructions; in the
// host build they are calls into the virtual board (sim/host_seam.cpp).
// Nothing else in the firmware knows which build it is in.
#pragma once

#include <cstddef>
#include <cstdint>

// Interrupt routines placed in the VIC are complete IRQ exception handlers
// on the chip; on the host the virtual board calls them as plain functions.
// The core enters them in ARM state: they are ARM code, and never inlined,
// also in a unit built as Thumb code. VELMOR_IRQ_HANDLER_END follows each
// such routine: GCC 12 lays out the function types that come after an ARM
// function with ARM alignment until the next function begins, and C++ then
// takes them for other types than the same ones declared before; the
// marker begins one (an empty inline function, never emitted).
#if defined(__arm__)
#define VELMOR_IRQ_HANDLER __attribute__((interrupt("IRQ"), target("arm"), noinline))
#define VELMOR_IRQ_HANDLER_END VELMOR_IRQ_HANDLER_END_AT(__COUNTER__)
#define VELMOR_IRQ_HANDLER_END_AT(n) VELMOR_IRQ_HANDLER_END_NAMED(n)
#define VELMOR_IRQ_HANDLER_END_NAMED(n) [[maybe_unused]] inline void velmorIrqHandlerEnd##n() {}
#else
#define VELMOR_IRQ_HANDLER
#define VELMOR_IRQ_HANDLER_END
#endif

// Code that must run while the flash cannot be read (while the boot ROM
// erases or programs it): the start-up code copies it to RAM with the
// initialised data. While the flash is busy it may call nothing that lives
// there.
#if defined(__arm__)
#define VELMOR_RAMFUNC __attribute__((section(".ramfunc")))
#else
#define VELMOR_RAMFUNC
#endif

namespace mmio {

#if defined(__arm__)
namespace detail {
#if defined(__thumb__)
// Thumb code reaches a word up to 124 bytes and a byte up to 31 bytes past a
// base register, yet GCC loads every register's address whole from the
// literal pool. The base of the register's block, passed through an empty
// asm that the compiler cannot see into (but shares between accesses with
// the same base), lets the accesses to one peripheral use one base register.
template <std::uint32_t Reach>
inline std::uint32_t near(std::uint32_t addr) {
    std::uint32_t base = addr & ~Reach;
    asm("" : "+r"(base));
    return base + (addr & Reach);
}
#else
// ARM code reaches 4 KB past a base register, and GCC uses it.
template <std::uint32_t Reach>
inline std::uint32_t near(std::uint32_t addr) {
    return addr;
}
#endif
}  // namespace detail

inline std::uint32_t read32(std::uint32_t addr) {
    return *reinterpret_cast<volatile std::uint32_t*>(detail::near<0x7F>(addr));
}
inline void write32(std::uint32_t addr, std::uint32_t value) {
    *reinterpret_cast<volatile std::uint32_t*>(detail::near<0x7F>(addr)) = value;
}
inline std::uint8_t read8(std::uint32_t addr) {
    return *reinterpret_cast<volatile std::uint8_t*>(detail::near<0x1F>(addr));
}
inline void write8(std::uint32_t addr, std::uint8_t value) {
    *reinterpret_cast<volatile std::uint8_t*>(detail::near<0x1F>(addr)) = value;
}
#else
std::uint32_t read32(std::uint32_t addr);
void write32(std::uint32_t addr, std::uint32_t value);
std::uint8_t read8(std::uint32_t addr);
void write8(std::uint32_t addr, std::uint8_t value);
#endif

}  // namespace mmio

namespace cpu {

using IsrFunction = void (*)();

#if defined(__arm__)
inline std::uint32_t getCpsr() {
    std::uint32_t v;
    asm volatile("mrs %0, cpsr" : "=r"(v));
    return v;
}
// Writes the control (bits 0-7) and flags (bits 24-31) fields.
inline void setCpsr(std::uint32_t v) {
    asm volatile("msr cpsr_cf, %0" : : "r"(v) : "memory", "cc");
}
// The VIC holds a routine's address as a 32-bit word.
inline std::uint32_t isrHandle(IsrFunction isr) {
    return reinterpret_cast<std::uint32_t>(isr);
}
// Called by the main loop with IRQ disabled when nothing is pending: the
// core sleeps until an enabled VIC source asserts (the wake-up does not need
// the CPSR I bit clear), then the caller re-enables IRQ and takes it.
inline void idleWait() {
    *reinterpret_cast<volatile std::uint32_t*>(0xE01FC0C0u) = 1u;  // PCON.IDL
}
// The body of a loop that waits for a device (or for ever): a call of a
// function that returns at once (target/crt0.S), which an emulator of the
// core recognises by its address.
extern "C" void velmorSpin();
inline void spin() { velmorSpin(); }
#else
std::uint32_t getCpsr();
void setCpsr(std::uint32_t v);
std::uint32_t isrHandle(IsrFunction isr);
void idleWait();
void spin();
#endif

}  // namespace cpu

// The boot ROM's in-application programming entry (0x7FFFFFF1). Each call
// returns the ROM's status code, 0 for CMD_SUCCESS. Interrupts stay as the
// caller has them: while the ROM erases or programs, the flash cannot be
// read, so the caller must either keep IRQ and FIQ off or have the vectors
// and every routine that can run in RAM (services/iapguard.h).
namespace iap {

constexpr unsigned kCmdSuccess = 0;

unsigned prepareSectors(unsigned first, unsigned last);
// dst on a 256-byte boundary; len 256, 512, 1024 or 4096; src word-aligned RAM.
unsigned copyRamToFlash(std::uint32_t dst, const void* src, unsigned len, unsigned cclkKhz);
unsigned eraseSectors(unsigned first, unsigned last, unsigned cclkKhz);
unsigned blankCheckSectors(unsigned first, unsigned last);

// Flash is memory-mapped on the chip; reads need no ROM call.
#if defined(__arm__)
inline void read(std::uint32_t addr, void* dst, std::size_t len) {
    auto* d = static_cast<std::uint8_t*>(dst);
    auto* s = reinterpret_cast<const volatile std::uint8_t*>(addr);
    for (std::size_t i = 0; i < len; ++i) d[i] = s[i];
}
#else
void read(std::uint32_t addr, void* dst, std::size_t len);
#endif

}  // namespace iap
