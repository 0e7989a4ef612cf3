#include "services/format.h"

#include <cstdint>

namespace {

struct Out {
    char* buf;
    std::size_t size;
    std::size_t len;
    void put(char c) {
        if (len + 1 < size) buf[len] = c;
        ++len;
    }
    void repeat(char c, int n) {
        while (n-- > 0) put(c);
    }
};

struct Conversion {
    bool left = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
};

// Pads `body` (with an optional '-' sign) to the conversion's width.
void emit(Out& out, const Conversion& conv, const char* body, int bodyLen, bool negative) {
    int digitsPad = conv.precision > bodyLen ? conv.precision - bodyLen : 0;
    int pad = conv.width - negative - digitsPad - bodyLen;
    bool zeroPad = conv.zero && !conv.left && conv.precision < 0;
    if (!conv.left && !zeroPad) out.repeat(' ', pad);
    if (negative) out.put('-');
    if (zeroPad) out.repeat('0', pad);
    out.repeat('0', digitsPad);
    for (int i = 0; i < bodyLen; ++i) out.put(body[i]);
    if (conv.left) out.repeat(' ', pad);
}

// Reads a width or precision; returns the first character after it.
const char* number(const char* p, int& n) {
    n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
    return p;
}

// Takes the lowest digit off v, in base 10 or 16. Without a division: the
// core has none, and the library's routine costs some 300 bytes of flash.
// v / 10 by shifts and adds (Hacker's Delight, divu10): q comes out exact
// or one short, which the remainder shows.
unsigned takeDigit(std::uint32_t& v, unsigned base) {
    if (base == 16) {
        const unsigned digit = v & 0xF;
        v >>= 4;
        return digit;
    }
    std::uint32_t q = (v >> 1) + (v >> 2);
    q += q >> 4;
    q += q >> 8;
    q += q >> 16;
    q >>= 3;
    std::uint32_t r = v - q * 10;
    if (r > 9) {
        ++q;
        r -= 10;
    }
    v = q;
    return r;
}

}  // namespace

int formatVsnprintf(char* buf, std::size_t size, const char* format, std::va_list args) {
    Out out{buf, size, 0};
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        Conversion conv;
        for (++p; *p == '-' || *p == '0'; ++p) (*p == '-' ? conv.left : conv.zero) = true;
        p = number(p, conv.width);
        if (*p == '.') p = number(p + 1, conv.precision);
        while (*p == 'l' || *p == 'h') ++p;  // int and long are both 32 bits here
        char digits[12];
        int n = 0;
        switch (*p) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X': {
                std::uint32_t v = va_arg(args, std::uint32_t);
                bool negative = (*p == 'd' || *p == 'i') && static_cast<std::int32_t>(v) < 0;
                if (negative) v = 0u - v;
                const unsigned base = (*p == 'x' || *p == 'X') ? 16 : 10;
                // One table: the digits carry the lower-case bit already,
                // and it makes the letters a-f.
                const char lower = *p == 'X' ? 0 : 0x20;
                // The lowest digit comes first: from the end of the buffer.
                char* first = digits + sizeof digits;
                if (!(v == 0 && conv.precision == 0)) {
                    do {
                        *--first = static_cast<char>("0123456789ABCDEF"[takeDigit(v, base)] | lower);
                    } while (v != 0);
                }
                emit(out, conv, first, static_cast<int>(digits + sizeof digits - first), negative);
                break;
            }
            case 'c':
                digits[0] = static_cast<char>(va_arg(args, int));
                conv.zero = false;
                conv.precision = -1;
                emit(out, conv, digits, 1, false);
                break;
            case 's': {
                const char* s = va_arg(args, const char*);
                if (s == nullptr) s = "(null)";
                while (s[n] != '\0' && (conv.precision < 0 || n < conv.precision)) ++n;
                conv.zero = false;
                conv.precision = -1;
                emit(out, conv, s, n, false);
                break;
            }
            case '\0':  // a lone '%' at the end
                --p;
                break;
            default:  // '%', or a conversion the firmware does not use: as typed
                if (*p != '%') out.put('%');
                out.put(*p);
                break;
        }
    }
    if (size != 0) buf[out.len < size ? out.len : size - 1] = '\0';
    return static_cast<int>(out.len);
}
