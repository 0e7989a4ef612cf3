// Switch bus, pin level, for board revision 2: one byte-wide read or write
// cycle at one of the chip's 8 bus addresses, produced on GPIO port 0 on
// the pins board/velmor_rev2_pins.h names (address P0.4-P0.6, data
// P0.8-P0.15, write strobe P0.28, read strobe P0.29, chip select P0.30).
// The frame port's bursts (zl_bus.cpp) are made of these cycles too.
//
// Board start-up makes the three strobes outputs at their idle (high) level;
// a cycle only changes the direction of the address and data pins and puts
// IODIR back as it found it. Pins outside the bus are never written.
//
// Included by zl_bus.cpp only. Everything here is forced inline, so that a
// register-level operation compiles to straight-line pin accesses with the
// port's base address in a register and no call per pin access.
#pragma once

#include <cstdint>

#include "board/lpc210x.h"
#include "board/seam.h"
#include "board/velmor_rev2_pins.h"

namespace {

using rev2::kBusAddrPins;
using rev2::kBusAddrShift;
using rev2::kBusCsPin;
using rev2::kBusDataPins;
using rev2::kBusDataShift;
using rev2::kBusReadPin;
using rev2::kBusWritePin;
constexpr std::uint32_t kBusPins = kBusDataPins | kBusAddrPins;

// The set-up and strobe time the chip needs: one read on the peripheral
// bus, no timer involved.
[[gnu::always_inline]] inline void ssiDelay() { (void)mmio::read32(lpc::RTC_CTIME0); }

[[gnu::always_inline]] inline void busCsAssert() { mmio::write32(lpc::IO0CLR, kBusCsPin); }
[[gnu::always_inline]] inline void busCsNegate() { mmio::write32(lpc::IO0SET, kBusCsPin); }
[[gnu::always_inline]] inline void busWriteAssert() { mmio::write32(lpc::IO0CLR, kBusWritePin); }
[[gnu::always_inline]] inline void busWriteNegate() { mmio::write32(lpc::IO0SET, kBusWritePin); }
[[gnu::always_inline]] inline void busReadAssert() { mmio::write32(lpc::IO0CLR, kBusReadPin); }
[[gnu::always_inline]] inline void busReadNegate() { mmio::write32(lpc::IO0SET, kBusReadPin); }

// IODIR during the cycles of one register-level operation. The operation
// runs with IRQ off, so IODIR cannot change between its cycles: the words
// are worked out once, from the value the first cycle finds, while every
// cycle still saves IODIR itself and puts it back at its end.
class BusDirections {
public:
    [[gnu::always_inline]] explicit BusDirections(std::uint32_t iodirFound)
        : write_(iodirFound | kBusPins) {}
    // Address and data pins drive.
    [[gnu::always_inline]] std::uint32_t write() const { return write_; }
    // Address pins drive, data pins listen. Every data bit is set in write_,
    // so the subtraction clears exactly them (in one instruction).
    [[gnu::always_inline]] std::uint32_t read() const { return write_ - kBusDataPins; }

private:
    std::uint32_t write_;
};

// A write cycle once address and data are on the pins: they settle, chip
// select and the write strobe go low and high again, IODIR goes back.
[[gnu::always_inline]] inline void busWriteStrobe(std::uint32_t iodirSave) {
    ssiDelay();
    ssiDelay();
    busCsAssert();
    ssiDelay();
    busWriteAssert();
    ssiDelay();
    ssiDelay();
    busWriteNegate();  // the chip takes the data on this rising edge
    ssiDelay();
    busCsNegate();
    ssiDelay();
    mmio::write32(lpc::IO0DIR, iodirSave);
}

[[gnu::always_inline]] inline void busWriteCycle(std::uint32_t iodirSave, std::uint32_t iodirCycle,
                                                 unsigned char writeAddr, unsigned char writeData) {
    const std::uint32_t iopinMask =
        ((std::uint32_t{writeData} << kBusDataShift) & kBusDataPins) |
        ((std::uint32_t{writeAddr} << kBusAddrShift) & kBusAddrPins);
    mmio::write32(lpc::IO0DIR, iodirCycle);
    // Each of the 11 pins takes its bit: ones through IOSET, zeros through IOCLR.
    mmio::write32(lpc::IO0SET, iopinMask);
    mmio::write32(lpc::IO0CLR, ~iopinMask & kBusPins);
    busWriteStrobe(iodirSave);
}

// A write cycle at an address fixed at compile time (the frame port's
// bursts): the pins are put in place the other way round, one instruction
// less per byte: a constant IOCLR of every bus pin but the address's ones,
// then IOSET of the data's ones and the address. The pins still settle
// before chip select falls.
template <unsigned char kAddr>
[[gnu::always_inline]] inline void busWriteCycleAt(std::uint32_t iodirSave, std::uint32_t iodirCycle,
                                                   unsigned char writeData) {
    constexpr std::uint32_t kAddrPins = std::uint32_t{kAddr} << kBusAddrShift & kBusAddrPins;
    mmio::write32(lpc::IO0DIR, iodirCycle);
    mmio::write32(lpc::IO0CLR, kBusPins & ~kAddrPins);
    mmio::write32(lpc::IO0SET, (std::uint32_t{writeData} << kBusDataShift) | kAddrPins);
    busWriteStrobe(iodirSave);
}

[[gnu::always_inline]] inline unsigned char busReadCycle(std::uint32_t iodirSave,
                                                         std::uint32_t iodirCycle,
                                                         unsigned char readAddr) {
    mmio::write32(lpc::IO0DIR, iodirCycle);
    const std::uint32_t iopinMask = (std::uint32_t{readAddr} << kBusAddrShift) & kBusAddrPins;
    mmio::write32(lpc::IO0SET, iopinMask);
    mmio::write32(lpc::IO0CLR, ~iopinMask & kBusAddrPins);
    ssiDelay();
    ssiDelay();
    busCsAssert();
    ssiDelay();
    busReadAssert();
    ssiDelay();
    ssiDelay();
    const std::uint32_t iopinState = mmio::read32(lpc::IO0PIN);  // the chip drives D0-D7 now
    busReadNegate();
    ssiDelay();
    busCsNegate();
    ssiDelay();
    mmio::write32(lpc::IO0DIR, iodirSave);
    return static_cast<unsigned char>((iopinState >> kBusDataShift) & 0xFF);
}

// The first (or only) cycle of an operation; gives the directions for the
// cycles that follow it in the same operation.
[[gnu::always_inline]] inline BusDirections busWrite(unsigned char writeAddr,
                                                     unsigned char writeData) {
    const std::uint32_t iodirSave = mmio::read32(lpc::IO0DIR);
    const BusDirections dir(iodirSave);
    busWriteCycle(iodirSave, dir.write(), writeAddr, writeData);
    return dir;
}

[[gnu::always_inline]] inline void busWrite(unsigned char writeAddr, unsigned char writeData,
                                            const BusDirections& dir) {
    const std::uint32_t iodirSave = mmio::read32(lpc::IO0DIR);
    busWriteCycle(iodirSave, dir.write(), writeAddr, writeData);
}

[[gnu::always_inline]] inline unsigned char busRead(unsigned char readAddr) {
    const std::uint32_t iodirSave = mmio::read32(lpc::IO0DIR);
    return busReadCycle(iodirSave, BusDirections(iodirSave).read(), readAddr);
}

[[gnu::always_inline]] inline unsigned char busRead(unsigned char readAddr,
                                                    const BusDirections& dir) {
    const std::uint32_t iodirSave = mmio::read32(lpc::IO0DIR);
    return busReadCycle(iodirSave, dir.read(), readAddr);
}

}  // namespace
