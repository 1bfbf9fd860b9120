// Memory copy and fill: the firmware's CopyMem/SetMem while Boot Services are reachable,
// byte loops otherwise. The target build exports them as the C memmove/memcpy/memset.
#pragma once

#include <stdint.h>

namespace zimg {

void* memmove(void* destination, const void* source, uint64_t count);
void* memset(void* destination, int value, uint64_t count);

}  // namespace zimg
