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
