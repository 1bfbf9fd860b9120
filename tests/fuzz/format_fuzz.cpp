// Formats built from the fuzz input, with the arguments they read built from it too: literal
// bytes, "%%", and conversions d i u o x X p c s with random flags, widths and precisions
// (digits or '*'), length modifiers, and now and then an unrecognised conversion character.
// String arguments are NUL-terminated copies in allocations of their exact size, or NULL.
//
// Checked: the result is the length of the unbounded output; at every tried size nothing is
// stored at or past size (the buffer is an allocation of exactly size bytes), a NUL ends the
// stored text, and the stored text is the unbounded output's prefix, never cut inside a
// character of %ls or %lc. Each integer conversion is also compared with the C library's
// snprintf, which agrees with the formatter except for '#' on a hexadecimal 0.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "console/format.h"

namespace {

struct input {
    const uint8_t* data;
    size_t size;
    bool empty() const { return size == 0; }
    uint8_t byte() {
        if (size == 0) return 0;
        size--;
        return *data++;
    }
    uint64_t u64() {
        uint64_t value = 0;
        for (int i = 0; i < 8; i++) value = (value << 8) | byte();
        return value;
    }
};

constexpr int max_conversions = 6;
constexpr int max_arguments = 3 * max_conversions;
constexpr size_t big_size = 1 << 16;

// The host ABI passes every integer and pointer argument in its own 64-bit slot, so the
// formatter's int reads see the low half of a slot: all arguments travel as 64-bit words.
int format_with(char* buffer, uint64_t size, const char* format, const uint64_t (&a)[max_arguments]) {
    return zimg::format_to_buffer(buffer, size, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                  a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17]);
}

template <typename... Args>
void compare_with_libc(const std::string& spec, Args... args) {
    char ours[1024];
    char theirs[1024];
    const int n = zimg::format_to_buffer(ours, sizeof ours, spec.c_str(), args...);
    const int m = snprintf(theirs, sizeof theirs, spec.c_str(), args...);
    if (n != m || strcmp(ours, theirs) != 0) {
        fprintf(stderr, "%s: ours '%s' (%d), libc '%s' (%d)\n", spec.c_str(), ours, n, theirs, m);
        abort();
    }
}

struct integer_conversion {
    std::string spec;
    bool star_width;
    bool star_precision;
    int width;
    int precision;
    int length;  // 0 none, 1 hh, 2 h, 3 l, 4 ll
    uint64_t value;
};

template <typename V>
void compare_with_libc_typed(const integer_conversion& c, V value) {
    if (c.star_width && c.star_precision) compare_with_libc(c.spec, c.width, c.precision, value);
    else if (c.star_width) compare_with_libc(c.spec, c.width, value);
    else if (c.star_precision) compare_with_libc(c.spec, c.precision, value);
    else compare_with_libc(c.spec, value);
}

void check_against_libc(const integer_conversion& c) {
    if (c.length >= 3) compare_with_libc_typed(c, static_cast<long long>(c.value));
    else compare_with_libc_typed(c, static_cast<int>(c.value));
}

// The length of the UTF-8 sequence a lead byte begins (1 for anything else).
size_t sequence_length(uint8_t lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    input in{data, size};
    const size_t size_choice = in.byte() | (static_cast<size_t>(in.byte()) << 8);

    std::string format;
    uint64_t arguments[max_arguments] = {};
    int argument_count = 0;
    std::vector<std::unique_ptr<char[]>> narrow_strings;
    std::vector<std::unique_ptr<char16_t[]>> wide_strings;
    std::vector<integer_conversion> integers;
    bool utf16_output = false;
    int conversions = 0;

    while (!in.empty() && conversions < max_conversions && format.size() < 200) {
        const uint8_t op = in.byte();
        if (op < 0x60) {
            const char byte = static_cast<char>(in.byte());
            if (byte != 0 && byte != '%') format += byte;
            continue;
        }
        if (op < 0x68) {
            format += "%%";
            continue;
        }
        conversions++;
        std::string spec = "%";
        const uint8_t flags = in.byte();
        for (int bit = 0; bit < 5; bit++) {
            if (flags & (1 << bit)) spec += "-+ #0"[bit];
        }
        integer_conversion integer{};
        // A '*' takes its value, from -100 to 100, from the next argument.
        const auto star_argument = [&] {
            const int value = static_cast<int>(in.byte() % 201) - 100;
            arguments[argument_count++] = static_cast<uint64_t>(static_cast<int64_t>(value));
            return value;
        };
        switch (in.byte() % 3) {
        case 1: spec += std::to_string(in.byte() % 100); break;
        case 2:
            spec += '*';
            integer.star_width = true;
            integer.width = star_argument();
            break;
        default: break;
        }
        switch (in.byte() % 4) {
        case 1: spec += '.'; break;
        case 2: spec += '.' + std::to_string(in.byte() % 100); break;
        case 3:
            spec += ".*";
            integer.star_precision = true;
            integer.precision = star_argument();
            break;
        default: break;
        }
        integer.length = in.byte() % 5;
        static const char* const modifiers[] = {"", "hh", "h", "l", "ll"};
        spec += modifiers[integer.length];
        const char conversion = "diuoxXpcs?"[in.byte() % 10];
        if (conversion == '?') {
            // Ends the output; the rest of the format is never read.
            spec += "fnzjtLq$%"[in.byte() % 9];
            format += spec;
            continue;
        }
        spec += conversion;
        format += spec;

        const uint64_t value = in.u64();
        if (conversion == 's' && (value & 0xF) == 0) {
            arguments[argument_count++] = 0;  // NULL
        } else if (conversion == 's' && integer.length == 3) {
            const size_t units = in.byte() % 24;
            std::unique_ptr<char16_t[]> text(new char16_t[units + 1]);
            for (size_t i = 0; i < units; i++) {
                char16_t unit = static_cast<char16_t>(in.byte() | (in.byte() << 8));
                text[i] = unit != 0 ? unit : u'0';
            }
            text[units] = 0;
            arguments[argument_count++] = reinterpret_cast<uintptr_t>(text.get());
            wide_strings.push_back(std::move(text));
            utf16_output = true;
        } else if (conversion == 's') {
            const size_t bytes = in.byte() % 40;
            std::unique_ptr<char[]> text(new char[bytes + 1]);
            for (size_t i = 0; i < bytes; i++) {
                char byte = static_cast<char>(in.byte());
                text[i] = byte != 0 ? byte : '0';
            }
            text[bytes] = 0;
            arguments[argument_count++] = reinterpret_cast<uintptr_t>(text.get());
            narrow_strings.push_back(std::move(text));
        } else {
            arguments[argument_count++] = value;
            if (conversion == 'c' && integer.length == 3) utf16_output = true;
            if (conversion != 'c' && conversion != 'p') {
                integer.spec = spec;
                integer.value = value;
                integers.push_back(integer);
            }
        }
    }

    std::unique_ptr<char[]> big(new char[big_size]);
    const int n = format_with(big.get(), big_size, format.c_str(), arguments);
    if (n < 0 || static_cast<size_t>(n) >= big_size) abort();
    if (big[n] != 0) abort();
    if (format_with(nullptr, 0, format.c_str(), arguments) != n) abort();

    const size_t length = static_cast<size_t>(n);
    const size_t sizes[] = {1, length, length + 1, size_choice % (length + 2)};
    for (size_t limit : sizes) {
        if (limit == 0) continue;
        std::unique_ptr<char[]> buffer(new char[limit]);
        memset(buffer.get(), 0x55, limit);
        if (format_with(buffer.get(), limit, format.c_str(), arguments) != n) abort();
        const size_t end = length < limit - 1 ? length : limit - 1;
        if (buffer[end] != 0) abort();
        if (!utf16_output) {
            if (memcmp(buffer.get(), big.get(), end) != 0) abort();
            continue;
        }
        // The text up to the first 0 is the output's prefix; a 0 before the end stands where
        // the output has a 0 or where a multi-byte character did not fit whole.
        const size_t stored = strnlen(buffer.get(), end);
        if (memcmp(buffer.get(), big.get(), stored) != 0) abort();
        if (stored < end && big[stored] != 0) {
            const uint8_t lead = static_cast<uint8_t>(big[stored]);
            if (lead < 0xC0 || stored + sequence_length(lead) < limit) abort();
        }
    }

    for (const integer_conversion& c : integers) {
        const bool hexadecimal = c.spec.back() == 'x' || c.spec.back() == 'X';
        const bool alternate = c.spec.find('#') != std::string::npos;
        uint64_t narrowed = c.value;
        if (c.length == 0) narrowed &= 0xFFFFFFFF;
        if (c.length == 1) narrowed &= 0xFF;
        if (c.length == 2) narrowed &= 0xFFFF;
        // The C library prints a hexadecimal 0 without its prefix under '#'.
        if (hexadecimal && alternate && narrowed == 0) continue;
        check_against_libc(c);
    }
    return 0;
}
