// The splitter and the option parser on arbitrary bytes: no read past the NUL, the caller's text
// unchanged, every argument inside the text, and the parser's working copy exactly sized and
// always given back. The number readers run on the same text: their ends stay inside it and the
// integer-list reader never writes outside its slots.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "cmdline/option_parser.h"
#include "cmdline/options.h"
#include "fuzz_firmware.h"
#include "fuzz_text.h"
#include "lib/text.h"

namespace {

bool inside(const char* p, const char* begin, const char* end) { return p >= begin && p <= end; }

void split_every_argument(const char* text, size_t length) {
    char* copy = fuzzfw::terminated_copy(text, length);
    const char* end = copy + length;
    char* cursor = zimg::skip_leading_whitespace(copy);
    while (*cursor != 0) {
        char* parameter = nullptr;
        char* value = nullptr;
        char* next = zimg::extract_next_parameter(cursor, &parameter, &value);
        if (next <= cursor || !inside(next, copy, end) || !inside(parameter, copy, end)) abort();
        if (value != nullptr && !inside(value, copy, end)) abort();
        // The argument ends before the next one starts; its name and value are NUL-terminated
        // there.
        if (strlen(parameter) > static_cast<size_t>(next - parameter)) abort();
        if (*next != 0 && zimg::is_white_space(*next)) abort();
        cursor = next;
    }
    free(copy);
}

void read_numbers(const char* text, size_t length, uint8_t selector) {
    const char* end_of_text = text + length;
    for (uint32_t base : {0u, 8u, 10u, 16u, 36u}) {
        char* end = nullptr;
        (void)zimg::parse_unsigned_number(text, &end, base);
        if (!inside(end, text, end_of_text)) abort();
    }
    char* end = nullptr;
    (void)zimg::parse_size_with_suffix(text, &end);
    if (!inside(end, text, end_of_text)) abort();

    // n from -4 to 27; the slots past n (and past ints[0] when n is 1 or less) are guards.
    constexpr int32_t GUARD = 0x5A5A5A5A;
    int32_t n = static_cast<int32_t>(selector % 32) - 4;
    size_t slots = n > 1 ? static_cast<size_t>(n) : 1;
    int32_t ints[32 + 8];
    for (int32_t& slot : ints) slot = GUARD;
    char* stop = zimg::parse_integer_list(text, n, ints + 4);
    if (!inside(stop, text, end_of_text)) abort();
    for (size_t i = 0; i < 4; ++i)
        if (ints[i] != GUARD) abort();
    for (size_t i = 4 + slots; i < sizeof(ints) / sizeof(ints[0]); ++i)
        if (ints[i] != GUARD) abort();
    if (n > 1 && (ints[4] < 0 || ints[4] > n - 1)) abort();
    if ((n == 1 || n < 0) && (ints[4] != 0 || stop != text)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfw::install_firmware();
    char* text = fuzzfw::terminated_copy(data, size);
    size_t length = strlen(text);
    char* original = fuzzfw::terminated_copy(text, length);

    split_every_argument(text, length);
    read_numbers(text, length, size != 0 ? data[size - 1] : 0);

    // The parser sees at most the first 2047 bytes, in its own copy.
    zimg::console_log_level = 5;
    EFI_STATUS status = zimg::parse_command_line_options(text);
    if (status != EFI_SUCCESS) abort();
    if (!fuzzfw::pool_blocks.empty()) abort();
    uint64_t expected = (length < zimg::COMMAND_LINE_PARSE_LIMIT ? length : zimg::COMMAND_LINE_PARSE_LIMIT) + 1;
    if (fuzzfw::last_pool_size != expected) abort();
    if (memcmp(text, original, length + 1) != 0) abort();

    // The flags hold only the values their options give.
    if (zimg::kaslr_disabled > 1 || zimg::no_initrd > 1 || zimg::no_chunk > 1 || zimg::no_virtual_map > 1 ||
        zimg::no_soft_reserve > 1 || zimg::pci_dma_quiesce_requested > 1)
        abort();
    if (zimg::console_log_level != 3 && zimg::console_log_level != 5 && zimg::console_log_level != 10) abort();
    if (zimg::mem_encrypt_request < -1 || zimg::mem_encrypt_request > 1) abort();
    if (zimg::video_request.kind > zimg::VIDEO_REQUEST_LIST) abort();

    free(original);
    free(text);
    return 0;
}
