// Console writer and levelled log printer.
#pragma once

#include <stdint.h>

#include "zimg/efi.h"

// Message formats carry their level as two leading bytes: 0x01 and a digit. A message prints
// only when its level is below console_log_level.
#define LOG_ERR "\x01" "3"
#define LOG_WARN "\x01" "4"
#define LOG_INFO "\x01" "6"

namespace zimg {

// What the head of a message format says. 0x01 and a digit '0' to '7' give that level; 0x01
// and 'c' give no level, and the two bytes are dropped all the same; any other head gives no
// level and the whole format is the text. No level counts as -1 in the threshold test.
struct log_level_marker {
    int32_t level;
    const char* text;  // the format with the marker stepped over
};
log_level_marker read_log_level_marker(const char* format);

// Converts UTF-8 to UTF-16 for ConOut, LF as CR LF, in pieces of at most 127 units and the NUL.
// A byte that does not begin a valid UTF-8 sequence goes out as the unit of its own value.
void write_console_utf8(const char* text);
// Hands UTF-16 text to ConOut unchanged and returns OutputString's status.
[[nodiscard]] EFI_STATUS write_console_utf16(const CHAR16* text);
// Prints a message whose level is below console_log_level: "EFI stub: " first when it has a
// level, then the formatted text (at most 255 bytes, "[Message truncated]\n" behind a longer
// one). Returns 0 when filtered out, the text's length, or -1 when it was cut.
// The compiler checks the arguments against the format; it knows %ls only as wchar_t text,
// so CHAR16 text goes in as reinterpret_cast<const wchar_t*>(text): the formatter reads UTF-16
// units through the pointer, whatever the width of wchar_t.
int print_log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zimg
