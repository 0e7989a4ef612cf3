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
// RAM (services/iapguard.cpp). One call for every command: the command
// table is its five words.
[[gnu::noinline]] unsigned call(unsigned code, unsigned p0, unsigned p1, unsigned p2, unsigned p3) {
    unsigned command[5] = {code, p0, p1, p2, p3};
    unsigned result[5];
    result[0] = 0;
    reinterpret_cast<IapEntry>(lpc::IAP_ENTRY)(command, result);
    return result[0];
}

}  // namespace

namespace iap {

unsigned prepareSectors(unsigned first, unsigned last) { return call(kCmdPrepare, first, last, 0, 0); }

unsigned copyRamToFlash(std::uint32_t dst, const void* src, unsigned len, unsigned cclkKhz) {
    return call(kCmdCopyRamToFlash, dst, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(src)), len,
                cclkKhz);
}

unsigned eraseSectors(unsigned first, unsigned last, unsigned cclkKhz) {
    return call(kCmdErase, first, last, cclkKhz, 0);
}

unsigned blankCheckSectors(unsigned first, unsigned last) { return call(kCmdBlankCheck, first, last, 0, 0); }

}  // namespace iap
