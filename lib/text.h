// Text tools under the option grammars: the character class table, the in-place argument
// splitter, the white-space skipper, comma-list membership, the number readers and the UTF-16
// surrogate tests. They work on NUL-terminated byte strings, read bytes as unsigned values,
// allocate nothing and call no firmware service.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zimg {

// Class bits of char_class_table.
constexpr uint8_t CHAR_CLASS_UPPER = 0x01;
constexpr uint8_t CHAR_CLASS_LOWER = 0x02;
constexpr uint8_t CHAR_CLASS_DIGIT = 0x04;
constexpr uint8_t CHAR_CLASS_CONTROL = 0x08;
constexpr uint8_t CHAR_CLASS_PUNCT = 0x10;
constexpr uint8_t CHAR_CLASS_SPACE = 0x20;
constexpr uint8_t CHAR_CLASS_HEX = 0x40;
constexpr uint8_t CHAR_CLASS_HARD_SPACE = 0x80;

// 256 class bytes indexed by a byte's unsigned value; the upper half follows ISO 8859-1.
struct char_class_array {
    uint8_t entries[256];
    constexpr uint8_t operator[](uint8_t byte) const { return entries[byte]; }
};

namespace detail {
constexpr bool in_range(unsigned c, unsigned low, unsigned high) { return c >= low && c <= high; }

constexpr uint8_t char_class_of(unsigned c) {
    uint8_t bits = 0;
    if (in_range(c, 'A', 'Z') || in_range(c, 0xC0, 0xD6) || in_range(c, 0xD8, 0xDE)) bits |= CHAR_CLASS_UPPER;
    if (in_range(c, 'a', 'z') || in_range(c, 0xDF, 0xF6) || in_range(c, 0xF8, 0xFF)) bits |= CHAR_CLASS_LOWER;
    if (in_range(c, '0', '9')) bits |= CHAR_CLASS_DIGIT;
    if (in_range(c, 0x00, 0x1F) || c == 0x7F) bits |= CHAR_CLASS_CONTROL;
    if (in_range(c, 0x21, 0x2F) || in_range(c, 0x3A, 0x40) || in_range(c, 0x5B, 0x60) || in_range(c, 0x7B, 0x7E) ||
        in_range(c, 0xA1, 0xBF) || c == 0xD7 || c == 0xF7)
        bits |= CHAR_CLASS_PUNCT;
    if (in_range(c, 0x09, 0x0D) || c == 0x20 || c == 0xA0) bits |= CHAR_CLASS_SPACE;
    if (in_range(c, 'A', 'F') || in_range(c, 'a', 'f')) bits |= CHAR_CLASS_HEX;
    if (c == 0x20 || c == 0xA0) bits |= CHAR_CLASS_HARD_SPACE;
    return bits;
}

constexpr char_class_array make_char_class_table() {
    char_class_array table{};
    for (unsigned c = 0; c < 256; ++c) table.entries[c] = char_class_of(c);
    return table;
}
}  // namespace detail

inline constexpr char_class_array char_class_table = detail::make_char_class_table();

static_assert(char_class_table[0x00] == 0x08 && char_class_table[0x1F] == 0x08 && char_class_table[0x7F] == 0x08);
static_assert(char_class_table[0x09] == 0x28 && char_class_table[0x0A] == 0x28 && char_class_table[0x0D] == 0x28);
static_assert(char_class_table[0x20] == 0xA0 && char_class_table[0xA0] == 0xA0);
static_assert(char_class_table['A'] == 0x41 && char_class_table['F'] == 0x41 && char_class_table['G'] == 0x01);
static_assert(char_class_table['a'] == 0x42 && char_class_table['f'] == 0x42 && char_class_table['g'] == 0x02);
static_assert(char_class_table['0'] == 0x04 && char_class_table['9'] == 0x04);
static_assert(char_class_table['"'] == 0x10 && char_class_table['='] == 0x10 && char_class_table[','] == 0x10);
static_assert(char_class_table[0x80] == 0 && char_class_table[0x9F] == 0);
static_assert(char_class_table[0xA1] == 0x10 && char_class_table[0xBF] == 0x10);
static_assert(char_class_table[0xC0] == 0x01 && char_class_table[0xDE] == 0x01 && char_class_table[0xD7] == 0x10);
static_assert(char_class_table[0xDF] == 0x02 && char_class_table[0xFF] == 0x02 && char_class_table[0xF7] == 0x10);

constexpr bool is_white_space(char c) { return (char_class_table[static_cast<uint8_t>(c)] & CHAR_CLASS_SPACE) != 0; }
constexpr bool is_digit(char c) { return (char_class_table[static_cast<uint8_t>(c)] & CHAR_CLASS_DIGIT) != 0; }

// The two halves of a UTF-16 surrogate pair.
constexpr bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Splits the argument at cursor in place: writes NULs into the text, sets *parameter to the
// name and *value to the text after the first '=' past the name's first byte (NULL without
// one), and returns the start of the next argument or the terminating NUL.
char* extract_next_parameter(char* cursor, char** parameter, char** value);

// The first byte of text that is not white space (the NUL stops the walk).
char* skip_leading_whitespace(const char* text);

// True when some comma-separated item of list equals word (whole items, case-sensitive).
bool comma_list_contains(const char* list, const char* word);

// Reads an unsigned number with the option grammars' base rules (see text.cpp); wraps modulo
// 2^64; *end (when end is not NULL) receives the first byte not used.
uint64_t parse_unsigned_number(const char* text, char** end, uint32_t base);

// One item of an integer list: 0 (no number), 1 (last item), 2 (a comma follows, stepped
// over) or 3 (a '-' follows: a range).
int parse_integer_list_item(char** cursor, int32_t* value);

// Reads a list such as "1-4,7" into ints[1..n-1]; ints[0] receives the count. n of 0 only
// counts. Returns the cursor where reading stopped.
char* parse_integer_list(const char* text, int32_t n, int32_t* ints);

// A number with an optional binary suffix K, M, G, T, P or E (either case); saturates to all
// ones when the shift would lose bits.
uint64_t parse_size_with_suffix(const char* text, char** end);

}  // namespace zimg
