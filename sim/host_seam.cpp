// The seam's host side: every hardware primitive of the firmware becomes a
// call into the virtual board.
#include "board/seam.h"

#include <functional>

#include "board.h"

namespace mmio {
// The last argument is the access width in bytes. The board is looked up on each call, so nothing
// here outlives a change of the current board.
std::uint32_t read32(std::uint32_t addr) { return sim::Board::current().read(addr, 4); }
void write32(std::uint32_t addr, std::uint32_t value) { sim::Board::current().write(addr, value, 4); }
std::uint8_t read8(std::uint32_t addr) {
    return static_cast<std::uint8_t>(sim::Board::current().read(addr, 1));
}
void write8(std::uint32_t addr, std::uint8_t value) { sim::Board::current().write(addr, value, 1); }
}  // namespace mmio

namespace cpu {
std::uint32_t getCpsr() { return sim::Board::current().cpsr(); }
void setCpsr(std::uint32_t v) { sim::Board::current().setCpsr(v); }
std::uint32_t isrHandle(IsrFunction isr) { return sim::Board::current().isrHandle(isr); }
void idleWait() { sim::Board::current().idle(); }
void spin() { sim::Board::current().spin(); }
}  // namespace cpu

namespace iap {
namespace {
sim::Flash& flash() { return sim::Board::current().flash(); }
// Runs a flash command through the board's ROM call and hands back its status code. flashBusy is
// true for the two commands that alter the flash, copy and erase, and false for prepare and blank
// check.
unsigned rom(bool flashBusy, const std::function<unsigned()>& command) {
    return sim::Board::current().romCall(flashBusy, command);
}
}  // namespace
unsigned prepareSectors(unsigned first, unsigned last) {
    return rom(false, [&] { return flash().prepare(first, last); });
}
// dst is an address in the modelled flash, while src is an ordinary host pointer. The sectors must
// be prepared before each call, because the command leaves them unprepared.
unsigned copyRamToFlash(std::uint32_t dst, const void* src, unsigned len, unsigned cclkKhz) {
    return rom(true, [&] {
        return flash().copyRamToFlash(dst, static_cast<const std::uint8_t*>(src), len, cclkKhz);
    });
}
unsigned eraseSectors(unsigned first, unsigned last, unsigned cclkKhz) {
    return rom(true, [&] { return flash().erase(first, last, cclkKhz); });
}
unsigned blankCheckSectors(unsigned first, unsigned last) {
    return rom(false, [&] { return flash().blankCheck(first, last); });
}
// Goes straight to the flash model without a ROM call, and has no status to return: a range
// outside the modelled sectors ends the process.
void read(std::uint32_t addr, void* dst, std::size_t len) {
    sim::Board::current().flash().read(addr, dst, len);
}
}  // namespace iap
