// String helpers for console output.
#pragma once

// Prints length bytes from pData on the console, 16 to a line: offset,
// the bytes in hex and as ASCII ('.' for what does not print). Returns 0.
int strutilHexdump(const unsigned char* pData, int length);

// C's strtol (leading blanks, a sign, base 2-36 or 0 for a C prefix,
// saturation at LONG_MIN/LONG_MAX, *pEnd after the number or at pStr when
// there is none), but errno is left alone: no caller looks at it, and
// newlib's errno brings its reentrancy block (0.1 KB of flash and RAM).
// The chip's strtol and atoi: newlib's come with its character tables,
// about 0.7 KB of flash.
long strutilStrtol(const char* pStr, char** pEnd, int base);
