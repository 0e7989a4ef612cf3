// The C library's memory functions on the chip, as plain byte loops. The
// firmware moves a few bytes to a few hundred at a time (addresses,
// headers, a store record, the EEPROM page); newlib's word-at-a-time
// versions cost some 400 bytes of flash more. Built without link-time
// optimisation, whose calls of these are only made at link time, and
// without the loop-to-call optimisation, which would make each loop a call
// of itself (target/CMakeLists.txt).
#include <cstddef>
#include <cstring>

extern "C" {

void* memcpy(void* dst, const void* src, std::size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    while (n-- != 0) *d++ = *s++;
    return dst;
}

// The compiler also makes copy loops of the firmware's own into calls of
// these, memmove for one that may overlap.
void* memmove(void* dst, const void* src, std::size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (d < s) {
        while (n-- != 0) *d++ = *s++;
    } else {
        while (n-- != 0) d[n] = s[n];
    }
    return dst;
}

void* memset(void* dst, int c, std::size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    while (n-- != 0) *d++ = static_cast<unsigned char>(c);
    return dst;
}

int memcmp(const void* a, const void* b, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    for (; n != 0; --n, ++p, ++q)
        if (*p != *q) return *p - *q;
    return 0;
}

}  // extern "C"
