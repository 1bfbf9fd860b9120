// The firmware console takes NUL-terminated UTF-16; all of the stub's text is UTF-8. Both
// buffers live in the call's frame: printing needs no memory from the firmware.
#include "console/console.h"

#include <stdarg.h>

#include "cmdline/options.h"
#include "console/format.h"
#include "core/entry.h"
#include "core/memory.h"

namespace zimg {

namespace {

constexpr int console_buffer_units = 128;
// A step adds at most two units (CR LF, or a surrogate pair): flushing at 126 keeps a piece at
// 127 units and its NUL, and never splits a pair between two OutputString calls.
constexpr int console_flush_units = 126;
constexpr uint64_t message_buffer_size = 256;

// The code point of a valid UTF-8 sequence at text, and its length in bytes; 0 when the lead
// byte does not begin one (a stray continuation byte, 0xF8 and up, a cut, overlong or
// surrogate sequence, or one beyond U+10FFFF).
int decode_utf8_sequence(const uint8_t* text, uint32_t& code_point) {
    const uint8_t lead = text[0];
    int length = 0;
    while (length < 8 && (lead & (0x80 >> length)) != 0) length++;
    if (length < 2 || length > 4) return 0;
    uint32_t value = lead & ((1u << (7 - length)) - 1);
    for (int i = 1; i < length; i++) {
        // Stops at the first byte that is no continuation, the terminating NUL included.
        if ((text[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (text[i] & 0x3F);
    }
    if (value > 0x10FFFF) return 0;
    if (value >= 0xD800 && value <= 0xDFFF) return 0;
    const int shortest = value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    if (length != shortest) return 0;
    code_point = value;
    return length;
}

void output_string(CHAR16* text) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console = system_table->ConOut;
    (void)console->OutputString(console, text);
}

}  // namespace

log_level_marker read_log_level_marker(const char* format) {
    if (format[0] == 0x01) {
        const char second = format[1];
        if (second >= '0' && second <= '7') return {second - '0', format + 2};
        if (second == 'c') return {-1, format + 2};
    }
    return {-1, format};
}

void write_console_utf8(const char* text) {
    CHAR16 buffer[console_buffer_units];
    (void)memset(buffer, 0, sizeof(buffer));
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text);
    int i = 0;
    while (*cursor != 0) {
        const uint8_t byte = *cursor;
        if (byte == '\n') buffer[i++] = u'\r';
        uint32_t code_point = 0;
        int length = byte < 0x80 ? 0 : decode_utf8_sequence(cursor, code_point);
        if (length == 0) {
            // ASCII, or a byte that begins no valid sequence: read as ISO 8859-1.
            buffer[i++] = byte;
            cursor++;
        } else if (code_point < 0x10000) {
            buffer[i++] = static_cast<CHAR16>(code_point);
            cursor += length;
        } else {
            buffer[i++] = static_cast<CHAR16>(0xD800 + ((code_point - 0x10000) >> 10));
            buffer[i++] = static_cast<CHAR16>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
            cursor += length;
        }
        if (*cursor == 0 || i >= console_flush_units) {
            buffer[i] = 0;
            output_string(buffer);
            i = 0;
        }
    }
}

EFI_STATUS write_console_utf16(const CHAR16* text) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console = system_table->ConOut;
    return console->OutputString(console, const_cast<CHAR16*>(text));
}

int print_log_message(const char* format, ...) {
    const log_level_marker marker = read_log_level_marker(format);
    if (marker.level >= console_log_level) return 0;

    char message[message_buffer_size];
    (void)memset(message, 0, sizeof(message));
    if (marker.level >= 0) write_console_utf8("EFI stub: ");

    va_list args;
    va_start(args, format);
    const int n = format_to_buffer_va(message, sizeof(message), marker.text, args);
    va_end(args);

    write_console_utf8(message);
    if (static_cast<uint32_t>(n) >= message_buffer_size) {
        write_console_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}

}  // namespace zimg
