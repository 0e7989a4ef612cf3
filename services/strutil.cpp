#include "services/strutil.h"

#include "console/clichar.h"

namespace {

constexpr int kBytesPerLine = 16;

bool printable(unsigned char ch) { return ch >= 0x20 && ch < 0x7F; }

}  // namespace

// Each piece of a line goes out as it is formatted: the console's line is a
// stream, and no line buffer is needed.
int strutilHexdump(const unsigned char* pData, int length) {
    if (pData == nullptr) return 0;
    for (int offset = 0; offset < length; offset += kBytesPerLine) {
        const int count = length - offset < kBytesPerLine ? length - offset : kBytesPerLine;
        clicharReply("%04x ", static_cast<unsigned>(offset));
        for (int i = 0; i < kBytesPerLine; ++i) {
            // A short last line is padded so its ASCII column lines up.
            if (i < count)
                clicharReply(" %02x", pData[offset + i]);
            else
                clicharPuts("   ");
        }
        clicharPuts("  ");
        for (int i = 0; i < count; ++i) {
            const unsigned char ch = pData[offset + i];
            clicharReply("%c", printable(ch) ? ch : '.');
        }
        clicharPuts("\r\n");
    }
    return 0;
}

std::int32_t strutilStrtol(const char* pStr, char** pEnd, int base) {
    const char* p = pStr;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'z') return c - 'a' + 10;
        if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
        return 36;
    };
    // "0x" is a prefix only when a hex digit follows it; else the number is
    // the 0.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] | 0x20) == 'x' && digit(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    if (base < 2 || base > 36) {
        if (pEnd) *pEnd = const_cast<char*>(pStr);
        return 0;
    }
    // Accumulated as a magnitude, up to that of -0x80000000.
    const std::uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    const auto radix = static_cast<std::uint32_t>(base);
    std::uint32_t value = 0;
    bool any = false, over = false;
    for (int d; (d = digit(*p)) < base; ++p) {
        any = true;
        const auto digitValue = static_cast<std::uint32_t>(d);
        // No division: the core has none (the library's costs ~300 bytes).
        std::uint32_t scaled;
        if (__builtin_mul_overflow(value, radix, &scaled) || scaled > limit - digitValue)
            over = true;
        else
            value = scaled + digitValue;
    }
    if (pEnd) *pEnd = const_cast<char*>(any ? p : pStr);
    if (over) value = limit;
    // Two's complement: the magnitude 0x80000000 negated is -0x80000000.
    return static_cast<std::int32_t>(negative ? 0u - value : value);
}
