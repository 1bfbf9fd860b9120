// Placeholder until the load-options conversion lands: an empty command line.
#include "cmdline/command_line.h"
#include "core/entry.h"

namespace zimg {

EFI_STATUS obtain_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** command_line) {
    char* text = nullptr;
    EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, 1, reinterpret_cast<void**>(&text));
    if (status != EFI_SUCCESS) return status;
    text[0] = 0;
    *command_line = text;
    return EFI_SUCCESS;
}

}  // namespace zimg
