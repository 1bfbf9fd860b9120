// The option parser: reads the UTF-8 command line argument by argument into the option flags.
#pragma once

#include "zimg/efi.h"

namespace zimg {

// At most this many bytes of a command line are parsed.
constexpr uint64_t COMMAND_LINE_PARSE_LIMIT = 2047;

// Parses a working copy of command_line (NULL is allowed and changes nothing); the text itself
// is never changed. Returns EFI_SUCCESS or the status of the failed pool allocation, in which
// case no flag has changed.
[[nodiscard]] EFI_STATUS parse_command_line_options(const char* command_line);

}  // namespace zimg
