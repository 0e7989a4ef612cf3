// Erasing and programming the flash through the boot ROM, with the console
// still receiving.
//
// While the ROM erases (on the order of 400 ms a sector) or programs
// (about 1 ms a page), the flash cannot be read: neither the vectors nor
// any routine there may run. For the call the vectors come from RAM
// (MEMMAP = 2) and the VIC lets only UART0 through, whose receive routine
// is in RAM: typed and pasted characters keep arriving. The other sources
// wait in the VIC until the call is over. Task context only.
#pragma once

#include <cstdint>

// The boot ROM's status code, as iap::eraseSectors and iap::copyRamToFlash.
unsigned iapguardErase(unsigned first, unsigned last, unsigned cclkKhz);
unsigned iapguardCopy(std::uint32_t dst, const void* src, unsigned len, unsigned cclkKhz);
