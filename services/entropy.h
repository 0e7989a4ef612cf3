// The secret of the TCP/IP stack (its initial sequence numbers and SYN
// cookies). The controller has no random number generator, so this mixes
// what differs from one board and one boot to the next: a boot counter kept
// in the non-volatile store ("boots"), the MAC address, and timer 0's count
// at the first console character and at the first received frame. When
// those arrive is the outside world's doing, not the crystal's, so from
// boot to boot their counts (17 ns each) scatter over far more than a few
// counts.
#pragma once

#include <cstdint>

// Sources of entropyCapture.
constexpr unsigned ENTROPY_UART = 0x01;
constexpr unsigned ENTROPY_FRAME = 0x02;

// Counts this boot in the store and mixes the count in. At start-up, with
// interrupts off. Returns 0 (a store that fails costs only the count).
int entropyInit(void);
// Mixes a value in (start-up, interrupts off).
void entropyAdd(std::uint32_t value);
// For interrupt routines: mixes in timer 0's count, the first time each
// source calls only.
void entropyCapture(unsigned source);
// The 64-bit key made of all that. Mixing stops at the first call, so the
// key stays the same for the rest of the boot.
void entropyKey(std::uint32_t key[2]);
