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

// GetMemoryMap without a buffer: the size the map has now (*map_size, written only on success)
// and its descriptor format. EFI_LOAD_ERROR when the firmware does not answer EFI_BUFFER_TOO_SMALL.
[[nodiscard]] EFI_STATUS probe_memory_map(UINTN* map_size, UINTN* descriptor_size, UINT32* descriptor_version);
[[nodiscard]] EFI_STATUS capture_memory_map(memory_map_record** record, bool install);
[[nodiscard]] EFI_STATUS allocate_pages_below(uint64_t size, uint64_t* address, uint64_t highest_address);
[[nodiscard]] EFI_STATUS allocate_and_trim_pages(uint64_t size, uint64_t* address, uint64_t highest_address,
                                                 uint64_t alignment, EFI_MEMORY_TYPE memory_type);
void free_pages_rounded(uint64_t size, uint64_t address);
[[nodiscard]] EFI_STATUS allocate_lowest_fitting_pages(uint64_t size, uint64_t alignment, uint64_t* address,
                                                       uint64_t lowest_address);
bool should_skip_soft_reserved_memory();

// ((x - 1) OR (a - 1)) + 1 for a power of two a: 0 stays 0, and a value within a - 1 of 2^64
// wraps to 0.
constexpr uint64_t align_up(uint64_t x, uint64_t a) { return ((x - 1) | (a - 1)) + 1; }

// Every page allocation is at least 64 KiB aligned, sized in 64 KiB steps and below 2^48.
constexpr uint64_t PAGE_ALLOCATION_GRANULE = 0x10000;
constexpr uint64_t HIGHEST_ALLOCATABLE_ADDRESS = 0xFFFFFFFFFFFFull;

// Whole descriptors in a captured map. A descriptor size below the descriptor's own (0 included)
// describes no usable map: the walks then see none rather than looping or reading past the data.
inline uint64_t memory_map_descriptor_count(const memory_map_record* map) {
    if (map->descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return 0;
    return map->memory_map_size / map->descriptor_size;
}

// The descriptor at byte offset `offset` of a captured map.
inline EFI_MEMORY_DESCRIPTOR* memory_map_descriptor(memory_map_record* map, uint64_t offset) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors + offset);
}

// Free conventional memory that the allocators walking the map may use: never hot-pluggable
// memory, soft-reserved memory only when should_skip_soft_reserved_memory() says no.
bool descriptor_is_eligible(const EFI_MEMORY_DESCRIPTOR* descriptor);

}  // namespace zimg
