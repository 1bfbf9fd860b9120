// The freestanding string and memory routines besides the copy and fill (core/memory.h). The
// stub calls them as zimg:: functions; the target build also exports them under their C names
// for zstd and libfdt (arch/aarch64/c_symbols.cpp), while the host build keeps its own libc.
#pragma once

#include <stdint.h>

// The routines that stand in for the C library are written as plain loops; this keeps the
// optimiser from recognising such a loop as the library call it implements, which in the
// target build would be a call to the routine itself.
#if defined(__clang__)
#define ZIMG_NO_BUILTIN __attribute__((no_builtin))
#else
#define ZIMG_NO_BUILTIN __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif

namespace zimg {

int memcmp(const void* a, const void* b, uint64_t count);
const void* memchr(const void* memory, int value, uint64_t count);
uint64_t strlen(const char* text);
uint64_t strnlen(const char* text, uint64_t limit);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, uint64_t limit);
const char* strstr(const char* haystack, const char* needle);
const char* strrchr(const char* text, int value);
// The option grammars' signed reader: a leading '-' negates what parse_unsigned_number reads
// from the rest with the same base; no '+', no white-space skip, no overflow check (wrapping).
long long strtoll(const char* text, const char** end, int base);

}  // namespace zimg
