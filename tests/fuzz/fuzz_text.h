// Fuzz input as the C strings the stub reads.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace fuzzfw {

// A copy of `size` bytes and a NUL behind them, in an allocation of exactly size + 1 bytes, so
// that a read past the NUL at the end is a sanitizer report. Given back with free().
inline char* terminated_copy(const void* bytes, size_t size) {
    char* copy = static_cast<char*>(malloc(size + 1));
    memcpy(copy, bytes, size);
    copy[size] = 0;
    return copy;
}

}  // namespace fuzzfw
