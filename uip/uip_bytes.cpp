#include "uip/uip_bytes.h"

namespace uipbytes {

// Sums rather than ORs: GCC takes the OR of shifted bytes for a swapped
// wider load, which this core cannot do unaligned, and builds it from the
// bytes and then swaps them, twice the code.
u16_t get16(const u8_t* p) { return static_cast<u16_t>(p[0] * 256u + p[1]); }
u32_t get32(const u8_t* p) { return (get16(p) * 256u + p[2]) * 256u + p[3]; }
void put16(u8_t* p, unsigned v) {
    p[0] = static_cast<u8_t>(v >> 8);
    p[1] = static_cast<u8_t>(v);
}
// Out of line: inline, each field's four stores at a fixed place in
// uip_buf would each need its address worked out (Thumb stores reach 31
// bytes past a register), which costs more than the call.
[[gnu::noinline]] void put32(u8_t* p, u32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

}  // namespace uipbytes
