// The printf-style formatter behind every log message and the load-options conversion.
//
// Conversions d i u o x X p c s with the flags '-', '+', ' ', '#', '0', a width and a precision
// (digits or '*') and the length modifiers hh, h, l, ll. %ls and %lc read UTF-16 and write UTF-8.
// There is no floating point, no %n and no positional argument: an unrecognised conversion
// ends the output where it stands.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace zimg {

// Stores at most size - 1 bytes and a NUL (nothing when size is 0, and buffer may then be
// NULL); returns the length the whole output needs, so a result of size or more means the
// stored text was cut. A multi-byte character of %ls or %lc is stored whole or not at all.
int format_to_buffer_va(char* buffer, uint64_t size, const char* format, va_list args);
int format_to_buffer(char* buffer, uint64_t size, const char* format, ...);

// Reads a field width or precision at cursor: a run of decimal digits (modulo 2^32, taken as
// signed), or '*' and the next argument as an int; anything else gives 0 and leaves the cursor.
int read_format_number(const char*& cursor, va_list& args);

}  // namespace zimg
