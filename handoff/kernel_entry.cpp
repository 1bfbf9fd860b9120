// The last steps of the hand-off, after boot services are gone: only runtime services remain,
// nothing may be logged or freed, and control never comes back.
#include "handoff/kernel_entry.h"

#include "arch/arch.h"
#include "cmdline/options.h"
#include "core/entry.h"

namespace zimg {

void set_runtime_virtual_map(const exit_context* context, UINTN descriptor_size, UINT32 descriptor_version) {
    if (no_virtual_map & 1) return;  // the runtime descriptors keep VirtualStart = PhysicalStart

    // The count is an s32 widened with its sign; the size and version are those reported when
    // the runtime map was sized.
    const UINTN map_size = static_cast<UINTN>(static_cast<int64_t>(context->runtime_map_count)) * descriptor_size;
    const EFI_STATUS status = system_table->RuntimeServices->SetVirtualAddressMap(
        map_size, descriptor_size, descriptor_version, context->runtime_map);
    if (status == EFI_SUCCESS) return;

    // The firmware stayed at its physical addresses; tell the kernel that no runtime region has
    // a usable virtual address.
    memory_map_record* map = context->memory_map;
    if (map->descriptor_size == 0) return;
    for (uint64_t offset = 0; offset < map->memory_map_size; offset += map->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR* d = memory_map_descriptor(map, offset);
        if (d->Attribute & EFI_MEMORY_RUNTIME) d->VirtualStart = ~0ull;
    }
}

uint64_t get_kernel_entry_offset() { return 0; }

void branch_to_kernel(uint64_t kernel_image_base, uint64_t device_tree) {
    arch::branch_with_link_to_kernel(kernel_image_base + get_kernel_entry_offset(), device_tree);
}

}  // namespace zimg
