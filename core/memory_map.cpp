// The memory-map snapshot: a private working copy, or the final map published for the kernel.
#include "core/memory_map.h"

#include "cmdline/options.h"
#include "core/entry.h"

namespace zimg {

namespace {
// Room for descriptors the firmware adds between the sizing call and the reading call (the
// pool allocation itself, the installed table, a split region).
constexpr uint64_t SPARE_DESCRIPTORS = 32;
}  // namespace

EFI_STATUS probe_memory_map(UINTN* map_size, UINTN* descriptor_size, UINT32* descriptor_version) {
    UINTN size = 0;
    UINTN map_key = 0;
    const EFI_STATUS status =
        system_table->BootServices->GetMemoryMap(&size, nullptr, &map_key, descriptor_size, descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
    *map_size = size;
    return EFI_SUCCESS;
}

EFI_STATUS capture_memory_map(memory_map_record** out, bool install) {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;

    UINTN reported_size = 0;
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;
    EFI_STATUS status = probe_memory_map(&reported_size, &descriptor_size, &descriptor_version);
    if (status != EFI_SUCCESS) return status;

    const uint64_t capacity = reported_size + SPARE_DESCRIPTORS * descriptor_size;
    memory_map_record* record = nullptr;
    status = boot->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData, sizeof(memory_map_record) + capacity,
                                reinterpret_cast<void**>(&record));
    if (status != EFI_SUCCESS) return status;

    // Installed before the map is read, so the map and its key already account for the table.
    if (install) {
        status = boot->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, record);
        if (status != EFI_SUCCESS) {
            (void)boot->FreePool(record);
            return status;
        }
    }

    record->memory_map_size = capacity;
    record->buffer_capacity = capacity;
    status = boot->GetMemoryMap(&record->memory_map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(record->descriptors),
                                &record->map_key, &record->descriptor_size, &record->descriptor_version);
    if (status != EFI_SUCCESS) {
        if (install) (void)boot->InstallConfigurationTable(&MEMORY_MAP_TABLE_GUID, nullptr);
        (void)boot->FreePool(record);
        return status;
    }

    *out = record;
    return EFI_SUCCESS;
}

bool should_skip_soft_reserved_memory() { return (no_soft_reserve & 1) == 0; }

bool descriptor_is_eligible(const EFI_MEMORY_DESCRIPTOR* descriptor) {
    if (descriptor->Type != EfiConventionalMemory) return false;
    if (descriptor->Attribute & EFI_MEMORY_HOT_PLUGGABLE) return false;
    if ((descriptor->Attribute & EFI_MEMORY_SP) && should_skip_soft_reserved_memory()) return false;
    return true;
}

}  // namespace zimg
