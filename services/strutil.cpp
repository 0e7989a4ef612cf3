#include "services/strutil.h"

#include <cstdarg>
#include <cstdio>

#include "console/clichar.h"

namespace {

constexpr int kBytesPerLine = 16;

bool printable(unsigned char ch) { return ch >= 0x20 && ch < 0x7F; }

// Appends to the line at *pPos, never past size (the text is cut instead).
void append(char* pBuf, int size, int* pPos, const char* format, ...) {
    if (*pPos >= size - 1) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(pBuf + *pPos, static_cast<std::size_t>(size - *pPos), format, args);
    va_end(args);
    if (n > 0) *pPos = *pPos + n < size - 1 ? *pPos + n : size - 1;
}

}  // namespace

int strutilHexdump(const unsigned char* pData, int length) {
    if (pData == nullptr) return 0;
    int bufLen = 0;
    char* pOutBuf = clicharGetOutputBuffer(&bufLen);

    for (int offset = 0; offset < length; offset += kBytesPerLine) {
        const int count = length - offset < kBytesPerLine ? length - offset : kBytesPerLine;
        int pos = 0;
        pOutBuf[0] = '\0';
        append(pOutBuf, bufLen, &pos, "%04x ", static_cast<unsigned>(offset));
        for (int i = 0; i < kBytesPerLine; ++i) {
            // A short last line is padded so its ASCII column lines up.
            if (i < count)
                append(pOutBuf, bufLen, &pos, " %02x", pData[offset + i]);
            else
                append(pOutBuf, bufLen, &pos, "   ");
        }
        append(pOutBuf, bufLen, &pos, "  ");
        for (int i = 0; i < count; ++i) {
            const unsigned char ch = pData[offset + i];
            append(pOutBuf, bufLen, &pos, "%c", printable(ch) ? ch : '.');
        }
        append(pOutBuf, bufLen, &pos, "\r\n");
        clicharSendOutputBuffer(pOutBuf, bufLen);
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
