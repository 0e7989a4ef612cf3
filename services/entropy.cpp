#include "services/entropy.h"

#include "board/lpc210x.h"
#include "board/seam.h"
#include "services/nvstore.h"

namespace {

// Two words, mixed as values come; the interrupt routines and the task
// never mix at once (the task mixes only while interrupts are off, and
// once it has sealed the key the routines no longer do).
volatile std::uint32_t pool[2];
volatile unsigned captured;  // sources seen; kSealed once the key is out
constexpr unsigned kSealed = 0x80;

}  // namespace

void entropyAdd(std::uint32_t value) {
    const std::uint32_t a = (pool[0] ^ value) * 0x9E3779B1u;  // odd: no value is lost
    pool[0] = a;
    pool[1] = (pool[1] << 7 | pool[1] >> 25) + a;
}

void entropyCapture(unsigned source) {
    if (captured & (source | kSealed)) return;
    captured = captured | source;
    entropyAdd(mmio::read32(lpc::T0_BASE + lpc::TTC));
}

void entropyKey(std::uint32_t key[2]) {
    captured = captured | kSealed;
    key[0] = pool[0];
    key[1] = pool[1];
}

int entropyInit(void) {
    std::uint32_t boots = 0;
    unsigned char length = sizeof boots;
    (void)nvstoreRead("boots", &boots, &length);
    ++boots;
    (void)nvstoreWrite("boots", &boots, sizeof boots);
    entropyAdd(boots);
    return 0;
}
