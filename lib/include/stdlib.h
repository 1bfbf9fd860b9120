/* Freestanding <stdlib.h> for the target build. The stub gives the libraries no allocator:
   malloc and calloc always fail, free does nothing. */
#ifndef ZIMG_FREESTANDING_STDLIB_H
#define ZIMG_FREESTANDING_STDLIB_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void free(void* ptr);
long long strtoll(const char* nptr, char** endptr, int base);
#ifdef __cplusplus
}
#endif
#endif
