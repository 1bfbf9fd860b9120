/* libfdt's environment for both builds: fixed-width types, the string routines, and the
   big-endian conversions of the flattened device-tree format. */
#ifndef LIBFDT_ENV_H
#define LIBFDT_ENV_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __CHECKER__
/* Under the sparse checker the device-tree types become distinct from plain integers, so a field
   used without conversion is reported; elsewhere both macros are empty and nothing is caught. */
#define FDT_FORCE __attribute__((force))
#define FDT_BITWISE __attribute__((bitwise))
#else
#define FDT_FORCE
#define FDT_BITWISE
#endif

typedef uint16_t FDT_BITWISE fdt16_t;
typedef uint32_t FDT_BITWISE fdt32_t;
typedef uint64_t FDT_BITWISE fdt64_t;

static inline uint16_t fdt16_to_cpu(fdt16_t x) { return __builtin_bswap16((FDT_FORCE uint16_t)x); }
static inline fdt16_t cpu_to_fdt16(uint16_t x) { return (FDT_FORCE fdt16_t)__builtin_bswap16(x); }
/* The swap is unconditional, which is right only on a little-endian CPU: the stored bytes 00 00 00
   10 load there as 0x10000000 and come back as 0x10. */
static inline uint32_t fdt32_to_cpu(fdt32_t x) { return __builtin_bswap32((FDT_FORCE uint32_t)x); }
static inline fdt32_t cpu_to_fdt32(uint32_t x) { return (FDT_FORCE fdt32_t)__builtin_bswap32(x); }
static inline uint64_t fdt64_to_cpu(fdt64_t x) { return __builtin_bswap64((FDT_FORCE uint64_t)x); }
static inline fdt64_t cpu_to_fdt64(uint64_t x) { return (FDT_FORCE fdt64_t)__builtin_bswap64(x); }

#endif /* LIBFDT_ENV_H */
