// Files named in the load options ("initrd=", "dtb=").
#pragma once

#include "zimg/efi.h"

namespace zimg {

// Loads every file named after prefix in the raw UTF-16 load options into one 64 KiB-aligned
// page buffer. On EFI_SUCCESS the caller owns the pages: free_pages_rounded(*size, *address).
[[nodiscard]] EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* prefix,
                                                    int prefix_size, uint64_t soft_limit, uint64_t hard_limit,
                                                    uint64_t* address, uint64_t* size);

}  // namespace zimg
