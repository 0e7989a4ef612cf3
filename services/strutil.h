// String helpers for console output.
#pragma once

#include <cstdint>

// Prints length bytes from pData on the console, 16 to a line: offset,
// the bytes in hex and as ASCII ('.' for what does not print). Returns 0.
int strutilHexdump(const unsigned char* pData, int length);

// The one number parser of the firmware: C's strtol on a 32-bit long
// (leading blanks, a sign, base 2-36 or 0 for a C prefix, saturation at
// -0x80000000/0x7FFFFFFF, *pEnd after the number or at pStr when there is
// none), whatever the build's long. The console reads every number typed by
// the operator with it (base 10 where C code would use atoi), so the host
// build reads "123456789" in base 16 as the chip does: 0x7FFFFFFF, not a
// 64-bit value cut to its field. errno is left alone: no caller looks at
// it, and newlib's errno brings its reentrancy block (0.1 KB of flash and
// RAM). The chip's strtol and atoi are this too: newlib's come with its
// character tables, about 0.7 KB of flash.
std::int32_t strutilStrtol(const char* pStr, char** pEnd, int base);
