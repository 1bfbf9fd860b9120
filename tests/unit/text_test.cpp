// The text tools: class table, splitter, white-space skipper, list membership and the number
// readers, each against its table of cases.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lib/text.h"

namespace zimg {
namespace {

// The expected flags are rebuilt from range rules and compared with the table, so the table's
// bytes are not copied here. The counter is wider than a byte because a uint8_t could not reach
// 256 and the loop would not end.
TEST(CharClassTable, FollowsTheClassRulesForEveryByte) {
    for (unsigned c = 0; c < 256; ++c) {
        uint8_t expected = 0;
        // In the upper half the letters follow Latin-1. 0xD7 and 0xF7 sit inside the letter ranges
        // but are signs, so they are cut out here and in the next rule, then counted as
        // punctuation further down.
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) expected |= CHAR_CLASS_UPPER;
        if ((c >= 'a' && c <= 'z') || (c >= 0xDF && c != 0xF7)) expected |= CHAR_CLASS_LOWER;
        if (c >= '0' && c <= '9') expected |= CHAR_CLASS_DIGIT;
        if (c < 0x20 || c == 0x7F) expected |= CHAR_CLASS_CONTROL;
        if ((c > 0x20 && c < 0x7F && !isalnum(static_cast<int>(c))) || (c >= 0xA1 && c <= 0xBF) || c == 0xD7 ||
            c == 0xF7)
            expected |= CHAR_CLASS_PUNCT;
        // Classes overlap: a tab (0x09) carries both CONTROL and SPACE, while 0xA0 carries SPACE
        // and HARD_SPACE but not PUNCT, whose upper range starts at 0xA1.
        if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0) expected |= CHAR_CLASS_SPACE;
        // The HEX flag marks just the letters a-f and A-F. 'a' is therefore LOWER and HEX, while
        // '7' is DIGIT alone, and a test for a hex digit has to ask for both flags.
        if (isxdigit(static_cast<int>(c)) && !isdigit(static_cast<int>(c))) expected |= CHAR_CLASS_HEX;
        if (c == 0x20 || c == 0xA0) expected |= CHAR_CLASS_HARD_SPACE;
        EXPECT_EQ(char_class_table[static_cast<uint8_t>(c)], expected) << "byte 0x" << std::hex << c;
    }
}

// A NULL expectation is written as this marker; "END" means the returned cursor stands on the
// terminating NUL.
constexpr const char* NO_VALUE = nullptr;
// Recognised by its address, not by its characters, so a row has to name END; spelling the same
// string again might give another pointer.
constexpr const char* END = "<end>";

// One call of the splitter: the text going in, then the expected parameter, value and rest of the
// line.
struct split_case {
    const char* text;
    const char* parameter;
    const char* value;
    const char* next;
};

// gtest shows a string quoted and escaped, so that a failing row names itself.
void print_text(const char* text, std::ostream* os) { *os << ::testing::PrintToString(std::string(text)); }

// gtest finds PrintTo through argument-dependent lookup, so it must stay in the same namespace as
// split_case.
void PrintTo(const split_case& c, std::ostream* os) { print_text(c.text, os); }

// The instantiated rows run under the suite name Cases/Splitter, so the plain TEST(Splitter, ...)
// below is a separate suite and does not need this fixture.
class Splitter : public ::testing::TestWithParam<split_case> {};

TEST_P(Splitter, SplitsOneArgumentInPlace) {
    const split_case& c = GetParam();
    // The splitter ends its pieces by writing into the text, so it gets a writable copy, with the
    // NUL included, instead of the string literal.
    std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
    // Taken before the call: afterwards the splitter's own NULs would make strlen stop early.
    char* end_of_text = text.data() + strlen(c.text);
    // Both outputs start as a non-null dummy, so a value the splitter forgets to set to null fails
    // the comparison below.
    char* parameter = reinterpret_cast<char*>(1);
    char* value = reinterpret_cast<char*>(1);

    char* next = extract_next_parameter(text.data(), &parameter, &value);

    EXPECT_STREQ(parameter, c.parameter);
    if (c.value == NO_VALUE) {
        EXPECT_EQ(value, nullptr);
    } else {
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, c.value);
    }
    // The end is compared by address. A comparison with "" would also accept a cursor standing on
    // a NUL that the splitter wrote in the middle of the text.
    if (c.next == END) {
        EXPECT_EQ(next, end_of_text);
    } else {
        EXPECT_STREQ(next, c.next);
    }
    // Both pointers stay inside the caller's text.
    EXPECT_GE(parameter, text.data());
    // Equality is allowed because an empty text yields an empty parameter that stands on the
    // terminating NUL itself.
    EXPECT_LE(parameter, end_of_text);
}

// The first '=' splits, except in first position: "k=v=w" gives k and v=w, but "=a=b" gives =a and
// b. An opening quote of the argument or value is dropped, its closing quote only where it ends
// the argument, so foo="bar"baz keeps a quote in the middle. An unclosed quote runs to the end of
// the text, and leading white space yields an empty parameter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Splitter,
    ::testing::Values(split_case{"foo bar", "foo", NO_VALUE, "bar"},
                      split_case{"\"a b\" c", "a b", NO_VALUE, "c"},
                      split_case{"foo=\"bar baz\" x", "foo", "bar baz", "x"},
                      split_case{"foo=\"bar\"baz", "foo", "bar\"baz", END},
                      split_case{"=x", "=x", NO_VALUE, END},
                      split_case{"=a=b", "=a", "b", END},
                      split_case{"k=v=w", "k", "v=w", END},
                      split_case{"\"a b=c\" d", "a b", "c", "d"},
                      split_case{"\"a=b\"c", "a", "b\"c", END},
                      split_case{"ab\"c d\"e f", "ab\"c d\"e", NO_VALUE, "f"},
                      split_case{"ab\"c d\" e", "ab\"c d\"", NO_VALUE, "e"},
                      split_case{"\"\"", "", NO_VALUE, END},
                      split_case{"a=\"", "a", "", END},
                      split_case{"a=\" q", "a", " q", END},
                      split_case{"a= b", "a", "", "b"},
                      split_case{"x\xA0y", "x", NO_VALUE, "y"},
                      split_case{" lead", "", NO_VALUE, "lead"},
                      split_case{"a \t\r\n\v\f b", "a", NO_VALUE, "b"},
                      split_case{"last", "last", NO_VALUE, END},
                      split_case{"", "", NO_VALUE, END}));

// In the last argument the opening quote goes, but the closing one stands before "=z" and not at
// the end, so it stays in the name: x y".
TEST(Splitter, WalksAWholeLineArgumentByArgument) {
    char text[] = "  nokaslr efi=\"debug,novamap\" \"x y\"=z  ";
    std::vector<std::pair<std::string, std::string>> seen;
    // Without this skip the first call would return an empty parameter, as the " lead" row shows.
    // Later calls need no skip because the splitter passes the white space behind an argument,
    // which also lets the trailing blanks end the loop.
    char* cursor = skip_leading_whitespace(text);
    while (*cursor != 0) {
        char* parameter = nullptr;
        char* value = nullptr;
        cursor = extract_next_parameter(cursor, &parameter, &value);
        // A std::string cannot be built from a null pointer, and the marker keeps "no value" apart
        // from an empty one.
        seen.emplace_back(parameter, value != nullptr ? value : "(none)");
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"nokaslr", "(none)"}, {"efi", "debug,novamap"}, {"x y\"", "z"}};
    EXPECT_EQ(seen, expected);
}

// The hard space 0xA0 counts as white space: space, tab, 0xA0, CR and LF are the five bytes passed
// before x. On a blank text the result stands on the NUL.
TEST(SkipLeadingWhitespace, StopsAtTheFirstOtherByteOrTheNul) {
    const char* text = " \t\xA0\r\nx ";
    EXPECT_EQ(skip_leading_whitespace(text), text + 5);
    const char* blank = " \t ";
    EXPECT_EQ(skip_leading_whitespace(blank), blank + 3);
    const char* none = "x";
    EXPECT_EQ(skip_leading_whitespace(none), none);
}

// Base 0 lets the prefix choose the base; used is the number of characters the reader consumes, 0
// if it finds no number.
struct number_case {
    uint32_t base;
    const char* text;
    uint64_t value;
    size_t used;
};

void PrintTo(const number_case& c, std::ostream* os) {
    print_text(c.text, os);
    *os << " in base " << c.base;
}

class NumberReader : public ::testing::TestWithParam<number_case> {};

// Each row is read twice, the second time with a null end pointer, which must not change the
// value.
TEST_P(NumberReader, ReadsWithTheGrammarsBaseRules) {
    const number_case& c = GetParam();
    char* end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
    EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base), c.value);
}

// In base 0, "0x" without a hex digit is just the digit 0 (one character used), whereas base 16
// skips the prefix regardless (two used). "08" stops at the 8 because a leading 0 means octal.
// Digits end at f even in base 36, so "zz" reads nothing. Overflow wraps: 18446744073709551617 is
// 2^64 + 1 and gives 1, with its 20 digits consumed. Signs and leading blanks are not accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberReader,
    ::testing::Values(number_case{10, "123", 123, 3}, number_case{0, "0x1f", 31, 4}, number_case{0, "0X1F", 31, 4},
                      number_case{0, "0x", 0, 1}, number_case{0, "0xg", 0, 1}, number_case{16, "0xg", 0, 2},
                      number_case{16, "ff", 255, 2}, number_case{16, "0XaB", 0xAB, 4}, number_case{0, "017", 15, 3},
                      number_case{0, "08", 0, 1}, number_case{0, "19z", 19, 2}, number_case{0, "-5", 0, 0},
                      number_case{0, " 5", 0, 0}, number_case{8, "9", 0, 0}, number_case{10, "12ab", 12, 2},
                      number_case{36, "zz", 0, 0}, number_case{36, "ff", 15 * 36 + 15, 2},
                      number_case{10, "18446744073709551617", 1, 20}, number_case{0, "", 0, 0},
                      number_case{0, "0", 0, 1}));

// An item has to equal the word in full, including case and blanks, so a plain substring search
// would fail here: "no_disable_early_pci_dma" must not count as "disable_early_pci_dma". Empty
// items are passed over.
TEST(CommaListContains, MatchesWholeItemsOnly) {
    struct {
        const char* list;
        const char* word;
        bool expected;
    } cases[] = {
        {"novamap,debug", "debug", true},
        {"novamap,debug", "novamap", true},
        {"a,,debug", "debug", true},
        {"debug,", "debug", true},
        {"", "debug", false},
        {"debugx", "debug", false},
        {"xdebug", "debug", false},
        {"deb", "debug", false},
        {"Debug", "debug", false},
        {" debug", "debug", false},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
        {"disable_early_pci_dma,no_disable_early_pci_dma", "no_disable_early_pci_dma", true},
        {"on,off", "off", true},
        {",", "debug", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(comma_list_contains(c.list, c.word), c.expected) << c.list << " / " << c.word;
}

// The result tells how the item ended: 0 for no number, 1 for a number at the end, 2 for a number
// whose comma was consumed, 3 for a number followed by '-', with the cursor left on that '-' so
// that the caller can read a range.
struct item_case {
    const char* text;
    int result;
    int32_t value;
    size_t cursor_after;
};

// 4294967301 is 2^32 + 5 and is cut to 5 in 32 bits. A lone "-" is consumed although no number
// follows.
TEST(IntegerListItem, ReportsHowTheItemEnds) {
    const item_case cases[] = {
        {"5", 1, 5, 1},   {"5,6", 2, 5, 2},  {"5-7", 3, 5, 1},        {"-", 0, 0, 1},
        {"-3,", 2, -3, 3}, {"0x10", 1, 16, 4}, {"4294967301", 1, 5, 10}, {"x", 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        char* cursor = text.data();
        // A starting value that no row expects proves that value is written even when no number is
        // found: "x" must store 0.
        int32_t value = 12345;
        EXPECT_EQ(parse_integer_list_item(&cursor, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(cursor - text.data()), c.cursor_after) << c.text;
    }
}

// An empty text leaves value untouched at 7, unlike "x", which stores 0. With a null value pointer
// the number is skipped, yet the result and the cursor are the same as usual.
TEST(IntegerListItem, AcceptsMissingCursorAndValue) {
    EXPECT_EQ(parse_integer_list_item(nullptr, nullptr), 0);
    char* none = nullptr;
    EXPECT_EQ(parse_integer_list_item(&none, nullptr), 0);
    char empty[] = "";
    char* cursor = empty;
    int32_t value = 7;
    EXPECT_EQ(parse_integer_list_item(&cursor, &value), 0);
    EXPECT_EQ(value, 7);
    char text[] = "9,";
    cursor = text;
    EXPECT_EQ(parse_integer_list_item(&cursor, nullptr), 2);
    EXPECT_EQ(cursor, text + 2);
}

// n counts the slots of the array including slot 0, which receives the count, so at most n - 1
// numbers fit.
struct list_case {
    const char* text;
    int32_t n;
    int32_t count;
    std::vector<int32_t> stored;
};

void PrintTo(const list_case& c, std::ostream* os) {
    print_text(c.text, os);
    *os << " into " << c.n << " slots";
}

class IntegerList : public ::testing::TestWithParam<list_case> {};

// Slot 0 is written even for n of 0 or below, so the array has at least one usable slot, followed
// by four guards.
TEST_P(IntegerList, StoresCountAndNumbers) {
    const list_case& c = GetParam();
    // Slots past n are guards that must never be written.
    std::vector<int32_t> ints(static_cast<size_t>(c.n > 0 ? c.n : 1) + 4, -777);
    (void)parse_integer_list(c.text, c.n, ints.data());
    EXPECT_EQ(ints[0], c.count);
    for (size_t i = 0; i < c.stored.size(); ++i) EXPECT_EQ(ints[i + 1], c.stored[i]) << "slot " << i + 1;
    for (size_t i = static_cast<size_t>(c.n > 0 ? c.n : 1); i < ints.size(); ++i) EXPECT_EQ(ints[i], -777);
}

// With n = 0 the numbers are counted but not stored: "1-4,7" gives 5. A backward range ends the
// reading, so the 9 in "5-3,9" is not reached. The huge range must stop when the slots are full,
// and its end must not be cut to 32 bits, where it would become -1 and turn the range backward.
INSTANTIATE_TEST_SUITE_P(Cases, IntegerList,
                         ::testing::Values(list_case{"1,2,3", 10, 3, {1, 2, 3}},
                                           list_case{"1-4,7", 10, 5, {1, 2, 3, 4, 7}},
                                           list_case{"-2-2", 10, 5, {-2, -1, 0, 1, 2}},
                                           list_case{"3-3", 10, 1, {3}}, list_case{"5-3,9", 10, 0, {}},
                                           list_case{"1,x", 10, 1, {1}},
                                           list_case{"1,2,3,4,5,6", 4, 3, {1, 2, 3}},
                                           list_case{"1-10", 5, 4, {1, 2, 3, 4}},
                                           list_case{"1-4,7", 0, 5, {}}, list_case{"1,2", 1, 0, {}},
                                           list_case{"1,2", -3, 0, {}}, list_case{"", 10, 0, {}},
                                           list_case{"0-9223372036854775807", 3, 2, {0, 1}},
                                           list_case{"1--1", 10, 0, {}}));

// Reading stops on the ';' at index 3. With a single slot there is no room for a number, so the
// start of the text comes back.
TEST(IntegerList, ReturnsWhereReadingStopped) {
    int32_t ints[10];
    const char* text = "1,2;rest";
    EXPECT_EQ(parse_integer_list(text, 10, ints), text + 3);
    const char* unread = "1,2";
    EXPECT_EQ(parse_integer_list(unread, 1, ints), unread);
    const char* range = "1-3";
    EXPECT_EQ(parse_integer_list(range, 10, ints), range + 3);
}

// 16E would be 2^64 and saturates, while 15E still fits. An unknown suffix is left unread ("5Q"
// uses one character), and a suffix without digits in front ("K") consumes nothing. Prefixes still
// choose the base, so "017K" is 15 KiB.
TEST(SizeWithSuffix, ShiftsAndSaturates) {
    struct {
        const char* text;
        uint64_t value;
        size_t used;
    } cases[] = {
        {"10K", 10ull << 10, 3},      {"10k", 10ull << 10, 3},     {"2M", 2ull << 20, 2},  {"3g", 3ull << 30, 2},
        {"1T", 1ull << 40, 2},        {"1p", 1ull << 50, 2},       {"1E", 1ull << 60, 2},  {"16E", UINT64_MAX, 3},
        {"15E", 15ull << 60, 3},      {"K", 0, 0},                 {"5Q", 5, 1},           {"0x10M", 16ull << 20, 5},
        {"017K", 15ull << 10, 4},     {"123", 123, 3},             {"0K", 0, 2},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
        EXPECT_EQ(parse_size_with_suffix(c.text, nullptr), c.value) << c.text;
    }
}

}  // namespace
}  // namespace zimg
