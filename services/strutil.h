// String helpers for console output.
#pragma once

// Prints length bytes from pData on the console, 16 to a line: offset,
// the bytes in hex and as ASCII ('.' for what does not print). Returns 0.
int strutilHexdump(const unsigned char* pData, int length);
