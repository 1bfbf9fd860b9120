// The initial RAM disk: from a loader's Load File 2 instance on the vendor media device path,
// or else from the files named by "initrd=", published as the configuration table initrd_table.
#pragma once

#include "zimg/efi.h"

namespace zimg {

constexpr EFI_GUID VORNA_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// Read by the kernel under VORNA_EFI_INITRD_MEDIA_GUID, so the layout is a format.
struct initrd_table {
    uint64_t initrd_address;
    uint64_t initrd_size;  // exact, not rounded
};
static_assert(sizeof(initrd_table) == 16);
static_assert(offsetof(initrd_table, initrd_address) == 0);
static_assert(offsetof(initrd_table, initrd_size) == 8);

// Loads, measures and publishes the RAM disk. EFI_SUCCESS also when there is none (or
// "noinitrd" is given); only a loaded RAM disk installs the table, whose address goes to
// *table_out when table_out is not NULL. On failure nothing of the call stays allocated.
[[nodiscard]] EFI_STATUS obtain_initrd(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint64_t soft_limit,
                                       uint64_t hard_limit, initrd_table** table_out);

}  // namespace zimg
