// The formatter: one pass over the format, every store checked against the buffer's size, the
// full length counted past it. It allocates nothing and calls no firmware service, so it works
// at any point of the boot, before and after the exit from boot services.
#include "console/format.h"

#include "lib/strings.h"
#include "lib/text.h"

namespace zimg {

namespace {

constexpr char digit_alphabet[] = "0123456789ABCDEF";
constexpr char null_text[] = "(null)";
constexpr uint64_t null_text_length = sizeof(null_text) - 1;
// A string conversion without a precision reads at most this many bytes.
constexpr uint64_t string_budget_max = 0x7FFFFFFF;
// A 64-bit value in octal has 22 digits; decimal needs 20 and hexadecimal 16.
constexpr int digit_buffer_size = 22;

struct output {
    char* buffer;
    uint64_t size;
    uint64_t count;  // bytes produced so far, stored or not
};

void put_byte(output& out, char byte) {
    if (out.count < out.size) out.buffer[out.count] = byte;
    out.count++;
}

// Width and precision padding can reach 2^31 bytes: only the part below size is stored.
void put_repeated(output& out, char byte, int64_t n) {
    if (n <= 0) return;
    uint64_t remaining = static_cast<uint64_t>(n);
    while (remaining != 0 && out.count < out.size) {
        out.buffer[out.count++] = byte;
        remaining--;
    }
    out.count += remaining;
}

void put_bytes(output& out, const char* bytes, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) put_byte(out, bytes[i]);
}

// A UTF-8 sequence of a %ls or %lc conversion: a single byte follows the usual rule; a longer
// one is stored only when it and one more byte fit, so the stored text never ends inside it.
void put_utf8_character(output& out, uint32_t code_point) {
    char bytes[4];
    uint64_t m;
    if (code_point < 0x80) {
        put_byte(out, static_cast<char>(code_point));
        return;
    }
    if (code_point < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
        bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        m = 2;
    } else if (code_point < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
        bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        m = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
        bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
        m = 4;
    }
    uint64_t start = out.count;
    if (out.size > m && start < out.size - m) {
        for (uint64_t i = 0; i < m; i++) out.buffer[start + i] = bytes[i];
    } else if (start < out.size) {
        out.buffer[start] = 0;
    }
    out.count = start + m;
}

// The UTF-8 length of the leading units of text that fit the budget. A high surrogate that
// would exactly fill the budget ends the text; the unit after a high surrogate is read only
// when the budget leaves room for a pair.
uint64_t measure_utf16_as_utf8(const char16_t* text, uint64_t budget) {
    uint64_t t = 0;
    uint64_t i = 0;
    for (;;) {
        uint32_t unit = text[i];
        if (unit == 0) break;
        uint64_t k = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (t + k > budget) break;
        if (is_high_surrogate(unit)) {
            if (t + k == budget) break;
            if (is_low_surrogate(text[i + 1])) {
                t += 4;
                i += 2;
            } else {
                t += 3;
                i += 1;
            }
        } else {
            t += k;
            i += 1;
        }
        if (t >= budget) break;
    }
    return t;
}

// Converts units from the first one until length bytes have been produced (the count pass
// has fixed length on a character boundary). Unpaired surrogates become U+FFFD.
void put_utf16_as_utf8(output& out, const char16_t* text, uint64_t length) {
    uint64_t produced = 0;
    uint64_t i = 0;
    while (produced < length) {
        uint32_t unit = text[i++];
        uint32_t code_point = unit;
        if (is_high_surrogate(unit) && is_low_surrogate(text[i])) {
            code_point = 0x10000 + ((unit - 0xD800) << 10) + (text[i] - 0xDC00);
            i++;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            code_point = 0xFFFD;
        }
        put_utf8_character(out, code_point);
        produced += code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    }
}

// The twenty decimal digits of value, most significant first, made with multiplications and
// shifts only. The value is split into 16-bit parts and recombined in base 10^4:
// 2^16 = 6·10^4 + 5536, 2^32 = 42·10^8 + 9496·10^4 + 7296,
// 2^48 = 281·10^12 + 4749·10^8 + 7671·10^4 + 656.
void make_decimal_digits(uint64_t value, char digits[20]) {
    const uint32_t d0 = static_cast<uint32_t>(value & 0xFFFF);
    const uint32_t d1 = static_cast<uint32_t>((value >> 16) & 0xFFFF);
    const uint32_t d2 = static_cast<uint32_t>((value >> 32) & 0xFFFF);
    const uint32_t d3 = static_cast<uint32_t>(value >> 48);
    uint32_t groups[5];
    // q div 10000 as (q * 0x346DC5D7) >> 43 is exact for every q below 1,128,869,999; the
    // largest q here is 1,125,520,955.
    auto split = [](uint32_t q, uint32_t& group) {
        uint32_t carry = static_cast<uint32_t>((static_cast<uint64_t>(q) * 0x346DC5D7u) >> 43);
        group = q - carry * 10000;
        return carry;
    };
    uint32_t c = split(d0 + 5536 * d1 + 7296 * d2 + 656 * d3, groups[0]);
    c = split(c + 6 * d1 + 9496 * d2 + 7671 * d3, groups[1]);
    c = split(c + 42 * d2 + 4749 * d3, groups[2]);
    c = split(c + 281 * d3, groups[3]);
    groups[4] = c;
    for (int g = 0; g < 5; g++) {
        // r div 10 as (r * 0xCCD) >> 15 is exact for every r below 16,389.
        uint32_t r = groups[g];
        char* group_digits = digits + 16 - 4 * g;
        for (int k = 3; k > 0; k--) {
            uint32_t quotient = (r * 0xCCD) >> 15;
            group_digits[k] = static_cast<char>('0' + (r - quotient * 10));
            r = quotient;
        }
        group_digits[0] = static_cast<char>('0' + r);
    }
}

// Fills the digit buffer from its end; returns the number of digits (0 for the value 0).
int make_digits(uint64_t value, char base, bool lower_case, char (&buffer)[digit_buffer_size]) {
    if (value == 0) return 0;
    int d = 0;
    if (base == 10) {
        char decimal[20];
        make_decimal_digits(value, decimal);
        int first = 0;
        while (decimal[first] == '0') first++;
        for (int i = 19; i >= first; i--) buffer[digit_buffer_size - 1 - d++] = decimal[i];
    } else if (base == 8) {
        while (value != 0) {
            buffer[digit_buffer_size - 1 - d++] = static_cast<char>('0' + (value & 7));
            value >>= 3;
        }
    } else {
        while (value != 0) {
            char digit = digit_alphabet[value & 0xF];
            if (lower_case) digit = static_cast<char>(digit | 0x20);
            buffer[digit_buffer_size - 1 - d++] = digit;
            value >>= 4;
        }
    }
    return d;
}

enum class length_modifier { none, hh, h, l, ll };

struct conversion_spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int64_t width = 0;
    int32_t precision = -1;  // negative: none
    length_modifier length = length_modifier::none;
};

void put_integer_field(output& out, const conversion_spec& spec, char conversion, va_list& args) {
    bool is_signed = conversion == 'd' || conversion == 'i';
    uint64_t magnitude;
    char sign = 0;
    if (conversion == 'p') {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(args, void*));
    } else if (is_signed) {
        int64_t value;
        switch (spec.length) {
        case length_modifier::l:
        case length_modifier::ll: value = va_arg(args, long long); break;
        case length_modifier::hh: value = static_cast<int8_t>(va_arg(args, int)); break;
        case length_modifier::h: value = static_cast<int16_t>(va_arg(args, int)); break;
        default: value = va_arg(args, int); break;
        }
        if (value < 0) {
            sign = '-';
            magnitude = 0 - static_cast<uint64_t>(value);
        } else {
            magnitude = static_cast<uint64_t>(value);
            if (spec.plus) sign = '+';
            else if (spec.space) sign = ' ';
        }
    } else {
        switch (spec.length) {
        case length_modifier::l:
        case length_modifier::ll: magnitude = va_arg(args, unsigned long long); break;
        case length_modifier::hh: magnitude = va_arg(args, unsigned int) & 0xFF; break;
        case length_modifier::h: magnitude = va_arg(args, unsigned int) & 0xFFFF; break;
        default: magnitude = va_arg(args, unsigned int); break;
        }
    }

    char base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X' || conversion == 'p') ? 16 : 10;
    char digits[digit_buffer_size];
    int64_t d = make_digits(magnitude, base, conversion != 'X', digits);

    int64_t minimum = spec.precision >= 0 ? spec.precision : conversion == 'p' ? 16 : 1;
    int64_t length = d > minimum ? d : minimum;
    int prefix = 0;
    if (spec.alternate && conversion == 'o' && d == length) length++;
    if (spec.alternate && base == 16 && length >= 1) prefix = 2;

    int64_t room = spec.width - (sign != 0 ? 1 : 0) - prefix;
    if (spec.zero && room > length) length = room;
    int64_t fill = room - length;

    if (!spec.left) put_repeated(out, ' ', fill);
    if (sign != 0) put_byte(out, sign);
    if (prefix != 0) {
        put_byte(out, '0');
        put_byte(out, conversion == 'X' ? 'X' : 'x');
    }
    put_repeated(out, '0', length - d);
    put_bytes(out, digits + digit_buffer_size - d, static_cast<uint64_t>(d));
    if (spec.left) put_repeated(out, ' ', fill);
}

// %ls, and %lc through a two-unit scratch.
void put_utf16_field(output& out, const conversion_spec& spec, const char16_t* text, uint64_t budget) {
    uint64_t length = measure_utf16_as_utf8(text, budget);
    int64_t fill = spec.width - static_cast<int64_t>(length);
    if (!spec.left) put_repeated(out, ' ', fill);
    put_utf16_as_utf8(out, text, length);
    if (spec.left) put_repeated(out, ' ', fill);
}

void put_byte_field(output& out, const conversion_spec& spec, const char* bytes, uint64_t length) {
    int64_t fill = spec.width - static_cast<int64_t>(length);
    if (!spec.left) put_repeated(out, ' ', fill);
    put_bytes(out, bytes, length);
    if (spec.left) put_repeated(out, ' ', fill);
}

void put_string_field(output& out, const conversion_spec& spec, va_list& args) {
    uint64_t budget = spec.precision >= 0 ? static_cast<uint64_t>(spec.precision) : string_budget_max;
    bool wide = spec.length == length_modifier::l;
    const void* text = va_arg(args, const void*);
    if (text == nullptr) {
        // Too short a precision prints nothing rather than a piece of the marker.
        uint64_t length = budget >= null_text_length ? null_text_length : 0;
        put_byte_field(out, spec, null_text, length);
    } else if (wide) {
        if (budget == 0) {
            put_byte_field(out, spec, "", 0);  // reads no unit
        } else {
            put_utf16_field(out, spec, static_cast<const char16_t*>(text), budget);
        }
    } else {
        const char* bytes = static_cast<const char*>(text);
        put_byte_field(out, spec, bytes, strnlen(bytes, budget));
    }
}

void put_character_field(output& out, const conversion_spec& spec, va_list& args) {
    int value = va_arg(args, int);
    if (spec.length == length_modifier::l) {
        // The bits above the low 16 are lost: the unit 0 prints nothing, a surrogate U+FFFD.
        const char16_t scratch[2] = {static_cast<char16_t>(value & 0xFFFF), 0};
        put_utf16_field(out, spec, scratch, string_budget_max);
    } else {
        char byte = static_cast<char>(value);
        put_byte_field(out, spec, &byte, 1);
    }
}

int finish(output& out) {
    if (out.size != 0) out.buffer[out.count < out.size - 1 ? out.count : out.size - 1] = 0;
    return static_cast<int>(static_cast<uint32_t>(out.count));
}

}  // namespace

int read_format_number(const char*& cursor, va_list& args) {
    if (*cursor == '*') {
        cursor++;
        return va_arg(args, int);
    }
    uint32_t value = 0;
    while (*cursor >= '0' && *cursor <= '9') {
        value = value * 10 + static_cast<uint32_t>(*cursor - '0');
        cursor++;
    }
    return static_cast<int32_t>(value);
}

int format_to_buffer_va(char* buffer, uint64_t size, const char* format, va_list caller_args) {
    // A copy of the list can be passed on by reference on every ABI (on some, va_list is an
    // array type and a parameter of that type is really a pointer).
    va_list args;
    va_copy(args, caller_args);
    output out = {buffer, size, 0};
    const char* cursor = format;
    for (;;) {
        char byte = *cursor;
        if (byte == 0) break;
        if (byte != '%') {
            put_byte(out, byte);
            cursor++;
            continue;
        }
        cursor++;
        if (*cursor == '%') {
            put_byte(out, '%');
            cursor++;
            continue;
        }

        conversion_spec spec;
        for (;; cursor++) {
            char flag = *cursor;
            if (flag == '-') spec.left = true;
            else if (flag == '+') spec.plus = true;
            else if (flag == ' ') spec.space = true;
            else if (flag == '#') spec.alternate = true;
            else if (flag == '0') spec.zero = true;
            else break;
        }
        spec.width = read_format_number(cursor, args);
        if (spec.width < 0) {
            spec.left = true;
            spec.width = -spec.width;
        }
        if (spec.left) spec.zero = false;
        if (*cursor == '.') {
            cursor++;
            int precision = read_format_number(cursor, args);
            if (precision >= 0) {
                spec.precision = precision;
                spec.zero = false;
            }
        }
        if (*cursor == 'h') {
            cursor++;
            spec.length = length_modifier::h;
            if (*cursor == 'h') {
                cursor++;
                spec.length = length_modifier::hh;
            }
        } else if (*cursor == 'l') {
            cursor++;
            spec.length = length_modifier::l;
            if (*cursor == 'l') {
                cursor++;
                spec.length = length_modifier::ll;
            }
        }

        char conversion = *cursor;
        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p': put_integer_field(out, spec, conversion, args); break;
        case 'c': put_character_field(out, spec, args); break;
        case 's': put_string_field(out, spec, args); break;
        default:
            // An unrecognised conversion ends the output where it stands.
            va_end(args);
            return finish(out);
        }
        cursor++;
    }
    va_end(args);
    return finish(out);
}

int format_to_buffer(char* buffer, uint64_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = format_to_buffer_va(buffer, size, format, args);
    va_end(args);
    return n;
}

}  // namespace zimg
