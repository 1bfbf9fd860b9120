// Page allocation: aligned below a limit by over-allocating and trimming, the lowest fitting
// pages by walking the map, and the matching release.
#include "core/entry.h"
#include "core/memory_map.h"

namespace zimg {

EFI_STATUS allocate_pages_below(uint64_t size, uint64_t* address, uint64_t highest_address) {
    return allocate_and_trim_pages(size, address, highest_address, PAGE_ALLOCATION_GRANULE, EfiLoaderData);
}

EFI_STATUS allocate_and_trim_pages(uint64_t size, uint64_t* address, uint64_t highest_address, uint64_t alignment,
                                   EFI_MEMORY_TYPE memory_type) {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;

    const uint64_t highest = highest_address < HIGHEST_ALLOCATABLE_ADDRESS ? highest_address : HIGHEST_ALLOCATABLE_ADDRESS;
    if (alignment < PAGE_ALLOCATION_GRANULE) alignment = PAGE_ALLOCATION_GRANULE;
    const uint64_t rounded = align_up(size, PAGE_ALLOCATION_GRANULE);
    // A size within 64 KiB of 2^64 would round to nothing and be handed out as an empty block.
    if (size != 0 && rounded == 0) return EFI_OUT_OF_RESOURCES;

    const uint64_t alignment_pages = alignment / EFI_PAGE_SIZE;
    const uint64_t spare = alignment_pages - 1;
    // No aligned block ends at or below a highest address under the first alignment boundary;
    // the limit would otherwise wrap to all ones and lift the bound altogether.
    const uint64_t boundary = (highest + 1) & ~(alignment - 1);
    if (boundary == 0) return EFI_NOT_FOUND;
    EFI_PHYSICAL_ADDRESS start = boundary - 1;

    EFI_STATUS status = boot->AllocatePages(AllocateMaxAddress, memory_type, rounded / EFI_PAGE_SIZE + spare, &start);
    if (status != EFI_SUCCESS) return status;

    const uint64_t aligned = align_up(start, alignment);
    *address = aligned;

    // Give back the unaligned head and whatever of the spare pages lies behind the block, so
    // that exactly [aligned, aligned + rounded) stays allocated.
    const uint64_t head_offset = (start & (alignment - 1)) / EFI_PAGE_SIZE;
    if (head_offset == 0) {
        (void)boot->FreePages(aligned + rounded, spare);
    } else {
        (void)boot->FreePages(start, alignment_pages - head_offset);
        if (head_offset > 1) (void)boot->FreePages(aligned + rounded, head_offset - 1);
    }
    return EFI_SUCCESS;
}

void free_pages_rounded(uint64_t size, uint64_t address) {
    if (size == 0) return;
    (void)system_table->BootServices->FreePages(address, align_up(size, PAGE_ALLOCATION_GRANULE) / EFI_PAGE_SIZE);
}

EFI_STATUS allocate_lowest_fitting_pages(uint64_t size, uint64_t alignment, uint64_t* address, uint64_t lowest_address) {
    memory_map_record* map = nullptr;
    EFI_STATUS status = capture_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    const uint64_t count = memory_map_descriptor_count(map);
    const uint64_t rounded = align_up(size, PAGE_ALLOCATION_GRANULE);
    const uint64_t pages = rounded / EFI_PAGE_SIZE;
    if (alignment < PAGE_ALLOCATION_GRANULE) alignment = PAGE_ALLOCATION_GRANULE;

    status = EFI_NOT_FOUND;
    if (size == 0 || rounded != 0) {
        for (uint64_t index = 0; index < count; ++index) {
            const EFI_MEMORY_DESCRIPTOR* descriptor = memory_map_descriptor(map, index * map->descriptor_size);
            if (!descriptor_is_eligible(descriptor)) continue;
            if (descriptor->NumberOfPages < pages) continue;

            const uint64_t region_start = descriptor->PhysicalStart;
            const uint64_t region_end = region_start + descriptor->NumberOfPages * EFI_PAGE_SIZE;
            const uint64_t from = region_start > lowest_address ? region_start : lowest_address;
            EFI_PHYSICAL_ADDRESS candidate = align_up(from, alignment);
            // A candidate that wrapped past 2^64 lies in no region.
            if (candidate < from) continue;
            if (candidate + rounded > region_end) continue;

            if (system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, pages, &candidate) ==
                EFI_SUCCESS) {
                *address = candidate;
                status = EFI_SUCCESS;
                break;
            }
        }
    }

    (void)system_table->BootServices->FreePool(map);
    return status;
}

}  // namespace zimg
