/* Freestanding <string.h> for the target build: the routines the stub provides itself. */
#ifndef ZIMG_FREESTANDING_STRING_H
#define ZIMG_FREESTANDING_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* memcpy(void* dest, const void* src, size_t n);
/* The two ranges may overlap here, which memcpy does not allow. */
void* memmove(void* dest, const void* src, size_t n);
void* memset(void* s, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
/* The search routines return non-const pointers as C declares them, while their zimg::
   counterparts in lib/strings.h return const ones. */
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t maxlen);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strstr(const char* haystack, const char* needle);
char* strrchr(const char* s, int c);
#ifdef __cplusplus
}
#endif
#endif
