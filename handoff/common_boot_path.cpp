// Placeholder until the hand-off lands: the boot path ends here with a status.
#include "handoff/common_boot_path.h"

namespace zimg {

EFI_STATUS run_common_boot_path(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                uint64_t kernel_image_base, char* command_line) {
    return EFI_LOAD_ERROR;
}

}  // namespace zimg
