// Files named in the load options ("initrd=", "dtb=").
#pragma once

#include "zimg/efi.h"
#include "zimg/protocols/device_path.h"

namespace zimg {

// Loads every file named after prefix in the raw UTF-16 load options into one 64 KiB-aligned
// page buffer. On EFI_SUCCESS the caller owns the pages: free_pages_rounded(*size, *address).
// EFI_NOT_READY (with *address and *size 0) when no named file had any content; on any other
// failure nothing of the call stays allocated and the out pointers are not written.
[[nodiscard]] EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* prefix,
                                                    int prefix_size, uint64_t soft_limit, uint64_t hard_limit,
                                                    uint64_t* address, uint64_t* size);

// The hook through which the load options pass before they are searched; it may replace the
// text and its size in bytes. This build leaves both as they are.
void adjust_load_options(CHAR16** text, uint32_t* size);

// The firmware's text-to-device-path converter, found once and kept for later names and calls.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* cached_device_path_from_text;

}  // namespace zimg
