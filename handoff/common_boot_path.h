// Everything after inflation up to the jump into the kernel.
#pragma once

#include "zimg/efi.h"

namespace zimg {

// Does not return on success; on failure returns a status.
[[nodiscard]] EFI_STATUS run_common_boot_path(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                              uint64_t kernel_image_base, char* command_line);

}  // namespace zimg
