// Arbitrary bytes into the console writer. The text is cut at its first NUL and held in an
// allocation of exactly its length and the NUL, so a read past the NUL is a sanitizer report.
// The recording ConOut checks every piece (at most 127 units and the NUL, at least 126 units
// unless it is the last, no surrogate pair split) and the joined pieces are compared with a
// decoder written from the table of well-formed UTF-8 byte sequences.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "fuzz_firmware.h"
#include "fuzz_text.h"

namespace {

bool in(uint8_t byte, uint8_t low, uint8_t high) { return byte >= low && byte <= high; }

// The length of the well-formed sequence at text, or 0 (Unicode's table of well-formed byte
// sequences: each lead byte allows its own range for the second byte).
size_t well_formed_length(const uint8_t* text) {
    const uint8_t b0 = text[0];
    const uint8_t b1 = text[1];
    if (b0 < 0x80) return 1;
    if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    size_t length = 3;
    if (b0 == 0xE0) low = 0xA0;
    else if (b0 == 0xED) high = 0x9F;
    else if (in(b0, 0xE1, 0xEF)) {
    } else if (b0 == 0xF0) low = 0x90, length = 4;
    else if (b0 == 0xF4) high = 0x8F, length = 4;
    else if (in(b0, 0xF1, 0xF3)) length = 4;
    else return 0;
    if (!in(b1, low, high)) return 0;
    for (size_t i = 2; i < length; i++) {
        if (!in(text[i], 0x80, 0xBF)) return 0;
    }
    return length;
}

std::u16string expected_units(const uint8_t* text) {
    std::u16string units;
    while (*text != 0) {
        size_t length = well_formed_length(text);
        if (length <= 1) {
            if (*text == '\n') units += u'\r';
            units += static_cast<char16_t>(*text);
            text++;
            continue;
        }
        uint32_t code_point = text[0] & (0x7F >> length);
        for (size_t i = 1; i < length; i++) code_point = (code_point << 6) | (text[i] & 0x3F);
        if (code_point >= 0x10000) {
            units += static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(code_point);
        }
        text += length;
    }
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    uint8_t* text = reinterpret_cast<uint8_t*>(fuzzfw::terminated_copy(data, length));

    fuzzfw::install_firmware();
    zimg::write_console_utf8(reinterpret_cast<const char*>(text));

    const std::vector<std::u16string>& pieces = fuzzfw::console_pieces;
    std::u16string joined;
    for (size_t i = 0; i < pieces.size(); i++) {
        const std::u16string& piece = pieces[i];
        if (piece.empty() || piece.size() > 127) abort();
        if (i + 1 < pieces.size() && piece.size() < 126) abort();
        const char16_t last = piece.back();
        if (last >= 0xD800 && last <= 0xDBFF) abort();  // a pair split between two calls
        joined += piece;
    }
    if (joined != expected_units(text)) abort();
    if (length == 0 && !pieces.empty()) abort();

    zimg::system_table = nullptr;
    free(text);
    return 0;
}
