#include "lib/strings.h"

#include "lib/text.h"

namespace zimg {

ZIMG_NO_BUILTIN int memcmp(const void* a, const void* b, uint64_t count) {
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    for (uint64_t i = 0; i < count; i++) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

ZIMG_NO_BUILTIN const void* memchr(const void* memory, int value, uint64_t count) {
    const uint8_t* bytes = static_cast<const uint8_t*>(memory);
    const uint8_t wanted = static_cast<uint8_t>(value);
    for (uint64_t i = 0; i < count; i++) {
        if (bytes[i] == wanted) return bytes + i;
    }
    return nullptr;
}

ZIMG_NO_BUILTIN uint64_t strlen(const char* text) {
    uint64_t n = 0;
    while (text[n] != 0) n++;
    return n;
}

ZIMG_NO_BUILTIN uint64_t strnlen(const char* text, uint64_t limit) {
    uint64_t n = 0;
    while (n < limit && text[n] != 0) n++;
    return n;
}

ZIMG_NO_BUILTIN int strncmp(const char* a, const char* b, uint64_t limit) {
    for (uint64_t i = 0; i < limit; i++) {
        // Bytes compare as unsigned, so 0x80 sorts after 0x7F even where char is signed.
        const uint8_t x = static_cast<uint8_t>(a[i]);
        const uint8_t y = static_cast<uint8_t>(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

ZIMG_NO_BUILTIN int strcmp(const char* a, const char* b) { return strncmp(a, b, UINT64_MAX); }

ZIMG_NO_BUILTIN const char* strstr(const char* haystack, const char* needle) {
    const uint64_t n = strlen(needle);
    for (const char* at = haystack;; at++) {
        // An empty needle has n = 0 and matches at once. A needle longer than the remaining text
        // differs at the terminator, before anything behind it is read.
        if (strncmp(at, needle, n) == 0) return at;
        if (*at == 0) return nullptr;
    }
}

ZIMG_NO_BUILTIN const char* strrchr(const char* text, int value) {
    const char wanted = static_cast<char>(value);
    const char* found = nullptr;
    for (const char* at = text;; at++) {
        // Tested before the terminator check, so searching for 0 finds the terminator itself.
        if (*at == wanted) found = at;
        if (*at == 0) return found;
    }
}


long long strtoll(const char* text, const char** end, int base) {
    const bool negative = *text == '-';
    const char* digits = text + (negative ? 1 : 0);
    char* digits_end = nullptr;
    const uint64_t magnitude = parse_unsigned_number(digits, &digits_end, static_cast<uint32_t>(base));
    // Without a digit nothing was read, not even the sign: the end is the start of the text.
    if (end != nullptr) *end = digits_end == digits ? text : digits_end;
    return static_cast<long long>(negative ? 0 - magnitude : magnitude);
}

}  // namespace zimg
