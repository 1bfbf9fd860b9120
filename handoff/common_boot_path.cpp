// The one place that fixes the order of everything between the inflated kernel and the jump
// into it. Only the platform check's status and the hand-off's status leave this function; the
// steps in between are optional for the boot.
#include "handoff/common_boot_path.h"

#include "cmdline/options.h"
#include "console/console.h"
#include "core/entry.h"
#include "core/services.h"
#include "graphics/display_record.h"
#include "graphics/graphics_output.h"
#include "handoff/device_tree.h"
#include "inputs/event_log.h"
#include "inputs/initrd.h"
#include "inputs/random_seed.h"
#include "inputs/smbios.h"

namespace zimg {

namespace {

constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
constexpr EFI_GUID MEMRESERVE_TABLE_GUID = {0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// The initial RAM disk may lie anywhere below 128 TiB above the kernel's 1 GiB block.
constexpr uint64_t NO_INITRD_PREFERENCE = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t initrd_hard_limit(uint64_t kernel_image_base) {
    return (kernel_image_base & ~0x3FFFFFFFull) + 0x800000000000ull;
}
static_assert(initrd_hard_limit(0x4087650000) == 0x804080000000);
static_assert(initrd_hard_limit(0x80000000) == 0x800080000000);

// Low byte of RuntimeServicesSupported (offset 4 of EFI_RT_PROPERTIES_TABLE).
constexpr uint64_t RT_PROPERTIES_SUPPORTED_OFFSET = 4;
constexpr uint8_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

// An empty memory-reservation entry for the kernel: it chains the reservations it makes itself
// from here, so the stub publishes one with no entries.
struct memreserve_entry {
    uint32_t size;
    uint32_t count;
    uint64_t next;
};
static_assert(sizeof(memreserve_entry) == 16);
static_assert(__builtin_offsetof(memreserve_entry, count) == 4);
static_assert(__builtin_offsetof(memreserve_entry, next) == 8);

// Firmware that says it cannot set up a virtual map is believed; a set bit or an absent table
// leaves the decision to the options and the platform check.
void apply_runtime_properties_table() {
    const uint8_t* table = static_cast<const uint8_t*>(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (table == nullptr) return;
    if ((table[RT_PROPERTIES_SUPPORTED_OFFSET] & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) no_virtual_map |= 1;
}

void publish_memreserve_entry() {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    memreserve_entry* entry = nullptr;
    if (boot->AllocatePool(EfiLoaderData, sizeof(memreserve_entry), reinterpret_cast<void**>(&entry)) != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    // Pool is not cleared.
    entry->next = 0;
    entry->size = 0;
    entry->count = 0;
    if (boot->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, entry) != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Failed to install memreserve config table!\n");
        (void)boot->FreePool(entry);
    }
    // Once installed the entry is the kernel's, also when the boot fails later.
}

}  // namespace

EFI_STATUS run_common_boot_path(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                uint64_t kernel_image_base, char* command_line) {
    // 1. Whether the runtime services may be moved to a virtual map on this processor.
    const EFI_STATUS quirk_status = apply_virtual_map_platform_quirk();
    if (quirk_status != EFI_SUCCESS) return quirk_status;

    // 2. Display record and graphics: the record is created installed and all zero, and the
    //    graphics output fills it in. Without a usable graphics output it is withdrawn at once,
    //    so the kernel finds no record; the status goes no further.
    display_record* record = create_display_record();
    if (record != nullptr && configure_graphics_output(record, nullptr) != EFI_SUCCESS) {
        withdraw_display_record(record);
        record = nullptr;
    }

    // 3. Event log.
    publish_event_log();

    // 4. Initial RAM disk, no copy of its table asked for; its status does not matter here.
    (void)obtain_initrd(loaded_image, NO_INITRD_PREFERENCE, initrd_hard_limit(kernel_image_base), nullptr);

    // 5. Random seed, its status does not matter here.
    (void)install_random_seed_table();

    // 6. The firmware's runtime-properties table.
    apply_runtime_properties_table();

    // 7. The empty memory-reservation entry.
    publish_memreserve_entry();

    // 8. Does not come back when the kernel is entered.
    const EFI_STATUS status = hand_off_to_kernel(image_handle, loaded_image, kernel_image_base, command_line);

    // 9. The hand-off failed: the display record goes; every other table published on the way
    //    stays.
    withdraw_display_record(record);

    return status;
}

}  // namespace zimg
