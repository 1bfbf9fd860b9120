// The kernel's device tree: a fresh 2 MiB working copy of a "dtb=" file (only while Secure Boot
// is disabled), of the firmware's tree, or of an empty tree; without memory reservations, with
// the command line, the system table and placeholders for the final memory map in /chosen.
// Then the exit from boot services and the jump into the kernel.
#include "handoff/device_tree.h"

#include <libfdt.h>

#include "cmdline/options.h"
#include "console/console.h"
#include "core/entry.h"
#include "core/memory_map.h"
#include "core/services.h"
#include "handoff/exit_boot_services.h"
#include "handoff/kernel_entry.h"
#include "inputs/files.h"
#include "inputs/secure_boot.h"
#include "lib/strings.h"

namespace zimg {

namespace {

constexpr CHAR16 DTB_PREFIX[] = {u'd', u't', u'b', u'='};
static_assert(sizeof(DTB_PREFIX) == 8);
constexpr uint64_t NO_LIMIT = 0xFFFFFFFFFFFFFFFFull;

// Placeholders of exactly the width of their final values, so that the exit callback can
// overwrite them in place without moving anything in the tree.
constexpr uint8_t PLACEHOLDER[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

int set_property(void* fdt, int node, const char* name, const void* value, int length) {
    return fdt_setprop_namelen(fdt, node, name, static_cast<int>(strlen(name)), value, length);
}

// Writes the kernel's properties into the working tree; false when a write that matters failed.
bool fill_working_tree(void* tree, const void* source, const char* command_line) {
    if (source != nullptr) {
        if (fdt_open_into(source, tree, static_cast<int>(WORKING_TREE_SIZE)) != 0) return false;
    } else {
        if (fdt_create_empty_tree(tree, static_cast<int>(WORKING_TREE_SIZE)) != 0) return false;
        const int root = fdt_path_offset(tree, "/");
        const uint8_t two[4] = {0, 0, 0, 2};
        (void)set_property(tree, root, "#address-cells", two, sizeof(two));
        (void)set_property(tree, root, "#size-cells", two, sizeof(two));
    }

    // Last first, so that the indices of the entries still to go do not shift.
    const int reservations = fdt_num_mem_rsv(tree);
    for (int i = reservations - 1; i >= 0; --i) (void)fdt_del_mem_rsv(tree, i);

    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    if (chosen < 0) chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0) return false;

    const uint64_t command_line_length = strlen(command_line);
    if (command_line_length >= 1 &&
        set_property(tree, chosen, "bootargs", command_line, static_cast<int>(command_line_length + 1)) != 0)
        return false;

    // Writing "bootargs" may have moved the node.
    chosen = fdt_subnode_offset(tree, 0, "chosen");
    uint8_t table_address[8];
    store_big_endian(table_address, reinterpret_cast<uint64_t>(system_table), 8);
    if (set_property(tree, chosen, "vorna,uefi-system-table", table_address, 8) != 0) return false;
    if (set_property(tree, chosen, "vorna,uefi-mmap-start", PLACEHOLDER, 8) != 0) return false;
    if (set_property(tree, chosen, "vorna,uefi-mmap-size", PLACEHOLDER, 4) != 0) return false;
    if (set_property(tree, chosen, "vorna,uefi-mmap-desc-size", PLACEHOLDER, 4) != 0) return false;
    if (set_property(tree, chosen, "vorna,uefi-mmap-desc-ver", PLACEHOLDER, 4) != 0) return false;

    if ((kaslr_disabled & 1) == 0) {
        uint8_t seed[8];
        if (efi_get_random_bytes(sizeof(seed), seed) == EFI_SUCCESS &&
            set_property(tree, chosen, "kaslr-seed", seed, sizeof(seed)) != 0)
            return false;
    }
    return true;
}

}  // namespace

int fdt_setprop_namelen(void* fdt, int node, const char* name, int namelen, const void* value, int length) {
    if (namelen < 0 || name[namelen] != '\0') return -FDT_ERR_BADVALUE;
    return fdt_setprop(fdt, node, name, value, length);
}

const void* find_firmware_device_tree(uint64_t* size) {
    const void* table = find_configuration_table(EFI_DTB_TABLE_GUID);
    if (table == nullptr) return nullptr;
    if (fdt_check_header(table) != 0) {
        (void)print_log_message(LOG_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = read_big_endian_u32(static_cast<const uint8_t*>(table) + 4);
    return table;
}

EFI_STATUS hand_off_to_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                              uint64_t kernel_image_base, char* command_line) {
    uint64_t working_tree = 0;
    const void* source = nullptr;
    uint64_t source_size = 0;
    bool source_is_file = false;
    exit_context context = {};
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;

    // The failure tails. What they release goes in the reverse order of taking: the working
    // tree, then a "dtb=" file's pages, then the runtime-map buffer. The firmware's tree is the
    // firmware's and stays published.
    auto release_source_and_runtime_map = [&]() {
        if (source_is_file) free_pages_rounded(source_size, reinterpret_cast<uint64_t>(source));
        if (context.runtime_map != nullptr) (void)system_table->BootServices->FreePool(context.runtime_map);
    };
    auto fail_without_tree = [&]() {
        release_source_and_runtime_map();
        (void)print_log_message(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
        return EFI_LOAD_ERROR;
    };
    auto fail_with_tree = [&]() {
        free_pages_rounded(WORKING_TREE_SIZE, working_tree);
        return fail_without_tree();
    };
    auto fail_construction = [&]() {
        (void)print_log_message(LOG_ERR "ERROR: Unable to construct new device tree.\n");
        return fail_with_tree();
    };

    if ((no_virtual_map & 1) == 0) {
        const EFI_STATUS status = allocate_runtime_map_buffer(&context.runtime_map, &descriptor_size,
                                                              &descriptor_version, &context.runtime_map_capacity);
        if (status != EFI_SUCCESS) {
            context.runtime_map = nullptr;
            (void)print_log_message(LOG_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
            (void)print_log_message(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    // Asked on every boot: only a disabled Secure Boot lets a "dtb=" file in.
    if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
        uint64_t file_address = 0;
        const EFI_STATUS status = load_files_named_by_option(loaded_image, DTB_PREFIX, sizeof(DTB_PREFIX), NO_LIMIT,
                                                             NO_LIMIT, &file_address, &source_size);
        if (status == EFI_SUCCESS) {
            source = reinterpret_cast<const void*>(file_address);
            source_is_file = true;
        } else if (status != EFI_NOT_READY) {
            (void)print_log_message(LOG_ERR "ERROR: Failed to load device tree!\n");
            return fail_without_tree();
        }
    } else if (strstr(command_line, "dtb=") != nullptr) {
        (void)print_log_message(LOG_ERR "ERROR: Ignoring DTB from command line.\n");
    }

    if (source_is_file) {
        (void)print_log_message(LOG_INFO "Using DTB from command line\n");
    } else {
        source = find_firmware_device_tree(&source_size);
        if (source != nullptr) {
            (void)print_log_message(LOG_INFO "Using DTB from configuration table\n");
        } else {
            (void)print_log_message(LOG_INFO "Generating empty DTB\n");
        }
    }

    (void)print_log_message(LOG_INFO "Exiting boot services...\n");

    if (allocate_pages_below(WORKING_TREE_SIZE, &working_tree, NO_LIMIT) != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Unable to allocate memory for new device tree.\n");
        return fail_without_tree();
    }
    void* tree = reinterpret_cast<void*>(working_tree);

    if (source != nullptr) {
        if (fdt_check_header(source) != 0) {
            (void)print_log_message(LOG_ERR "ERROR: Device Tree header not valid!\n");
            return fail_construction();
        }
        if (source_size < read_big_endian_u32(static_cast<const uint8_t*>(source) + 4)) {
            (void)print_log_message(LOG_ERR "ERROR: Truncated device tree! foo!\n");
            return fail_construction();
        }
    }
    if (!fill_working_tree(tree, source, command_line)) return fail_construction();

    (void)fdt_pack(tree);
    context.device_tree = tree;
    if (leave_boot_services(image_handle, &context, fill_memory_map_properties) != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Exit boot services failed.\n");
        return fail_with_tree();
    }

    // Boot services are gone. The working tree, a "dtb=" file's pages and the runtime-map
    // buffer stay allocated for the kernel and the firmware.
    set_runtime_virtual_map(&context, descriptor_size, descriptor_version);
    branch_to_kernel(kernel_image_base, working_tree);
}

}  // namespace zimg
