// In-application programming through the boot ROM (ARM only). The host
// build has its own flash model behind the same functions.
#include <cstdint>

#include "board/lpc210x.h"
#include "board/seam.h"

namespace {

constexpr unsigned kCmdPrepare = 50;
constexpr unsigned kCmdCopyRamToFlash = 51;
constexpr unsigned kCmdErase = 52;
constexpr unsigned kCmdBlankCheck = 53;

// The ROM entry is Thumb code: the call goes through a register (bx), which
// switches state on the odd address.
using IapEntry = void (*)(unsigned* command, unsigned* result);

// Interrupts stay as the caller has them: while the ROM erases or
// programs, the caller keeps the vectors and every routine that may run in
// RAM (services/iapguard.cpp).
unsigned call(unsigned (&command)[5]) {
    unsigned result[5] = {};
    reinterpret_cast<IapEntry>(lpc::IAP_ENTRY)(command, result);
    return result[0];
}

}  // namespace

namespace iap {

unsigned prepareSectors(unsigned first, unsigned last) {
    unsigned command[5] = {kCmdPrepare, first, last, 0, 0};
    return call(command);
}

unsigned copyRamToFlash(std::uint32_t dst, const void* src, unsigned len, unsigned cclkKhz) {
    unsigned command[5] = {kCmdCopyRamToFlash, dst,
                           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(src)), len,
                           cclkKhz};
    return call(command);
}

unsigned eraseSectors(unsigned first, unsigned last, unsigned cclkKhz) {
    unsigned command[5] = {kCmdErase, first, last, cclkKhz, 0};
    return call(command);
}

unsigned blankCheckSectors(unsigned first, unsigned last) {
    unsigned command[5] = {kCmdBlankCheck, first, last, 0, 0};
    return call(command);
}

}  // namespace iap
