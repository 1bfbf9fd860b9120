// Load options to the UTF-8 command line; parses the options into the option flags.
#pragma once

#include "zimg/efi.h"

namespace zimg {

// A command line whose UTF-8 form reaches this many bytes is cut, so the text keeps at most
// COMMAND_LINE_LIMIT - 1 bytes.
constexpr uint32_t COMMAND_LINE_LIMIT = 2048;

// Parsed in place of the load options when these give an empty command line; never handed to
// the kernel. Empty in this build.
extern const char builtin_command_line[];

// On success *command_line is a NUL-terminated UTF-8 pool block the caller frees and the option
// flags are set; on failure *command_line is untouched and nothing stays allocated.
[[nodiscard]] EFI_STATUS obtain_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                       char** command_line);

// Measures the raw load options and returns their UTF-8 form in a new EfiLoaderData pool block
// of exactly its length + 1 bytes, or NULL when the allocation failed.
char* copy_load_options_as_utf8(EFI_LOADED_IMAGE_PROTOCOL* loaded_image);

}  // namespace zimg
