// The image's entry point and the spine of the boot: system table, loaded-image record, command
// line, placement, inflation, then the common boot path that ends in the kernel. It comes back
// only when a step failed, with that step's status, after releasing what it took.
#include "core/entry.h"

#include "cmdline/command_line.h"
#include "cmdline/options.h"
#include "console/console.h"
#include "core/inflate.h"
#include "core/memory_map.h"
#include "core/placement.h"
#include "core/services.h"
#include "handoff/common_boot_path.h"
#include "lib/byte_order.h"

namespace zimg {

EFI_SYSTEM_TABLE* system_table;

namespace {
constexpr uint64_t KASLR_ALIGNMENT = 0x10000;     // random placement: 64 KiB slots
constexpr uint64_t FIXED_ALIGNMENT = 0x200000;    // "nokaslr": 2 MiB slots
constexpr uint32_t LAST_SLOT_SEED = 0xFFFFFFFF;  // (n x seed) >> 32 = n - 1
}  // namespace

}  // namespace zimg

extern "C" EFI_STATUS boot_compressed_payload(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* table) {
    using namespace zimg;
    system_table = table;
    EFI_BOOT_SERVICES* boot = system_table->BootServices;

    EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
    EFI_STATUS status = handle_protocol(image_handle, &loaded_image);
    if (status != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Failed to locate parent's loaded image protocol\n");
        return status;
    }

    // From here on the option flags are in force, the log threshold included.
    char* command_line = nullptr;
    status = obtain_and_parse_command_line(loaded_image, &command_line);
    if (status != EFI_SUCCESS) return status;

    (void)print_log_message(LOG_INFO "Decompressing Vorna Kernel...\n");

    uint64_t inflated_size = 0;
    status = allocate_inflation_workspace(&inflated_size);
    if (status != EFI_SUCCESS) {
        (void)boot->FreePool(command_line);
        return status;
    }

    // The alignment follows the command line only: a failed random request below sets
    // kaslr_disabled but keeps the 64 KiB slots.
    const uint64_t alignment = kaslr_disabled ? FIXED_ALIGNMENT : KASLR_ALIGNMENT;
    uint32_t seed = LAST_SLOT_SEED;
    if (kaslr_disabled) {
        (void)print_log_message(LOG_INFO "KASLR disabled on kernel command line\n");
    } else {
        uint8_t bytes[4] = {};
        status = efi_get_random_bytes(sizeof(bytes), bytes);
        if (status == EFI_SUCCESS) {
            seed = read_little_endian_u32(bytes);
        } else {
            if (status == EFI_NOT_FOUND) {
                (void)print_log_message(LOG_INFO "EFI_RNG_PROTOCOL unavailable\n");
            } else {
                (void)print_log_message(LOG_ERR "ERROR: efi_get_random_bytes() failed (0x%lx)\n", status);
            }
            // No seed, no randomised placement: whatever the failed request left in the buffer
            // is not used, and no "kaslr-seed" is written later.
            kaslr_disabled = 1;
        }
    }

    uint64_t kernel_image_base = 0;
    status = allocate_pages_at_random_slot(inflated_size, alignment, &kernel_image_base, seed, EfiLoaderCode, 0,
                                           HIGHEST_ALLOCATABLE_ADDRESS);
    if (status != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Failed to allocate memory\n");
        release_inflation_workspace();
        (void)boot->FreePool(command_line);
        return status;
    }

    status = inflate_payload(kernel_image_base, inflated_size);
    // On a successful boot the common boot path does not come back; whatever it returns is
    // what the firmware gets, after the image pages and the command line are released.
    if (status == EFI_SUCCESS) status = run_common_boot_path(image_handle, loaded_image, kernel_image_base, command_line);

    free_pages_rounded(inflated_size, kernel_image_base);
    (void)boot->FreePool(command_line);
    return status;
}
