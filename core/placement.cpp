// Kernel placement. Every eligible region is cut into candidate slots spaced by the alignment
// where the whole image fits; the seed is mapped evenly onto the slots, so a random seed gives
// a random placement and the all-ones seed the last slot in memory-map order.
#include "core/placement.h"

#include "core/entry.h"
#include "core/memory_map.h"

namespace zimg {

namespace {

// The lowest aligned start in the region at or above `lowest`; 0 when it would wrap past 2^64.
uint64_t first_slot(const EFI_MEMORY_DESCRIPTOR* descriptor, uint64_t lowest, uint64_t alignment) {
    const uint64_t from = descriptor->PhysicalStart > lowest ? descriptor->PhysicalStart : lowest;
    const uint64_t first = align_up(from, alignment);
    return first < from ? 0 : first;
}

uint64_t count_slots(const EFI_MEMORY_DESCRIPTOR* descriptor, uint64_t size, uint64_t alignment, unsigned shift,
                     uint64_t lowest, uint64_t highest) {
    if (!descriptor_is_eligible(descriptor)) return 0;

    const uint64_t start = descriptor->PhysicalStart;
    const uint64_t pages = descriptor->NumberOfPages;
    // An empty region has no last byte; one that would run past 2^64 is cut there (and then by
    // the highest address).
    if (pages == 0) return 0;
    uint64_t end = pages > ~start / EFI_PAGE_SIZE ? ~0ull : start + pages * EFI_PAGE_SIZE - 1;
    if (end > highest) end = highest;
    if (end < size) return 0;

    const uint64_t first = first_slot(descriptor, lowest, alignment);
    if (first == 0) return 0;
    const uint64_t last = (end - size + 1) & ~(alignment - 1);
    return last >= first ? ((last - first) >> shift) + 1 : 0;
}

}  // namespace

EFI_STATUS allocate_pages_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t seed,
                                         EFI_MEMORY_TYPE memory_type, uint64_t lowest_address,
                                         uint64_t highest_address) {
    memory_map_record* map = nullptr;
    EFI_STATUS status = capture_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    if (alignment < PAGE_ALLOCATION_GRANULE) alignment = PAGE_ALLOCATION_GRANULE;
    const uint64_t lowest = lowest_address == 0 ? alignment : lowest_address;
    const uint64_t rounded = align_up(size, PAGE_ALLOCATION_GRANULE);
    const unsigned shift = 63 - static_cast<unsigned>(__builtin_clzll(alignment));

    status = EFI_OUT_OF_RESOURCES;
    // A size within 64 KiB of 2^64 fits nowhere (it would round to nothing).
    const uint64_t descriptors_end = memory_map_descriptor_count(map) * map->descriptor_size;
    if (map->memory_map_size != 0 && (size == 0 || rounded != 0)) {
        // The count is kept in each descriptor's VirtualStart of the private copy, so that the
        // walk below reads back exactly what was counted.
        uint64_t total = 0;
        uint64_t mirrored = 0;
        for (uint64_t offset = 0; offset < descriptors_end; offset += map->descriptor_size) {
            EFI_MEMORY_DESCRIPTOR* descriptor = memory_map_descriptor(map, offset);
            const uint64_t slots = count_slots(descriptor, rounded, alignment, shift, lowest, highest_address);
            descriptor->VirtualStart = slots;
            total += slots;
            if (descriptor->Attribute & EFI_MEMORY_MORE_RELIABLE) mirrored += slots;
        }

        // (n x seed) >> 32 lies in [0, n - 1]; the product is taken in 128 bits so that it
        // stays exact for more than 2^32 slots too.
        const uint64_t n = mirrored != 0 ? mirrored : total;
        uint64_t target = static_cast<uint64_t>((static_cast<unsigned __int128>(n) * seed) >> 32);

        for (uint64_t offset = 0; n != 0 && offset < descriptors_end; offset += map->descriptor_size) {
            const EFI_MEMORY_DESCRIPTOR* descriptor = memory_map_descriptor(map, offset);
            if (mirrored != 0 && !(descriptor->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
            const uint64_t slots = descriptor->VirtualStart;
            if (target >= slots) {
                target -= slots;
                continue;
            }
            // One attempt: a refused slot (the map changed since the copy) ends the placement.
            EFI_PHYSICAL_ADDRESS base = first_slot(descriptor, lowest, alignment) + target * alignment;
            status = system_table->BootServices->AllocatePages(AllocateAddress, memory_type, rounded / EFI_PAGE_SIZE,
                                                                &base);
            if (status == EFI_SUCCESS) *address = base;
            break;
        }
    }

    (void)system_table->BootServices->FreePool(map);
    return status;
}

}  // namespace zimg
