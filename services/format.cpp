#include "services/format.h"

#include <cstdint>

namespace {

// Collects output, storing what fits and counting all of it.
class Sink {
public:
    Sink(char* buf, std::size_t size) : buf_(buf), size_(size) {}
    void put(char c) {
        if (len_ + 1 < size_) buf_[len_] = c;
        ++len_;
    }
    void repeat(char c, int n) {
        while (n-- > 0) put(c);
    }
    int finish() {
        if (size_ != 0) buf_[len_ < size_ ? len_ : size_ - 1] = '\0';
        return static_cast<int>(len_);
    }

private:
    char* buf_;
    std::size_t size_;
    std::size_t len_ = 0;
};

struct Conversion {
    bool left = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
};

void emit(Sink& out, const Conversion& conv, const char* body, int bodyLen, const char* prefix = "") {
    int prefixLen = 0;
    while (prefix[prefixLen] != '\0') ++prefixLen;
    int digitsPad = conv.precision > bodyLen ? conv.precision - bodyLen : 0;
    int pad = conv.width - prefixLen - digitsPad - bodyLen;
    bool zeroPad = conv.zero && !conv.left && conv.precision < 0;
    if (!conv.left && !zeroPad) out.repeat(' ', pad);
    for (int i = 0; i < prefixLen; ++i) out.put(prefix[i]);
    if (zeroPad) out.repeat('0', pad);
    out.repeat('0', digitsPad);
    for (int i = 0; i < bodyLen; ++i) out.put(body[i]);
    if (conv.left) out.repeat(' ', pad);
}

void emitNumber(Sink& out, Conversion conv, unsigned long long value, unsigned base, bool upper,
                bool negative) {
    char digits[24];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Precision 0 with the value 0 prints no digits.
    if (!(value == 0 && conv.precision == 0)) {
        do {
            digits[n++] = set[value % base];
            value /= base;
        } while (value != 0);
    }
    char body[24];
    for (int i = 0; i < n; ++i) body[i] = digits[n - 1 - i];
    emit(out, conv, body, n, negative ? "-" : "");
}

}  // namespace

int formatVsnprintf(char* buf, std::size_t size, const char* format, std::va_list args) {
    Sink out(buf, size);
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        Conversion conv;
        for (++p;; ++p) {
            if (*p == '-') conv.left = true;
            else if (*p == '0') conv.zero = true;
            else if (*p != ' ' && *p != '+' && *p != '#') break;
        }
        if (*p == '*') {
            conv.width = va_arg(args, int);
            if (conv.width < 0) {
                conv.left = true;
                conv.width = -conv.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') conv.width = conv.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            conv.precision = 0;
            if (*p == '*') {
                conv.precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') conv.precision = conv.precision * 10 + (*p++ - '0');
            }
        }
        int longs = 0;  // -1 h, -2 hh, 1 l, 2 ll, 3 z
        for (;; ++p) {
            if (*p == 'l') longs = longs < 1 ? 1 : 2;
            else if (*p == 'h') longs = longs == -1 ? -2 : -1;
            else if (*p == 'z') longs = 3;
            else break;
        }
        switch (*p) {
            case 'd':
            case 'i': {
                long long v = longs >= 2 ? va_arg(args, long long)
                            : longs == 1 ? va_arg(args, long)
                            : longs == 3 ? static_cast<long long>(va_arg(args, std::ptrdiff_t))
                                         : va_arg(args, int);
                if (longs == -1) v = static_cast<short>(v);
                if (longs == -2) v = static_cast<signed char>(v);
                unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                               : static_cast<unsigned long long>(v);
                emitNumber(out, conv, mag, 10, false, v < 0);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long v = longs == 2 ? va_arg(args, unsigned long long)
                                     : longs == 1 ? va_arg(args, unsigned long)
                                     : longs == 3 ? va_arg(args, std::size_t)
                                                  : va_arg(args, unsigned int);
                if (longs == -1) v = static_cast<unsigned short>(v);
                if (longs == -2) v = static_cast<unsigned char>(v);
                emitNumber(out, conv, v, *p == 'u' ? 10 : 16, *p == 'X', false);
                break;
            }
            case 'p': {
                auto v = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
                conv.precision = -1;
                Conversion hex = conv;
                char body[2 * sizeof v];
                int n = 0;
                do {
                    body[n++] = "0123456789abcdef"[v & 0xF];
                    v >>= 4;
                } while (v != 0);
                for (int i = 0; i < n / 2; ++i) {
                    char t = body[i];
                    body[i] = body[n - 1 - i];
                    body[n - 1 - i] = t;
                }
                emit(out, hex, body, n, "0x");
                break;
            }
            case 'c': {
                char c = static_cast<char>(va_arg(args, int));
                conv.precision = -1;
                conv.zero = false;
                emit(out, conv, &c, 1);
                break;
            }
            case 's': {
                const char* s = va_arg(args, const char*);
                if (s == nullptr) s = "(null)";
                int n = 0;
                while (s[n] != '\0' && (conv.precision < 0 || n < conv.precision)) ++n;
                conv.precision = -1;
                conv.zero = false;
                emit(out, conv, s, n);
                break;
            }
            case '%': out.put('%'); break;
            case '\0': return out.finish();  // a lone '%' at the end
            default:  // unknown conversion: shown as typed
                out.put('%');
                out.put(*p);
                break;
        }
    }
    return out.finish();
}
