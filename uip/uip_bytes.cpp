#include "uip/uip_bytes.h"

namespace uipbytes {

u16_t get16(const u8_t* p) { return static_cast<u16_t>(p[0] << 8 | p[1]); }
u32_t get32(const u8_t* p) { return static_cast<u32_t>(get16(p)) << 16 | get16(p + 2); }
void put16(u8_t* p, unsigned v) {
    p[0] = static_cast<u8_t>(v >> 8);
    p[1] = static_cast<u8_t>(v);
}
void put32(u8_t* p, u32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

}  // namespace uipbytes
