#include "lib/strings.h"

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
        if (strncmp(at, needle, n) == 0) return at;
        if (*at == 0) return nullptr;
    }
}

ZIMG_NO_BUILTIN const char* strrchr(const char* text, int value) {
    const char wanted = static_cast<char>(value);
    const char* found = nullptr;
    for (const char* at = text;; at++) {
        if (*at == wanted) found = at;
        if (*at == 0) return found;
    }
}

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

}  // namespace

long long strtoll(const char* text, const char** end, int base) {
    const char* at = text;
    while (is_space(*at)) at++;
    bool negative = false;
    if (*at == '+' || *at == '-') {
        negative = *at == '-';
        at++;
    }
    if ((base == 0 || base == 16) && at[0] == '0' && (at[1] == 'x' || at[1] == 'X') && digit_value(at[2]) < 16) {
        at += 2;
        base = 16;
    } else if (base == 0) {
        base = at[0] == '0' ? 8 : 10;
    }
    if (base < 2 || base > 36) {
        if (end != nullptr) *end = text;
        return 0;
    }
    // The magnitude is gathered as unsigned and clamped to what the sign allows.
    const uint64_t limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
    uint64_t magnitude = 0;
    bool overflow = false;
    const char* digits = at;
    for (int d; (d = digit_value(*at)) < base; at++) {
        const uint64_t ubase = static_cast<uint64_t>(base);
        if (magnitude > (limit - static_cast<uint64_t>(d)) / ubase) overflow = true;
        else magnitude = magnitude * ubase + static_cast<uint64_t>(d);
    }
    if (end != nullptr) *end = at == digits ? text : at;
    if (overflow) magnitude = limit;
    if (negative) return static_cast<long long>(0 - magnitude);
    return static_cast<long long>(magnitude);
}

}  // namespace zimg
