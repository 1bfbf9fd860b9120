// Console writer and levelled log printer.
#pragma once

#include "zimg/efi.h"

// Message formats carry their level as two leading bytes: 0x01 and a digit. A message prints
// only when its level is below console_log_level.
#define LOG_ERR "\x01" "3"
#define LOG_WARN "\x01" "4"
#define LOG_INFO "\x01" "6"

namespace zimg {

void write_console_utf8(const char* text);
EFI_STATUS write_console_utf16(const CHAR16* text);
int print_log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zimg
