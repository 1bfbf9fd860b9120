// The printf-style formatter behind every log message and the load-options conversion.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace zimg {

// Stores at most size - 1 bytes and a NUL (nothing when size is 0); returns the length the
// whole output needs.
int format_to_buffer_va(char* buffer, uint64_t size, const char* format, va_list args);
int format_to_buffer(char* buffer, uint64_t size, const char* format, ...);

}  // namespace zimg
