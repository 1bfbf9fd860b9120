// The formatter: each row is one format with its arguments and the bytes it produces. Every row
// is also run at every buffer size from 0 to one past its length, which pins the size rules:
// no store at or past size, a NUL when size is not 0, the full length as the result.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "console/format.h"

namespace {

using format_call = std::function<int(char* buffer, uint64_t size)>;

// Wraps one formatter call in a lambda so that a row can be replayed with another buffer and size.
// The arguments are expanded inside the body and evaluated again at each call. Nothing is
// captured, so a row can use just literals and objects of static storage, which is why the strings
// below stand at namespace scope.
#define FORMAT(...) [](char* buffer, uint64_t size) { return zimg::format_to_buffer(buffer, size, __VA_ARGS__); }

// One row serves both tests below: expected is the whole untruncated output, and its size is also
// the result that call must return for any buffer size.
struct format_case {
    const char* name;
    format_call call;
    // A std::string rather than a C string, because output may contain a NUL: the row for %c with
    // 0 expects the three bytes a, NUL, b and builds them with an explicit length.
    std::string expected;
    bool utf16 = false;  // holds %ls or %lc output, which is never stored in part
};

// Joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is the four bytes F0 9F 98 80 in UTF-8.
const char16_t surrogate_pair[] = {0xD83D, 0xDE00, 0};
// The largest values of both halves give 0x10FFFF, the last code point, stored as F4 8F BF BF.
const char16_t highest_pair[] = {0xDBFF, 0xDFFF, 0};
// The high half has no partner, so it becomes EF BF BD, and the letter that was looked at as a
// possible partner must still be printed.
const char16_t high_then_letter[] = {0xD83D, 0x0041, 0};
const char16_t low_then_letter[] = {0xDE00, 0x0041, 0};
// The first high half stands alone and the second one pairs with the low half to 0x10000. A
// decoder that dropped the unit after a failed pairing would lose the F0 90 80 80.
const char16_t high_high_low[] = {0xD800, 0xD800, 0xDC00, 0};
// One byte plus three: a precision of 4 holds both characters, while 3 leaves just the letter,
// because a precision counts bytes and no character is split.
const char16_t letter_euro[] = {0x0041, 0x20AC, 0};
const char16_t letter_pair[] = {0x0041, 0xD83D, 0xDE00, 0};
// The replacement for the lone high half would end exactly at byte 4. With a precision of 4 the
// text still ends after the first letter; with 5 all of it appears, 1 + 3 + 1 bytes.
const char16_t letter_high_letter[] = {0x0041, 0xD83D, 0x0041, 0};
const char16_t e_acute[] = {0x00E9, 0};
const char16_t ab_euro[] = {u'a', u'b', 0x20AC, 0};
// The z behind the euro sign shows where a precision of 5 stops: 2 + 3 bytes are used up and the z
// is not printed.
const char16_t ab_euro_z[] = {u'a', u'b', 0x20AC, u'z', 0};
const char16_t ascii[] = u"hello";
// Typed null pointers, so that the variadic call receives a pointer of the type its conversion
// reads.
const char16_t* const null_wide = nullptr;
// The substitute text "(null)" has six bytes and is printed whole or not at all: a precision of 6
// shows it, one of 5 gives an empty field, and a width still pads that empty field.
const char* const null_text = nullptr;
// Has no terminator, so a row may print it just with a precision of at most 3.
const char no_nul[3] = {'a', 'b', 'c'};

// Three groups need a trace. Width digits are gathered in 32 bits: 4294967294 becomes -2, which
// means left-aligned in 2 columns, and 4294967297 becomes 1. An unsupported conversion ends the
// output where its percent sign stands, so "ab%zucd" gives "ab" and the text behind it is lost. In
// the mode line, %.0hhu prints nothing for 0, so a depth of 0 vanishes behind "rgb" while 24
// follows an empty name.
const format_case format_cases[] = {
    {"plain", FORMAT("abcdefgh"), "abcdefgh"},
    {"widths", FORMAT("[%5d][%-5d][%05d]", 42, 42, -42), "[   42][42   ][-0042]"},
    {"minus cancels zero", FORMAT("%-05d", 7), "7    "},
    {"precision cancels zero", FORMAT("%05.1d", 7), "    7"},
    {"signs", FORMAT("%+d % d %+ d", 5, 5, 5), "+5  5 +5"},
    {"no sign on unsigned", FORMAT("%+u % x %+o", 5, 5, 5), "5 5 5"},
    {"hash on d", FORMAT("%#d", 5), "5"},
    {"alternate forms", FORMAT("%#x %#X %#o %#o", 255, 255, 8, 0), "0xff 0XFF 010 0"},
    {"hash x of 0", FORMAT("%#x", 0), "0x0"},
    {"zero precision of 0", FORMAT("[%#.0x][%.0d][%.0u]", 0, 0, 0), "[][][]"},
    {"hash zero precision octal", FORMAT("%#.0o", 0), "0"},
    {"hash zero fill", FORMAT("%#08x", 255), "0x0000ff"},
    {"hash width", FORMAT("%#8x", 255), "    0xff"},
    {"negative precision digits", FORMAT("%.10d", -5), "-0000000005"},
    {"pointer", FORMAT("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
    {"hash pointer", FORMAT("%#p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234"},
    {"pointer zero precision", FORMAT("[%.0p]", nullptr), "[]"},
    {"pointer precision", FORMAT("%.4p", reinterpret_cast<void*>(0x12345)), "12345"},
    {"pointer zero fill", FORMAT("%020p", reinterpret_cast<void*>(0x1234)), "00000000000000001234"},
    {"pointer ignores modifier", FORMAT("%hhp", reinterpret_cast<void*>(0x1FF)), "00000000000001ff"},
    {"narrowing", FORMAT("%hhd %hhu %hd %hu", 255, 256, 65535, 65536), "-1 0 -1 0"},
    {"narrow hex", FORMAT("%hhx", 0x1FF), "ff"},
    {"int minimum", FORMAT("%d", -2147483647 - 1), "-2147483648"},
    {"long minimum", FORMAT("%ld", static_cast<long>(INT64_MIN)), "-9223372036854775808"},
    {"long long minimum", FORMAT("%lli", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
    {"unsigned long maximum", FORMAT("%lu", ~0ul), "18446744073709551615"},
    {"octal 32 bits", FORMAT("%o", 0xFFFFFFFFu), "37777777777"},
    {"octal 64 bits", FORMAT("%#lo", ~0ul), "01777777777777777777777"},
    {"hex 64 bits", FORMAT("%lx %lX", 0x0123456789ABCDEFul, 0xFEDCBA9876543210ul),
     "123456789abcdef FEDCBA9876543210"},
    {"decimal group edges", FORMAT("%lu %lu %lu %lu %u", 9999ul, 10000ul, 65536ul, 4294967296ul, 0u),
     "9999 10000 65536 4294967296 0"},
    {"decimal across all groups", FORMAT("%lu %lu", 12345678901234567890ul, 10000000000000000000ul),
     "12345678901234567890 10000000000000000000"},
    {"decimal 16-bit parts at maximum", FORMAT("%lu %lu", 0xFFFF0000FFFF0000ul, 0x0000FFFFFFFF0000ul),
     "18446462603027742720 281474976645120"},
    {"null string", FORMAT("%s", null_text), "(null)"},
    {"null string precision 5", FORMAT("[%.5s]", null_text), "[]"},
    {"null string precision 6", FORMAT("%.6s", null_text), "(null)"},
    {"null string width", FORMAT("%10s", null_text), "    (null)"},
    {"null string width and short precision", FORMAT("[%3.2s]", null_text), "[   ]"},
    {"null wide string", FORMAT("%ls", null_wide), "(null)"},
    {"null wide string precision 0", FORMAT("[%.0ls]", null_wide), "[]"},
    {"star width negative", FORMAT("[%*d]", -5, 1), "[1    ]"},
    {"star precision negative", FORMAT("[%.*d]", -3, 7), "[7]"},
    {"star precision negative keeps zero", FORMAT("[%05.*d]", -1, 7), "[00007]"},
    {"star string precision negative", FORMAT("[%.*s]", -1, "hello"), "[hello]"},
    {"string precision", FORMAT("[%.2s]", "hello"), "[he]"},
    {"string precision without NUL", FORMAT("[%.3s]", no_nul), "[abc]"},
    {"string left", FORMAT("[%-4s]", "ab"), "[ab  ]"},
    {"string no zero fill", FORMAT("[%05s]", "ab"), "[   ab]"},
    {"char no zero fill", FORMAT("%05c", 'A'), "    A"},
    {"hash zero octal", FORMAT("%#05o", 8), "00010"},
    {"plus zero", FORMAT("[%+05d]", 42), "[+0042]"},
    {"string modifiers do nothing", FORMAT("%hs%lls%hhc%hc%llc", "a", "b", 'c', 'd', 'e'), "abcde"},
    {"string bytes unchecked", FORMAT("%s", "\xFF\xC0"), "\xFF\xC0"},
    {"char NUL counts", FORMAT("a%cb", 0), std::string("a\0b", 3)},
    {"char low byte", FORMAT("%c", 0x141), "A"},
    {"wide char", FORMAT("[%lc]", 0xE9), "[\xC3\xA9]", true},
    {"wide char surrogate", FORMAT("[%lc]", 0xD800), "[\xEF\xBF\xBD]", true},
    {"wide char loses high bits", FORMAT("[%lc]", 0x1F600), "[\xEF\x98\x80]", true},
    {"wide char zero", FORMAT("[%lc]", 0), "[]", true},
    {"wide char precision does nothing", FORMAT("[%.0lc]", 'x'), "[x]", true},
    {"wide char width", FORMAT("[%-3lc]", 0xE9), "[\xC3\xA9 ]", true},
    {"wide pair", FORMAT("%ls", surrogate_pair), "\xF0\x9F\x98\x80", true},
    {"wide highest pair", FORMAT("%ls", highest_pair), "\xF4\x8F\xBF\xBF", true},
    {"wide lone high", FORMAT("%ls", high_then_letter), "\xEF\xBF\xBD" "A", true},
    {"wide lone low", FORMAT("%ls", low_then_letter), "\xEF\xBF\xBD" "A", true},
    {"wide high high low", FORMAT("%ls", high_high_low), "\xEF\xBF\xBD\xF0\x90\x80\x80", true},
    {"wide ascii", FORMAT("%ls!", ascii), "hello!", true},
    {"wide precision cuts before character", FORMAT("%.3ls", letter_euro), "A", true},
    {"wide precision fits character", FORMAT("%.4ls", letter_euro), "A\xE2\x82\xAC", true},
    {"wide precision cuts before pair", FORMAT("%.4ls", letter_pair), "A", true},
    {"wide precision fits pair", FORMAT("%.5ls", letter_pair), "A\xF0\x9F\x98\x80", true},
    {"wide high filling budget ends text", FORMAT("%.4ls", letter_high_letter), "A", true},
    {"wide lone high inside budget", FORMAT("%.5ls", letter_high_letter), "A\xEF\xBF\xBD" "A", true},
    {"wide width counts bytes", FORMAT("%6ls", e_acute), "    \xC3\xA9", true},
    {"wide star precision", FORMAT("%.*ls", 5, ab_euro_z), "ab\xE2\x82\xAC", true},
    {"wide stops at NUL before budget", FORMAT("%.*ls|", 100, ascii), "hello|", true},
    {"unknown z", FORMAT("ab%zucd", 1ul), "ab"},
    {"percent after width", FORMAT("ab%5%cd"), "ab"},
    {"lone percent", FORMAT("ab%"), "ab"},
    {"percent n", FORMAT("ab%n", static_cast<int*>(nullptr)), "ab"},
    {"float", FORMAT("ab%f", 1.0), "ab"},
    {"positional", FORMAT("%1$d", 5), ""},
    {"modifiers j t L q", FORMAT("a%jd", static_cast<intmax_t>(1)), "a"},
    {"percent percent", FORMAT("ab%%cd"), "ab%cd"},
    {"width digits wrap to negative", FORMAT("[%4294967294d]", 5), "[5 ]"},
    {"width digits wrap to small", FORMAT("[%4294967297d]", 5), "[5]"},
    {"mode line", FORMAT("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", 7, '*', ' ', 1024, 768, "rgb", 0),
     "Mode   7 * : Resolution 1024x768-rgb\n"},
    {"mode line with depth", FORMAT("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", 12, ' ', '-', 800, 600, "", 24),
     "Mode  12  -: Resolution 800x600-24\n"},
    {"control and high bytes copied", FORMAT("\x01" "3\xC3\xA9\t"), "\x01" "3\xC3\xA9\t"},
};

// gtest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages; otherwise it would dump the raw bytes of the object.
void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

class format_test : public ::testing::TestWithParam<format_case> {};

// The plain case: the buffer has 16 bytes more than the text, so nothing is cut and the NUL has
// room.
TEST_P(format_test, produces_the_expected_bytes) {
    const format_case& c = GetParam();
    // The fill is not 0, so the NUL found behind the text below must have been stored by the
    // formatter.
    std::vector<char> buffer(c.expected.size() + 16, '\x55');
    EXPECT_EQ(c.call(buffer.data(), buffer.size()), static_cast<int>(c.expected.size()));
    // The length is passed explicitly, so a NUL inside the output is compared like any other byte
    // and does not end the text early.
    EXPECT_EQ(std::string(buffer.data(), c.expected.size()), c.expected);
    EXPECT_EQ(buffer[c.expected.size()], 0);
}

// For a text of 8 bytes this runs sizes 0 to 9; 9 is the first one that holds the text and its
// NUL.
TEST_P(format_test, respects_every_buffer_size) {
    const format_case& c = GetParam();
    const size_t n = c.expected.size();
    // With size 0 the call just counts. The null buffer turns any store into a crash.
    EXPECT_EQ(c.call(nullptr, 0), static_cast<int>(n)) << "size 0 with no buffer";
    for (size_t size = 1; size <= n + 1; size++) {
        // The guard bytes belong to the vector, so a store past size lands in valid memory and
        // shows up as a changed byte.
        const size_t guard = 8;
        std::vector<char> buffer(size + guard, '\x55');
        ASSERT_EQ(c.call(buffer.data(), size), static_cast<int>(n)) << "size " << size;
        for (size_t i = size; i < buffer.size(); i++) ASSERT_EQ(buffer[i], '\x55') << "store at " << i << " of " << size;
        // The last position that may hold the NUL. For n = 8, size 5 gives 4 and size 9 gives 8.
        const size_t end = std::min(n, size - 1);
        // This holds for %ls rows too: even when a character that did not fit has left an earlier
        // 0, the terminating one is also written here.
        ASSERT_EQ(buffer[end], 0) << "size " << size;
        if (!c.utf16) {
            ASSERT_EQ(std::string(buffer.data(), end), c.expected.substr(0, end)) << "size " << size;
        } else {
            // The stored text is a prefix that never ends inside a character.
            const std::string stored(buffer.data());
            // The text read up to its first NUL may be shorter than end: "ab" and a euro sign in 5
            // bytes store just "ab", although end is 4.
            ASSERT_EQ(stored, c.expected.substr(0, stored.size())) << "size " << size;
            if (stored.size() < n) {
                // A UTF-8 continuation byte has 10 as its top bits. If the first byte left out
                // were one, the cut would lie inside a character: stopping before E2 passes,
                // stopping between E2 and 82 fails.
                ASSERT_NE(static_cast<unsigned char>(c.expected[stored.size()]) & 0xC0, 0x80) << "size " << size;
            }
        }
    }
}

// Without this the two TEST_P bodies would have no rows to run. gtest needs the names that
// case_name gives to differ within the suite.
INSTANTIATE_TEST_SUITE_P(cases, format_test, ::testing::ValuesIn(format_cases), case_name<format_case>);

// A multi-byte character of %ls is stored only when it and one more byte fit; otherwise a 0
// takes its first position, and the positions behind it keep what they held.
struct sized_case {
    const char* name;
    format_call call;
    uint64_t size;
    // The length of the full output, which may exceed size: 8 for eight letters in a buffer of 5.
    int result;
    std::string stored;  // the first size bytes afterwards; '.' marks an untouched byte
};

// In 5 bytes the euro sign would need positions 2 to 4 and one more, so position 2 gets a 0, 3
// keeps its dot and 4 gets the final NUL; 6 bytes are enough. In the %lc%c row, position 1 is
// untouched and the letter belongs at position 3, outside the buffer. The strings carry explicit
// lengths because they contain NULs.
const sized_case sized_cases[] = {
    {"size 1", FORMAT("abcdefgh"), 1, 8, std::string("\0", 1)},
    {"size 5", FORMAT("abcdefgh"), 5, 8, std::string("abcd\0", 5)},
    {"euro does not fit size 5", FORMAT("%ls", ab_euro), 5, 5, std::string("ab\0.\0", 5)},
    {"euro fits size 6", FORMAT("%ls", ab_euro), 6, 5, std::string("ab\xE2\x82\xAC\0", 6)},
    {"converter size for five bytes", FORMAT("%.*ls", 5, ab_euro_z), 6, 5, std::string("ab\xE2\x82\xAC\0", 6)},
    {"two-byte character at the end", FORMAT("x%ls", e_acute), 3, 3, std::string("x\0\0", 3)},
    {"positions after the 0 keep their bytes", FORMAT("%lc%c", 0x20AC, 'a'), 3, 4, std::string("\0.\0", 3)},
    {"hash prefix cut", FORMAT("%#x", 0), 2, 3, std::string("0\0", 2)},
};

void PrintTo(const sized_case& c, std::ostream* os) { *os << c.name; }

class format_sized_test : public ::testing::TestWithParam<sized_case> {};

TEST_P(format_sized_test, stores_what_fits) {
    const sized_case& c = GetParam();
    // The fill is the same dot that marks an untouched byte in stored, so the buffer can be
    // compared with it directly.
    std::vector<char> buffer(c.size + 8, '.');
    EXPECT_EQ(c.call(buffer.data(), c.size), c.result);
    EXPECT_EQ(std::string(buffer.data(), c.size), c.stored);
    // The eight bytes behind size must still be dots.
    EXPECT_EQ(std::string(buffer.data() + c.size, 8), std::string(8, '.'));
}

INSTANTIATE_TEST_SUITE_P(cases, format_sized_test, ::testing::ValuesIn(sized_cases), case_name<sized_case>);

// A width or precision of 2^31 - 1 produces that many bytes of output; only the buffer's part
// of it is stored, and the count still covers all of it.
TEST(format_to_buffer, huge_width_is_counted_not_stored) {
    // Seven stored characters and a NUL are all that fits of the two billion.
    char buffer[8];
    // The digit itself would stand at position 2147483646, so what is stored is padding alone.
    EXPECT_EQ(zimg::format_to_buffer(buffer, sizeof buffer, "%2147483647d", 1), 2147483647);
    EXPECT_EQ(std::string(buffer), "       ");
    // A precision fills with zeros where the width above filled with spaces.
    EXPECT_EQ(zimg::format_to_buffer(buffer, sizeof buffer, "%.*u", 2147483647, 1), 2147483647);
    EXPECT_EQ(std::string(buffer), "0000000");
    // The count is 64 bits wide; the result is its low 32 bits.
    EXPECT_EQ(zimg::format_to_buffer(buffer, sizeof buffer, "%*d%*d%*d", -2147483647 - 1, 1, -2147483647 - 1, 1,
                                     -2147483647 - 1, 1),
              static_cast<int>(static_cast<uint32_t>(3ull * 2147483648ull)));
}

// The number reader takes a va_list and moves a cursor, so this variadic wrapper supplies both and
// reports how many characters the cursor passed.
int read_number(const char* text, size_t* consumed, ...) {
    va_list args;
    va_start(args, consumed);
    // A copy is advanced, so that text still marks the start when the distance is computed.
    const char* cursor = text;
    int value = zimg::read_format_number(cursor, args);
    va_end(args);
    *consumed = static_cast<size_t>(cursor - text);
    return value;
}

// A precision lets a text without a NUL unit be printed: the units right up to a page that cannot
// be read are converted, and the one behind the budget is never touched.
TEST(format_to_buffer, wide_precision_reads_no_unit_past_the_budget) {
    const long page = sysconf(_SC_PAGESIZE);
    // Two neighbouring pages: the text ends with the first, and the second is made unreadable.
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // From here on, reading even one unit past the boundary ends the process with a fault.
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
    // Two units, 4 bytes, before the boundary: the text fills the page to its last byte and no NUL
    // follows.
    char16_t* text = reinterpret_cast<char16_t*>(static_cast<char*>(pages) + page) - 2;
    text[0] = u'a';
    text[1] = 0x20AC;
    char buffer[8];
    // The letter and the euro sign take 1 + 3 bytes and use up the precision exactly. The
    // formatter must stop there without looking at text[2] for a terminator.
    EXPECT_EQ(zimg::format_to_buffer(buffer, sizeof(buffer), "%.4ls", text), 4);
    EXPECT_STREQ(buffer, "a\xE2\x82\xAC");
    munmap(pages, 2 * page);
}

TEST(read_format_number, digits_star_or_nothing) {
    struct row {
        const char* text;
        int value;
        size_t consumed;
    };
    // Ten digits are consumed even when the value wraps: 2147483648 becomes the most negative int
    // and 4294967297 becomes 1. A star takes the -77 from the argument list. A sign is no part of
    // a number, so "-5" yields 0 with nothing consumed.
    const row rows[] = {
        {"0", 0, 1},           {"42x", 42, 2},          {"2147483647", 2147483647, 10},
        {"2147483648", -2147483647 - 1, 10},            {"4294967297", 1, 10},
        {"*x", -77, 1},        {"x", 0, 0},             {"-5", 0, 0},
        {"+5", 0, 0},          {"", 0, 0},
    };
    for (const row& r : rows) {
        // 99 is no row's answer, so it cannot pass for a count that was really written.
        size_t consumed = 99;
        EXPECT_EQ(read_number(r.text, &consumed, -77), r.value) << r.text;
        EXPECT_EQ(consumed, r.consumed) << r.text;
    }
}

// The arguments are consumed in order: the '*' width, the '*' precision, then the value.
TEST(format_to_buffer, star_arguments_come_before_the_value) {
    char buffer[32];
    // 6 is the width, 3 the precision and 0xA the value: "00a" padded to six columns. The trailing
    // %s would read a wrong argument if the stars took one too many or too few. The two brackets
    // give 8 + 3 = 11 bytes.
    EXPECT_EQ(zimg::format_to_buffer(buffer, sizeof buffer, "[%*.*x][%s]", 6, 3, 0xA, "z"), 11);
    EXPECT_EQ(std::string(buffer), "[   00a][z]");
}

// Turns its variable arguments into the va_list that format_to_buffer_va takes; starting and
// ending the list stays with this caller.
int format_through_list(char* buffer, uint64_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = zimg::format_to_buffer_va(buffer, size, format, args);
    va_end(args);
    return n;
}

TEST(format_to_buffer_va, same_as_the_variadic_form) {
    char a[32];
    char b[32];
    // The variadic form serves as the reference, with both a number and a wide string passing
    // through the list.
    EXPECT_EQ(format_through_list(a, sizeof a, "%d-%ls", -1, ascii), zimg::format_to_buffer(b, sizeof b, "%d-%ls", -1, ascii));
    EXPECT_STREQ(a, b);
}

}  // namespace
