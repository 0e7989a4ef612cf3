// A small formatter for the chip's snprintf: the conversions the firmware
// uses (d i u x X c s %, flags '-' and '0', width and precision, length
// modifiers h hh l accepted), with C99's bounded semantics: at most
// size - 1 characters and a NUL are stored, and the length the whole text
// would have is returned. Numbers are 32-bit, as on the chip. newlib's own
// formatter costs about 5 KB of flash.
#pragma once

#include <cstdarg>
#include <cstddef>

int formatVsnprintf(char* buf, std::size_t size, const char* format, std::va_list args);
