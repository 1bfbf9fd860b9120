// Kernel placement: an aligned slot of eligible memory chosen by a 32-bit seed.
#pragma once

#include "zimg/efi.h"

namespace zimg {

// Takes ALIGN_UP(size, 64 KiB) bytes of `memory_type` pages at an `alignment`-aligned slot in
// [lowest_address, highest_address] (a lowest address of 0 stands for the alignment). Seed 0
// picks the first slot in memory-map order, 0xFFFFFFFF the last; mirrored memory wins whenever
// it offers a slot. Release with free_pages_rounded(size, *address).
[[nodiscard]] EFI_STATUS allocate_pages_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* address,
                                                       uint32_t seed, EFI_MEMORY_TYPE memory_type,
                                                       uint64_t lowest_address, uint64_t highest_address);

}  // namespace zimg
