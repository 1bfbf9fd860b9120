/*
 * Splits command-line text into parameters and reads numbers, number lists and sizes from it.
 * Splitting works in place: it writes terminators into the caller's buffer and returns pointers
 * into it, so that buffer must be writable and outlive the results. The list and size readers
 * build on parse_unsigned_number, and each number reader reports where it stopped, which is how
 * callers tell "no digits" from the value 0.
 */
#include "lib/text.h"

#include "lib/strings.h"

namespace zimg {

namespace {

constexpr char QUOTE = '"';

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
constexpr uint8_t class_of(char c) { return char_class_table[static_cast<uint8_t>(c)]; }

constexpr bool is_number_byte(char c) { return (class_of(c) & (CHAR_CLASS_DIGIT | CHAR_CLASS_HEX)) != 0; }

// Valid only for bytes that pass is_number_byte. Setting bit 0x20 folds upper case to lower, so
// 'F' and 'f' both give 15.
constexpr uint32_t digit_value(char c) {
    if (class_of(c) & CHAR_CLASS_DIGIT) return static_cast<uint32_t>(c - '0');
    return static_cast<uint32_t>((c | 0x20) - 'a') + 10;
}

constexpr bool is_hex_prefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }


}  // namespace

char* skip_leading_whitespace(const char* text) {
    while (is_white_space(*text)) ++text;
    return const_cast<char*>(text);
}

// For a="b c" d the scan stops at length 7 with equals at 1; the parameter becomes a, the value b
// c, and the returned cursor points at d.
char* extract_next_parameter(char* cursor, char** parameter, char** value) {
    bool quoted = false;
    if (*cursor == QUOTE) {
        quoted = true;
        ++cursor;
    }
    char* argument = cursor;

    // The '=' search sees through quotes; quotes only decide whether white space ends the
    // argument.
    bool inside_quotes = quoted;
    size_t equals = 0;
    size_t length = 0;
    for (; argument[length] != 0; ++length) {
        char c = argument[length];
        if (!inside_quotes && is_white_space(c)) break;
        // Index 0 doubles as "no '=' found", so a leading '=' stays part of the name.
        if (equals == 0 && c == '=' && length > 0) equals = length;
        if (c == QUOTE) inside_quotes = !inside_quotes;
    }

    *parameter = argument;
    *value = nullptr;
    if (equals != 0) {
        argument[equals] = 0;
        char* text = argument + equals + 1;
        if (*text == QUOTE) {
            ++text;
            if (argument[length - 1] == QUOTE) argument[length - 1] = 0;
        }
        *value = text;
    }
    // The opening quote was skipped before the scan, so its partner at the end is removed here,
    // also when the argument has no value.
    if (quoted && length > 0 && argument[length - 1] == QUOTE) argument[length - 1] = 0;

    char* next = argument + length;
    // At the end of the text the cursor stays on the terminator instead of stepping past it.
    if (*next != 0) *next++ = 0;
    return skip_leading_whitespace(next);
}

bool comma_list_contains(const char* list, const char* word) {
    if (*list == 0) return false;
    size_t length = strlen(word);
    for (;;) {
        // The byte after the match must end the item, so "foo" is not found in "foobar,baz".
        if (strncmp(list, word, length) == 0 && (list[length] == 0 || list[length] == ',')) return true;
        while (*list != 0 && *list != ',') ++list;
        if (*list == ',') ++list;
        if (*list == 0) return false;
    }
}

uint64_t parse_unsigned_number(const char* text, char** end, uint32_t base) {
    if (base == 16) {
        if (is_hex_prefix(text)) text += 2;
    } else if (base == 0) {
        // A bare "0x" is the number 0 followed by an 'x', not an empty hexadecimal number.
        if (is_hex_prefix(text) && is_number_byte(text[2])) {
            text += 2;
            base = 16;
        } else {
            base = text[0] == '0' ? 8 : 10;
        }
    }

    uint64_t value = 0;
    for (; is_number_byte(*text); ++text) {
        uint32_t digit = digit_value(*text);
        // is_number_byte accepts hexadecimal digits in every base, so this check ends the number:
        // "089" in base 0 is octal and stops at the '8' with value 0.
        if (digit >= base) break;
        value = value * base + digit;
    }
    if (end != nullptr) *end = const_cast<char*>(text);
    return value;
}

// Returns 0 for no number, 1 for a number that ends the list, 2 when a comma was consumed, and 3
// when a '-' follows, which is left for the caller to skip.
int parse_integer_list_item(char** cursor, int32_t* value) {
    if (cursor == nullptr || *cursor == nullptr || **cursor == 0) return 0;
    char* start = *cursor;
    bool negative = *start == '-';
    if (negative) ++start;

    char* end = nullptr;
    uint32_t number = static_cast<uint32_t>(parse_unsigned_number(start, &end, 0));
    *cursor = end;
    if (value != nullptr) *value = static_cast<int32_t>(negative ? 0u - number : number);

    if (end == start) return 0;
    if (*end == ',') {
        ++*cursor;
        return 2;
    }
    if (*end == '-') return 3;
    return 1;
}

char* parse_integer_list(const char* text, int32_t n, int32_t* ints) {
    char* cursor = const_cast<char*>(text);
    // With one slot there is room for the count alone, so nothing is parsed.
    if (n == 1 || n < 0) {
        ints[0] = 0;
        return cursor;
    }

    // The next slot. A range may advance it by up to 2^64 - 1; it saturates instead of
    // wrapping so that it can never come back below n and index outside ints.
    uint64_t slot = 1;
    auto advance = [&slot](uint64_t by) { slot = slot + by < slot ? UINT64_MAX : slot + by; };
    const uint64_t slots = static_cast<uint64_t>(n);
    while (n == 0 || slot < slots) {
        // With n = 0 the items are only counted, and ints[0] serves as scratch space until the
        // count replaces it.
        int32_t* item = n == 0 ? &ints[0] : &ints[slot];
        int result = parse_integer_list_item(&cursor, item);
        if (result == 0) break;
        if (result == 3) {
            ++cursor;  // the '-'; the upper bound is read again as the next item
            int64_t upper = strtoll(cursor, nullptr, 0);
            int64_t lower = *item;
            // A descending range ends the list, and its lower bound is not counted.
            if (upper < lower) break;
            uint64_t span = static_cast<uint64_t>(upper) - static_cast<uint64_t>(lower);
            if (n != 0) {
                uint64_t room = slots - slot;
                uint64_t stored = span < room ? span : room;
                // Stores the range without its upper bound, which the next round reads as an item
                // of its own. With n = 8, "1-3,7" stores 1 and 2 here, then 3 and 7, leaving ints
                // as {4, 1, 2, 3, 7}.
                for (uint64_t k = 0; k < stored; ++k) ints[slot + k] = static_cast<int32_t>(lower + static_cast<int64_t>(k));
            }
            advance(span);
            continue;
        }
        advance(1);
        if (result == 1) break;
    }

    uint64_t count = slot - 1;
    // A range may push slot beyond the array, so the count is cut to the n - 1 items that fit.
    if (n > 1 && count > slots - 1) count = slots - 1;
    ints[0] = static_cast<int32_t>(static_cast<uint32_t>(count));
    return cursor;
}

uint64_t parse_size_with_suffix(const char* text, char** end) {
    char* after = nullptr;
    uint64_t value = parse_unsigned_number(text, &after, 0);
    // A suffix counts only after digits: "K" alone gives 0 with the end at the start of the text.
    if (after != text) {
        unsigned shift = 0;
        switch (*after) {
            case 'K': case 'k': shift = 10; break;
            case 'M': case 'm': shift = 20; break;
            case 'G': case 'g': shift = 30; break;
            case 'T': case 't': shift = 40; break;
            case 'P': case 'p': shift = 50; break;
            case 'E': case 'e': shift = 60; break;
            default: break;
        }
        if (shift != 0) {
            // Saturates if set bits would be shifted out: "4K" is 4096, but "16E" needs bit 64 and
            // gives UINT64_MAX.
            value = (value >> (64 - shift)) != 0 ? UINT64_MAX : value << shift;
            ++after;
        }
    }
    if (end != nullptr) *end = after;
    return value;
}

}  // namespace zimg
