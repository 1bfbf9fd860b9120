// The initial RAM disk. A loader that starts the image may offer it through Load File 2 on a
// vendor media device path; only when no such handle exists are the "initrd=" files loaded.
#include "inputs/initrd.h"

#include "cmdline/options.h"
#include "console/console.h"
#include "core/entry.h"
#include "core/memory_map.h"
#include "core/services.h"
#include "inputs/files.h"
#include "zimg/protocols/device_path.h"
#include "zimg/protocols/load_file2.h"

namespace zimg {

namespace {

// The device path a loader installs its Load File 2 instance on: one vendor media node carrying
// the RAM disk's GUID, then the end node.
struct __attribute__((packed)) initrd_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_device_path) == 24);

constexpr initrd_device_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, VORNA_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

EFI_STATUS fail_initrd(EFI_STATUS status) {
    (void)print_log_message(LOG_ERR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

// Where the RAM disk's bytes lie, and the size its pages were taken for: the pages go back with
// that size whatever size the data turns out to have.
struct loaded_initrd {
    uint64_t address;
    uint64_t size;
    uint64_t allocated_size;
};

// Loads the RAM disk that the loader offers. EFI_NOT_FOUND when there is none or no pages for
// it, so that the "initrd=" files are tried; any other failure is final and already logged.
EFI_STATUS load_initrd_from_loader(uint64_t hard_limit, loaded_initrd* initrd) {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    EFI_DEVICE_PATH_PROTOCOL* path =
        const_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_device_path));
    EFI_HANDLE handle = nullptr;
    EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;
    EFI_STATUS status = boot->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL::guid, &path, &handle);
    if (status == EFI_SUCCESS)
        status = handle_protocol(handle, &load_file);
    // A handle that answers without an interface offers no RAM disk: the files are tried.
    if (status == EFI_SUCCESS && load_file == nullptr) status = EFI_NOT_FOUND;
    if (status == EFI_NOT_FOUND) return status;
    if (status != EFI_SUCCESS) return fail_initrd(status);

    UINTN size = 0;
    status = load_file->LoadFile(load_file, path, 0, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) return fail_initrd(EFI_LOAD_ERROR);

    uint64_t address = 0;
    status = allocate_pages_below(size, &address, hard_limit);
    if (status == EFI_NOT_FOUND) return status;
    if (status != EFI_SUCCESS) return fail_initrd(status);

    const uint64_t allocated_size = size;
    status = load_file->LoadFile(load_file, path, 0, &size, reinterpret_cast<void*>(address));
    // A success that claims more bytes than the pages hold would hand the kernel memory that
    // is not the RAM disk's.
    if (status != EFI_SUCCESS || size > allocated_size) {
        free_pages_rounded(allocated_size, address);
        return fail_initrd(EFI_LOAD_ERROR);
    }
    (void)print_log_message(LOG_INFO "Loaded initrd from VORNA_EFI_INITRD_MEDIA_GUID device path\n");
    *initrd = {address, size, allocated_size};
    return EFI_SUCCESS;
}

// Measures the RAM disk and installs its table; on failure its pages are given back.
EFI_STATUS publish_initrd(const loaded_initrd& initrd, initrd_table** table_out) {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    if (initrd.size != 0 &&
        measure_into_event_log(reinterpret_cast<const void*>(initrd.address), initrd.size, MEASURED_INITRD) ==
            EFI_SUCCESS)
        (void)print_log_message(LOG_INFO "Measured initrd data into PCR 9\n");

    initrd_table* table = nullptr;
    EFI_STATUS status = boot->AllocatePool(EfiLoaderData, sizeof(initrd_table), reinterpret_cast<void**>(&table));
    if (status != EFI_SUCCESS) {
        free_pages_rounded(initrd.allocated_size, initrd.address);
        return fail_initrd(status);
    }
    table->initrd_address = initrd.address;
    table->initrd_size = initrd.size;
    status = boot->InstallConfigurationTable(&VORNA_EFI_INITRD_MEDIA_GUID, table);
    if (status != EFI_SUCCESS) {
        (void)boot->FreePool(table);
        free_pages_rounded(initrd.allocated_size, initrd.address);
        return fail_initrd(status);
    }
    if (table_out != nullptr) *table_out = table;
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                         initrd_table** table_out) {
    if (no_initrd & 1) return EFI_SUCCESS;

    loaded_initrd initrd = {0, 0, 0};
    EFI_STATUS status = load_initrd_from_loader(hard_limit, &initrd);
    if (status == EFI_NOT_FOUND) {
        // Without a loaded image there are no load options to search.
        if (loaded_image == nullptr) return EFI_SUCCESS;
        status = load_files_named_by_option(loaded_image, u"initrd=", 14, soft_limit, hard_limit, &initrd.address,
                                            &initrd.size);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
        if (status != EFI_SUCCESS) return fail_initrd(status);
        (void)print_log_message(LOG_INFO "Loaded initrd from command line option\n");
        initrd.allocated_size = initrd.size;
    } else if (status != EFI_SUCCESS) {
        return status;
    }
    return publish_initrd(initrd, table_out);
}

}  // namespace zimg
