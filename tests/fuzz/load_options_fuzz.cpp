// The load-options conversion on arbitrary UTF-16 of any size, odd sizes included. Always: every
// raw byte is measured, the command line is a NUL-terminated pool block of exactly the counted
// length + 1 bytes holding at most 2047 bytes of valid UTF-8, and nothing else stays allocated.
// For valid UTF-16 the text is the exact UTF-8 form of the options up to the first NUL or LF, or,
// when that reaches 2048 bytes, its longest prefix that ends before white space outside quotes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmdline/command_line.h"
#include "cmdline/options.h"
#include "fuzz_firmware.h"
#include "zimg/protocols/tcg2.h"

namespace {

// Besides the shared firmware: a TPM behind LocateProtocol that checks what it is asked to measure.
const void* expected_data;
uint64_t expected_size;
int measurements;

EFI_STATUS EFIAPI hash_log_extend_event(EFI_TCG2_PROTOCOL*, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                        EFI_TCG2_EVENT*) {
    if (flags != 0 || reinterpret_cast<const void*>(data) != expected_data || length != expected_size) abort();
    ++measurements;
    return EFI_SUCCESS;
}

EFI_TCG2_PROTOCOL tpm;

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID* guid, VOID*, VOID** interface) {
    if (memcmp(guid, &EFI_TCG2_PROTOCOL::guid, sizeof(EFI_GUID)) == 0) {
        *interface = &tpm;
        return EFI_SUCCESS;
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

void install_firmware() {
    fuzzfw::install_firmware();
    fuzzfw::boot_services.LocateProtocol = locate_protocol;
    tpm.HashLogExtendEvent = hash_log_extend_event;
}

bool is_valid_utf8(const std::string& text) {
    static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < text.size();) {
        uint8_t lead = static_cast<uint8_t>(text[i]);
        size_t extra;
        if (lead < 0x80) extra = 0;
        else if ((lead & 0xE0) == 0xC0) extra = 1;
        else if ((lead & 0xF0) == 0xE0) extra = 2;
        else if ((lead & 0xF8) == 0xF0) extra = 3;
        else return false;
        if (i + extra >= text.size()) return false;
        uint32_t code = lead & (0x7F >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            uint8_t next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        if (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The UTF-8 form of the units up to the first NUL or LF; false when they are not valid UTF-16.
bool reference_text(const uint16_t* units, size_t count, std::string& out) {
    for (size_t i = 0; i < count && units[i] != 0 && units[i] != u'\n'; ++i) {
        uint32_t unit = units[i];
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, unit);
    }
    return true;
}

bool is_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

void check_cut(const std::string& reference, const std::string& text) {
    size_t length = text.size();
    if (reference.compare(0, length, text) != 0) abort();
    if (length != 0 && !is_space(reference[length])) abort();
    // The first character boundary at or past 2048 bytes is where the count stopped; no later
    // white space outside quotes lies before it.
    size_t stop = 2048;
    while (stop < reference.size() && (static_cast<uint8_t>(reference[stop]) & 0xC0) == 0x80) ++stop;
    bool inside_quotes = false;
    for (size_t i = 0; i < stop; ++i) {
        if (reference[i] == '"') inside_quotes = !inside_quotes;
        else if (!inside_quotes && is_space(reference[i]) && i > length) abort();
        if (i == length && length != 0 && inside_quotes) abort();
    }
    std::string message = "truncated to " + std::to_string(length) + " bytes";
    if (fuzzfw::console_text().find(std::u16string(message.begin(), message.end())) == std::u16string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    install_firmware();
    measurements = 0;
    // The conversion runs before any option is parsed, at the default threshold.
    zimg::console_log_level = 5;

    // The options sit in a buffer of exactly their size, so any read past it is caught.
    void* options = size != 0 ? malloc(size) : nullptr;
    if (size != 0) memcpy(options, data, size);
    EFI_LOADED_IMAGE_PROTOCOL image{};
    image.LoadOptions = options;
    image.LoadOptionsSize = static_cast<uint32_t>(size);
    expected_data = options;
    expected_size = size;

    char* line = zimg::copy_load_options_as_utf8(&image);
    if (line == nullptr) abort();
    if (measurements != (size != 0 ? 1 : 0)) abort();
    if (fuzzfw::pool_blocks.size() != 1 || fuzzfw::pool_blocks.count(line) != 1) abort();
    uint64_t block_size = fuzzfw::pool_blocks[line];
    if (block_size < 1 || block_size > 2048) abort();
    std::string text(line, strnlen(line, block_size));
    if (text.size() == block_size) abort();  // no NUL inside the block
    // The count and the conversion agree, except for an unpaired high surrogate that ends the
    // text: counted with 3 bytes, left out by the conversion.
    uint64_t slack = block_size - 1 - text.size();
    if (slack != 0 && slack != 3) abort();
    if (!is_valid_utf8(text)) abort();

    std::string reference;
    if (reference_text(static_cast<const uint16_t*>(options), size / 2, reference)) {
        if (slack != 0) abort();
        if (reference.size() < 2048) {
            if (text != reference || !fuzzfw::console_text().empty()) abort();
        } else {
            check_cut(reference, text);
        }
    }
    if (size != 0 && memcmp(options, data, size) != 0) abort();
    (void)fuzzfw::free_pool(line);

    // The whole step hands back the same text, with the flags parsed from it.
    fuzzfw::console_pieces.clear();
    char* parsed = nullptr;
    zimg::console_log_level = 5;
    if (zimg::obtain_and_parse_command_line(&image, &parsed) != EFI_SUCCESS || parsed == nullptr) abort();
    if (text != parsed) abort();
    (void)fuzzfw::free_pool(parsed);
    if (!fuzzfw::pool_blocks.empty()) abort();

    free(options);
    return 0;
}
