// The C library symbols that zstd and libfdt link against, provided by the stub's own routines.
// Only the target build has them: the host build keeps its own libc.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "core/memory.h"
#include "lib/strings.h"

extern "C" {

void* memmove(void* destination, const void* source, size_t count) {
    return zimg::memmove(destination, source, count);
}

// Every copy goes through memmove: the overlap check costs nothing next to the copy.
void* memcpy(void* destination, const void* source, size_t count) __attribute__((alias("memmove")));

void* memset(void* destination, int value, size_t count) { return zimg::memset(destination, value, count); }

int memcmp(const void* a, const void* b, size_t count) { return zimg::memcmp(a, b, count); }

void* memchr(const void* memory, int value, size_t count) {
    return const_cast<void*>(zimg::memchr(memory, value, count));
}

size_t strlen(const char* text) { return zimg::strlen(text); }

size_t strnlen(const char* text, size_t limit) { return zimg::strnlen(text, limit); }

int strcmp(const char* a, const char* b) { return zimg::strcmp(a, b); }

int strncmp(const char* a, const char* b, size_t limit) { return zimg::strncmp(a, b, limit); }

char* strstr(const char* haystack, const char* needle) { return const_cast<char*>(zimg::strstr(haystack, needle)); }

char* strrchr(const char* text, int value) { return const_cast<char*>(zimg::strrchr(text, value)); }

long long strtoll(const char* text, char** end, int base) {
    return zimg::strtoll(text, const_cast<const char**>(end), base);
}

// The libraries get no allocator: zstd works in a workspace the stub hands it, libfdt in the
// caller's buffers.
void* malloc(size_t) { return nullptr; }

void* calloc(size_t, size_t) { return nullptr; }

void free(void*) {}

}  // extern "C"
