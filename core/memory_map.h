// Memory-map record and page allocation.
#pragma once

#include "zimg/efi.h"

namespace zimg {

// The firmware's memory map with a 40-byte header. Published for the kernel under
// MEMORY_MAP_TABLE_GUID, so the layout is a format.
struct memory_map_record {
    uint64_t memory_map_size;
    uint64_t descriptor_size;
    uint32_t descriptor_version;
    uint32_t reserved;
    uint64_t map_key;
    uint64_t buffer_capacity;
    uint8_t descriptors[];
};
static_assert(sizeof(memory_map_record) == 0x28);
static_assert(__builtin_offsetof(memory_map_record, descriptor_version) == 0x10);
static_assert(__builtin_offsetof(memory_map_record, map_key) == 0x18);
static_assert(__builtin_offsetof(memory_map_record, buffer_capacity) == 0x20);

constexpr EFI_GUID MEMORY_MAP_TABLE_GUID = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

[[nodiscard]] EFI_STATUS capture_memory_map(memory_map_record** record, bool install);
[[nodiscard]] EFI_STATUS allocate_pages_below(uint64_t size, uint64_t* address, uint64_t highest_address);
[[nodiscard]] EFI_STATUS allocate_and_trim_pages(uint64_t size, uint64_t* address, uint64_t highest_address,
                                                 uint64_t alignment, EFI_MEMORY_TYPE memory_type);
void free_pages_rounded(uint64_t size, uint64_t address);
[[nodiscard]] EFI_STATUS allocate_lowest_fitting_pages(uint64_t size, uint64_t alignment, uint64_t* address,
                                                       uint64_t lowest_address);
bool should_skip_soft_reserved_memory();

}  // namespace zimg
