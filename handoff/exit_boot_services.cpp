// The exit from boot services. The final memory map is published for the kernel, and in the
// window between taking it and ExitBootServices the callback writes only into buffers that
// already exist (the map record, the runtime-map buffer, the working tree's fixed-width
// placeholders), so that the map whose key the firmware accepts is the map the kernel reads.
#include "handoff/exit_boot_services.h"

#include <libfdt.h>

#include "cmdline/options.h"
#include "core/entry.h"
#include "handoff/pci_quiesce.h"
#include "lib/byte_order.h"
#include "lib/strings.h"

namespace zimg {

namespace {

constexpr uint64_t LARGE_REGION_ALIGNMENT_MASK = 0x1FFFFF;  // 2 MiB
constexpr uint64_t SMALL_REGION_ALIGNMENT_MASK = 0xFFFF;    // 64 KiB

// Bytes the runtime descriptors of a map take at its own stride.
uint64_t runtime_descriptor_bytes(memory_map_record* map) {
    uint64_t bytes = 0;
    if (map->descriptor_size == 0) return 0;
    for (uint64_t offset = 0; offset < map->memory_map_size; offset += map->descriptor_size) {
        if (memory_map_descriptor(map, offset)->Attribute & EFI_MEMORY_RUNTIME) bytes += map->descriptor_size;
    }
    return bytes;
}

// The callback also runs between an ExitBootServices that refused the map key and the retry.
// By then the firmware may have shut part of its services down, and only GetMemoryMap may be
// called; yet the BootServices pointer is still set, so memmove (and libfdt's memcpy behind it)
// would still hand the work to CopyMem. The callback's copies and property writes are therefore
// its own byte loops; the target build reads the linked callback and fails when anything it
// reaches makes an indirect call or is a copy routine (scripts/check_exit_callback.py).
ZIMG_NO_BUILTIN void copy_bytes(void* destination, const void* source, uint64_t count) {
    uint8_t* to = static_cast<uint8_t*>(destination);
    const uint8_t* from = static_cast<const uint8_t*>(source);
    for (uint64_t i = 0; i < count; ++i) to[i] = from[i];
}

// What fdt_setprop_inplace does, without its memcpy: the property must already exist with
// exactly `width` bytes, which are overwritten with the big-endian value; nothing else moves.
bool overwrite_placeholder(void* tree, int node, const char* name, uint64_t value, int width) {
    int length = 0;
    uint8_t* bytes = static_cast<uint8_t*>(fdt_getprop_w(tree, node, name, &length));
    if (bytes == nullptr || length != width) return false;
    store_big_endian(bytes, value, width);
    return true;
}

}  // namespace

EFI_STATUS allocate_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR** buffer, UINTN* descriptor_size,
                                       UINT32* descriptor_version, uint64_t* capacity) {
    UINTN map_size = 0;
    const EFI_STATUS status = probe_memory_map(&map_size, descriptor_size, descriptor_version);
    if (status != EFI_SUCCESS) return status;
    *capacity = map_size;
    return system_table->BootServices->AllocatePool(EfiLoaderData, map_size, reinterpret_cast<void**>(buffer));
}

void build_runtime_map(uint8_t* descriptors, uint64_t map_size, uint64_t descriptor_size,
                       EFI_MEMORY_DESCRIPTOR* runtime_map, int32_t* count) {
    *count = 0;
    // A zero stride would never leave the first descriptor.
    if (map_size == 0 || descriptor_size == 0) return;

    uint64_t cursor = RUNTIME_VIRTUAL_BASE;
    for (uint64_t offset = 0; offset < map_size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(descriptors + offset);
        if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
        d->VirtualStart = d->PhysicalStart;
        if (no_virtual_map & 1) continue;

        // The low 16 bits of the physical address are kept, so the region's page offsets
        // within a 64 KiB granule stay the same under the kernel's larger pages.
        const uint64_t low_bits = d->PhysicalStart & SMALL_REGION_ALIGNMENT_MASK;
        const uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE + low_bits;
        const uint64_t mask = (size >= LARGE_REGION_ALIGNMENT_MASK + 1 &&
                               (d->PhysicalStart & LARGE_REGION_ALIGNMENT_MASK) == 0)
                                  ? LARGE_REGION_ALIGNMENT_MASK
                                  : SMALL_REGION_ALIGNMENT_MASK;
        const uint64_t aligned = ((cursor - 1) | mask) + 1;
        d->VirtualStart = aligned + low_bits;
        cursor = aligned + size;

        copy_bytes(reinterpret_cast<uint8_t*>(runtime_map) + static_cast<uint64_t>(*count) * descriptor_size, d,
                   descriptor_size);
        *count = *count + 1;
    }
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_context* context, exit_boot_services_callback callback) {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    if (pci_dma_quiesce_requested == 1) quiesce_pci_dma();

    memory_map_record* map = nullptr;
    EFI_STATUS status = capture_memory_map(&map, true);
    if (status != EFI_SUCCESS) return status;

    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        (void)boot->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
        (void)boot->FreePool(map);
        return status;
    }

    status = boot->ExitBootServices(image_handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed after it was taken: read it again into the same record and try once more.
    const uint64_t previous_size = map->memory_map_size;
    map->memory_map_size = map->buffer_capacity;
    status = boot->GetMemoryMap(&map->memory_map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors),
                                &map->map_key, &map->descriptor_size, &map->descriptor_version);
    if (status != EFI_SUCCESS) {
        // The record stays published. A refused read leaves the descriptors as they were but
        // writes the size it would have needed (EFI_BUFFER_TOO_SMALL) or leaves the capacity
        // there; whoever reads the table walks memory_map_size bytes, so it must again say how
        // many bytes of descriptors the record holds, never more than its buffer.
        map->memory_map_size = previous_size;
        return status;
    }

    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;

    return boot->ExitBootServices(image_handle, map->map_key);
}

EFI_STATUS fill_memory_map_properties(memory_map_record* map, exit_context* context) {
    context->memory_map = map;

    // The runtime map was sized by the whole map at the start of the hand-off. Should the final
    // map carry more runtime descriptors than that, no virtual map is set up for this boot:
    // every runtime region keeps VirtualStart = PhysicalStart and SetVirtualAddressMap is not
    // called, which the kernel handles as on any machine without a virtual map. A partial map
    // would leave runtime regions the firmware can no longer reach.
    if ((no_virtual_map & 1) == 0 && runtime_descriptor_bytes(map) > context->runtime_map_capacity) {
        no_virtual_map |= 1;
    }
    build_runtime_map(map->descriptors, map->memory_map_size, map->descriptor_size, context->runtime_map,
                      &context->runtime_map_count);

    const int node = fdt_path_offset(context->device_tree, "/chosen");
    if (node < 0) return EFI_LOAD_ERROR;

    if (!overwrite_placeholder(context->device_tree, node, "vorna,uefi-mmap-start",
                               reinterpret_cast<uint64_t>(map->descriptors), 8))
        return EFI_LOAD_ERROR;
    if (!overwrite_placeholder(context->device_tree, node, "vorna,uefi-mmap-size", map->memory_map_size & 0xFFFFFFFF,
                               4))
        return EFI_LOAD_ERROR;
    if (!overwrite_placeholder(context->device_tree, node, "vorna,uefi-mmap-desc-size",
                               map->descriptor_size & 0xFFFFFFFF, 4))
        return EFI_LOAD_ERROR;
    if (!overwrite_placeholder(context->device_tree, node, "vorna,uefi-mmap-desc-ver", map->descriptor_version, 4))
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

}  // namespace zimg
