// Leaving the firmware's boot services with a final, published memory map, and the runtime
// virtual map built from it in the window between the last GetMemoryMap and ExitBootServices.
#pragma once

#include "core/memory_map.h"
#include "zimg/efi.h"

namespace zimg {

// What the hand-off keeps on its stack for the whole exit and hands through leave_boot_services
// to its callback; SetVirtualAddressMap and the kernel entry read it afterwards.
struct exit_context {
    memory_map_record* memory_map;     // the final map; written by each run of the callback
    EFI_MEMORY_DESCRIPTOR* runtime_map;  // the runtime-map buffer; NULL when no_virtual_map is set
    int32_t runtime_map_count;         // descriptors the last run of the callback copied
    void* device_tree;                 // the 2 MiB working tree
    uint64_t runtime_map_capacity;     // bytes the runtime-map buffer holds
};

// Runs after the final memory map was taken and before ExitBootServices, and again after a
// refused ExitBootServices: it may allocate, free, log and call no firmware service.
using exit_boot_services_callback = EFI_STATUS (*)(memory_map_record* map, exit_context* context);

// First virtual address given to a runtime region.
constexpr uint64_t RUNTIME_VIRTUAL_BASE = 0x20000000;

// Pool for the runtime map, as large as the whole memory map is now (a GetMemoryMap size
// probe). *capacity receives that size in bytes.
[[nodiscard]] EFI_STATUS allocate_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR** buffer, UINTN* descriptor_size,
                                                     UINT32* descriptor_version, uint64_t* capacity);

// Gives every runtime descriptor of the map its VirtualStart (its physical address under
// no_virtual_map, else the next slot of the virtual layout from RUNTIME_VIRTUAL_BASE) and copies
// it, in map order, into runtime_map. *count receives the number copied.
void build_runtime_map(uint8_t* descriptors, uint64_t map_size, uint64_t descriptor_size,
                       EFI_MEMORY_DESCRIPTOR* runtime_map, int32_t* count);

// Optional PCI DMA quiesce, the final map (installed under MEMORY_MAP_TABLE_GUID), the callback,
// ExitBootServices with one retry when the map changed. EFI_SUCCESS: boot services are gone.
[[nodiscard]] EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, exit_context* context,
                                             exit_boot_services_callback callback);

// The hand-off's callback: the runtime map, then the four memory-map properties of /chosen
// overwritten in place.
[[nodiscard]] EFI_STATUS fill_memory_map_properties(memory_map_record* map, exit_context* context);

}  // namespace zimg
