#include "cmdline/command_line.h"

#include "cmdline/option_parser.h"
#include "console/console.h"
#include "console/format.h"
#include "core/entry.h"
#include "core/services.h"
#include "lib/text.h"

namespace zimg {

const char builtin_command_line[] = "";

namespace {

// The UTF-8 length of the part of the options that is kept, counted with the formatter's own
// character sizes so that "%.*ls" with this length ends exactly where the count ended. A text
// that reaches the limit is cut at the last white space outside quotes met before it, so no
// argument is cut in half.
uint32_t count_command_line_length(const CHAR16* options, uint32_t units) {
    uint32_t count = 0;
    uint32_t safe_length = 0;
    bool inside_quotes = false;
    for (uint32_t i = 0; i < units;) {
        CHAR16 unit = options[i];
        if (unit == 0 || unit == u'\n') break;
        if (unit < 0x80) {
            if (unit == u'"')
                inside_quotes = !inside_quotes;
            else if (!inside_quotes && is_white_space(static_cast<char>(unit)))
                safe_length = count;
            count += 1;
            i += 1;
        } else if (unit < 0x800) {
            count += 2;
            i += 1;
        } else if (is_high_surrogate(unit)) {
            if (i + 1 == units) {
                // A pair cut off by the end of the options: the formatter stops before it.
                i += 1;
            } else if (is_low_surrogate(options[i + 1])) {
                count += 4;
                i += 2;
            } else {
                count += 3;  // U+FFFD
                i += 1;
            }
        } else {
            count += 3;  // also a lone low surrogate, which becomes U+FFFD
            i += 1;
        }
        if (count >= COMMAND_LINE_LIMIT) {
            (void)print_log_message(LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n",
                                    static_cast<int>(safe_length));
            return safe_length;
        }
    }
    return count;
}

}  // namespace

char* copy_load_options_as_utf8(EFI_LOADED_IMAGE_PROTOCOL* loaded_image) {
    const CHAR16* options = static_cast<const CHAR16*>(loaded_image->LoadOptions);
    uint32_t options_size = loaded_image->LoadOptionsSize;

    // Every raw byte is measured, also what follows a NUL or LF and an odd last byte, before
    // anything reads them. Options that claim a size without a buffer have nothing to hash.
    if (options_size != 0 && options != nullptr)
        (void)measure_into_event_log(options, options_size, MEASURED_LOAD_OPTIONS);

    uint32_t length = options != nullptr ? count_command_line_length(options, options_size / 2) : 0;

    char* command_line = nullptr;
    if (system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<void**>(&command_line)) !=
        EFI_SUCCESS)
        return nullptr;
    // Only a length of 0 reaches here with no options, and "%.*ls" with precision 0 reads no
    // unit: the block becomes the empty string.
    (void)format_to_buffer(command_line, length + 1, "%.*ls", static_cast<int>(length), options);
    return command_line;
}

EFI_STATUS obtain_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** command_line) {
    char* text = copy_load_options_as_utf8(loaded_image);
    if (text == nullptr) {
        (void)print_log_message(LOG_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    EFI_STATUS status = parse_command_line_options(text);
    if (status != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Failed to parse EFI load options\n");
        (void)system_table->BootServices->FreePool(text);
        return status;
    }

    if (text[0] == 0) {
        status = parse_command_line_options(builtin_command_line);
        if (status != EFI_SUCCESS) {
            (void)print_log_message(LOG_ERR "ERROR: Failed to parse built-in command line\n");
            (void)system_table->BootServices->FreePool(text);
            return status;
        }
    }

    *command_line = text;
    return EFI_SUCCESS;
}

}  // namespace zimg
