// Network byte order, byte by byte: the ARM7TDMI rotates unaligned word
// loads, and packet fields lie at any offset.
#pragma once

#include "uip/uip.h"

namespace uipbytes {
u16_t get16(const u8_t* p);
u32_t get32(const u8_t* p);
void put16(u8_t* p, unsigned v);
void put32(u8_t* p, u32_t v);
}  // namespace uipbytes
