// Load options to the UTF-8 command line; parses the options into the option flags.
#pragma once

#include "zimg/efi.h"

namespace zimg {

// On success *command_line is a NUL-terminated UTF-8 pool block the caller frees.
[[nodiscard]] EFI_STATUS obtain_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                       char** command_line);

}  // namespace zimg
