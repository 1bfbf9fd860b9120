// Inflation on AArch64, run under qemu-aarch64 by bench/target_inflate.sh, which builds this
// harness as a static AArch64 Linux program. It decodes the zstd frame of a boot image made by
// mkzimg, in place inside the loaded file, into 64 KiB-aligned pages, side by side:
//   - image:      the decoder objects of the target build, exactly as they go into the image,
//                 with the C library's copy and fill;
//   - image+stub: the same objects with their copies and fills going through the stub's
//                 memmove/memset (the target build's object) and so through CopyMem/SetMem,
//                 which this harness supplies as plain routines, as the firmware does;
//   - strict:     the same sources with the target build's flags and -mstrict-align, as code
//                 that runs with the MMU off must be built, with the C library's copy and fill;
//   - default:    the same zstd sources built with the compiler's default flags (-O2).
// Each decoder's symbols carry a prefix (llvm-objcopy --prefix-symbols), so that all three live
// in one program; the prefixed C library references come back to the routines below.
//
//   target_inflate_harness BOOT_IMAGE KERNEL_IMAGE ROUNDS
//
// Every decode is checked against the kernel image, into a destination poisoned before it. Each
// round runs the sides in a rotated order; the best time of each side over ROUNDS rounds is
// the figure, and the median and slowest, and the ratios within each round, show the spread.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/entry.h"
#include "core/inflate.h"
#include "core/memory.h"
#include "lib/byte_order.h"

namespace zimg {
EFI_SYSTEM_TABLE* system_table;
}

#define DECODER(prefix)                                                                                 \
    extern "C" {                                                                                        \
    void* prefix##ZSTD_initStaticDCtx(void* workspace, size_t size);                                    \
    size_t prefix##ZSTD_decompressDCtx(void* dctx, void* dst, size_t capacity, const void* src, size_t size); \
    unsigned prefix##ZSTD_isError(size_t code);                                                         \
    const char* prefix##ZSTD_getErrorName(size_t code);                                                 \
    }

#define LIBC_COPY_AND_FILL(prefix)                                                                      \
    extern "C" {                                                                                        \
    void* prefix##memcpy(void* d, const void* s, size_t n) { return memcpy(d, s, n); }                 \
    void* prefix##memmove(void* d, const void* s, size_t n) { return memmove(d, s, n); }               \
    void* prefix##memset(void* p, int v, size_t n) { return memset(p, v, n); }                         \
    }

// The decoder is given no allocator; these only satisfy its references.
#define NO_ALLOCATOR(prefix)                                                                            \
    extern "C" {                                                                                        \
    void* prefix##malloc(size_t) { return nullptr; }                                                   \
    void* prefix##calloc(size_t, size_t) { return nullptr; }                                           \
    void prefix##free(void*) {}                                                                         \
    }

DECODER(image_)
DECODER(stubpath_)
DECODER(strict_)
DECODER(default_)
LIBC_COPY_AND_FILL(image_)
LIBC_COPY_AND_FILL(strict_)
LIBC_COPY_AND_FILL(default_)
NO_ALLOCATOR(image_)
NO_ALLOCATOR(stubpath_)
NO_ALLOCATOR(strict_)
NO_ALLOCATOR(default_)

// As in the image, memcpy is memmove, and both are the stub's.
extern "C" {
void* stubpath_memcpy(void* d, const void* s, size_t n) { return zimg::memmove(d, s, n); }
void* stubpath_memmove(void* d, const void* s, size_t n) { return zimg::memmove(d, s, n); }
void* stubpath_memset(void* p, int v, size_t n) { return zimg::memset(p, v, n); }
}

namespace {

VOID EFIAPI copy_mem(VOID* destination, const VOID* source, UINTN length) { memmove(destination, source, length); }

VOID EFIAPI set_mem(VOID* buffer, UINTN size, UINT8 value) { memset(buffer, value, size); }

struct side {
    const char* name;
    void* (*init)(void*, size_t);
    size_t (*decompress)(void*, void*, size_t, const void*, size_t);
    unsigned (*is_error)(size_t);
    const char* (*error_name)(size_t);
};

side sides[] = {
    {"image", image_ZSTD_initStaticDCtx, image_ZSTD_decompressDCtx, image_ZSTD_isError, image_ZSTD_getErrorName},
    {"image+stub", stubpath_ZSTD_initStaticDCtx, stubpath_ZSTD_decompressDCtx, stubpath_ZSTD_isError,
     stubpath_ZSTD_getErrorName},
    {"strict", strict_ZSTD_initStaticDCtx, strict_ZSTD_decompressDCtx, strict_ZSTD_isError, strict_ZSTD_getErrorName},
    {"default", default_ZSTD_initStaticDCtx, default_ZSTD_decompressDCtx, default_ZSTD_isError,
     default_ZSTD_getErrorName},
};
constexpr int side_count = sizeof(sides) / sizeof(sides[0]);

// The whole file in 64 KiB-aligned memory, as the firmware loads an image on a page boundary;
// NULL when it cannot be read.
uint8_t* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return nullptr;
    fseek(f, 0, SEEK_END);
    const long length = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t* data = length > 0 ? static_cast<uint8_t*>(aligned_alloc(0x10000, (length + 0xFFFF) & ~0xFFFFul)) : nullptr;
    const bool ok = data != nullptr && fread(data, 1, length, f) == static_cast<size_t>(length);
    fclose(f);
    if (!ok) {
        free(data);
        return nullptr;
    }
    *size = static_cast<size_t>(length);
    return data;
}

struct spread {
    double low, median, high;
};

int compare_doubles(const void* a, const void* b) {
    const double x = *static_cast<const double*>(a), y = *static_cast<const double*>(b);
    return (x > y) - (x < y);
}

// The lowest, median and highest of value(round's times, side) over the rounds.
spread spread_of(const double* times, int rounds, int side, double (*value)(const double*, int)) {
    double* v = static_cast<double*>(malloc(sizeof(double) * rounds));
    if (v == nullptr) return {0, 0, 0};
    for (int round = 0; round < rounds; ++round) v[round] = value(times + round * side_count, side);
    qsort(v, rounds, sizeof(double), compare_doubles);
    const spread s{v[0], v[rounds / 2], v[rounds - 1]};
    free(v);
    return s;
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || atoi(argv[3]) < 1) {
        fprintf(stderr, "usage: %s BOOT_IMAGE KERNEL_IMAGE ROUNDS\n", argv[0]);
        return 2;
    }
    size_t file_size = 0, kernel_size = 0;
    const uint8_t* file = read_file(argv[1], &file_size);
    const uint8_t* kernel = read_file(argv[2], &kernel_size);
    if (file == nullptr || kernel == nullptr) {
        fprintf(stderr, "cannot read %s\n", file == nullptr ? argv[1] : argv[2]);
        return 1;
    }
    // The container header names the frame; the inflated-size word follows it.
    const uint32_t offset = file_size >= 0x40 ? zimg::read_little_endian_u32(file + 0x08) : 0;
    const uint32_t frame_size = file_size >= 0x40 ? zimg::read_little_endian_u32(file + 0x0C) : 0;
    if (offset == 0 || uint64_t{offset} + frame_size + 4 > file_size) {
        fprintf(stderr, "%s: no payload where its container header says\n", argv[1]);
        return 1;
    }
    const uint8_t* frame = file + offset;
    const size_t inflated = zimg::read_little_endian_u32(frame + frame_size);
    if (inflated != kernel_size) {
        fprintf(stderr, "the size word says %zu bytes, the kernel image has %zu\n", inflated, kernel_size);
        return 1;
    }

    EFI_BOOT_SERVICES boot_services{};
    boot_services.CopyMem = copy_mem;
    boot_services.SetMem = set_mem;
    EFI_SYSTEM_TABLE table{};
    table.BootServices = &boot_services;
    zimg::system_table = &table;

    void* workspace = aligned_alloc(0x10000, 0x20000);
    uint8_t* out = static_cast<uint8_t*>(aligned_alloc(0x10000, (inflated + 0xFFFF) & ~size_t{0xFFFF}));
    if (workspace == nullptr || out == nullptr) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    memset(out, 0, inflated);  // the pages exist before the first decode

    const int rounds = atoi(argv[3]);
    double* times = static_cast<double*>(calloc(static_cast<size_t>(rounds) * side_count, sizeof(double)));
    if (times == nullptr) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < side_count; ++k) {
            const int index = (round + k) % side_count;
            side& s = sides[index];
            memset(out, 0xA5, inflated);
            const double start = now();
            void* dctx = s.init(workspace, zimg::INFLATION_WORKSPACE_SIZE);
            const size_t n = dctx ? s.decompress(dctx, out, inflated, frame, frame_size) : 0;
            const double seconds = now() - start;
            if (dctx == nullptr || s.is_error(n) || n != inflated || memcmp(out, kernel, inflated) != 0) {
                fprintf(stderr, "%s: %s\n", s.name,
                        dctx == nullptr ? "no context in the workspace"
                        : s.is_error(n) ? s.error_name(n)
                                        : "the inflated image differs from the kernel image");
                return 1;
            }
            times[round * side_count + index] = seconds;
        }
    }

    printf("%zu MiB inflated from a %u-byte frame, %d rounds (fastest, median, slowest):\n", inflated >> 20,
           frame_size, rounds);
    spread spreads[side_count];
    for (int k = 0; k < side_count; ++k) {
        spreads[k] = spread_of(times, rounds, k, [](const double* t, int k) { return t[k]; });
        printf("  %-11s %.3f s  %.3f s  %.3f s\n", sides[k].name, spreads[k].low, spreads[k].median, spreads[k].high);
    }
    // Each round's ratio compares runs made moments apart, so their range shows how far one
    // round can be from another on a shared machine.
    printf("speed against the default-flag decoder (higher is faster): fastest against fastest, then the\n"
           "lowest, median and highest ratio within one round:\n");
    for (int k = 0; k + 1 < side_count; ++k) {
        const spread r = spread_of(times, rounds, k,
                                   [](const double* t, int k) { return t[side_count - 1] / t[k]; });
        printf("  %-11s %.3fx  (%.3fx  %.3fx  %.3fx)\n", sides[k].name,
               spreads[side_count - 1].low / spreads[k].low, r.low, r.median, r.high);
    }
    free(times);
    return 0;
}
