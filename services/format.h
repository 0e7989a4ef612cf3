// A small formatter for the chip's snprintf: the conversions the firmware
// uses (d i u x X c s p %, flags '-' and '0', width and precision, also as
// '*', length modifiers hh h l ll z), with C99's bounded semantics: at most
// size - 1 characters and a NUL are stored, and the length the whole text
// would have is returned. newlib's own costs about 5 KB of flash.
#pragma once

#include <cstdarg>
#include <cstddef>

int formatVsnprintf(char* buf, std::size_t size, const char* format, std::va_list args);
