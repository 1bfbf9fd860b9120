// The string routines that stand in for the C library in the target build.
#include <gtest/gtest.h>

#include <string>

#include "lib/strings.h"

namespace {

// The C comparison functions promise only the sign of their result, not its size, so results are
// reduced to -1, 0 or 1 before they are compared with the table.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(strings, compare) {
    struct row {
        const char* a;
        const char* b;
        uint64_t n;
        int strcmp_sign;
        int strncmp_sign;
    };
    // The count decides the third row of the pair: "abc" and "abd" differ at index 2, so strncmp
    // with n = 2 gives 0 where strcmp gives -1. "\xFF" sorts above "a" only when bytes are read as
    // unsigned.
    const row rows[] = {
        {"abc", "abc", 3, 0, 0},  {"abc", "abd", 2, -1, 0}, {"abd", "abc", 3, 1, 1},
        {"ab", "abc", 3, -1, -1}, {"", "", 5, 0, 0},        {"\xFF", "a", 1, 1, 1},
        {"abc", "abd", 0, -1, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(sign(zimg::strcmp(r.a, r.b)), r.strcmp_sign) << r.a << " " << r.b;
        EXPECT_EQ(sign(zimg::strncmp(r.a, r.b, r.n)), r.strncmp_sign) << r.a << " " << r.b << " " << r.n;
    }
    // Bytes compare as unsigned, past a NUL too.
    EXPECT_LT(zimg::memcmp("a\0b", "a\0c", 3), 0);
    EXPECT_GT(zimg::memcmp("\x80", "\x7F", 1), 0);
    EXPECT_EQ(zimg::memcmp("x", "y", 0), 0);
}

TEST(strings, lengths) {
    EXPECT_EQ(zimg::strlen(""), 0u);
    EXPECT_EQ(zimg::strlen("hello"), 5u);
    const char no_nul[3] = {'a', 'b', 'c'};
    EXPECT_EQ(zimg::strnlen(no_nul, 3), 3u);  // reads no byte past the limit
    EXPECT_EQ(zimg::strnlen("hello", 2), 2u);
    EXPECT_EQ(zimg::strnlen("hi", 10), 2u);
    EXPECT_EQ(zimg::strnlen("hi", 0), 0u);
}

TEST(strings, searches) {
    const char text[] = "a/b/c";
    EXPECT_EQ(zimg::strrchr(text, '/'), text + 3);
    EXPECT_EQ(zimg::strrchr(text, 'x'), nullptr);
    // The terminator counts as part of the string, so searching for 0 finds index 5.
    EXPECT_EQ(zimg::strrchr(text, 0), text + 5);
    // Only the low byte of the sought value counts: 0x12F becomes 0x2F, which is '/'.
    EXPECT_EQ(zimg::strrchr(text, 0x100 + '/'), text + 3);
    EXPECT_EQ(zimg::memchr(text, 'b', 5), text + 2);
    EXPECT_EQ(zimg::memchr(text, 'b', 2), nullptr);
    const char bytes[] = {'x', 0, '\xFF'};
    // Where char is signed the stored byte reads as -1, so it matches 255 only as an unsigned
    // char.
    EXPECT_EQ(zimg::memchr(bytes, 0xFF, 3), bytes + 2);
    EXPECT_EQ(zimg::memchr(bytes, 0, 3), bytes + 1);
    const char hay[] = "console=ttyAMA0 quiet";
    EXPECT_EQ(zimg::strstr(hay, "quiet"), hay + 16);
    EXPECT_EQ(zimg::strstr(hay, ""), hay);
    EXPECT_EQ(zimg::strstr(hay, "quieter"), nullptr);
    const char aab[] = "aab";
    // After 'a' matches at index 0 and 'b' fails at index 1, the search has to resume at index 1.
    EXPECT_EQ(zimg::strstr(aab, "ab"), aab + 1);
    EXPECT_EQ(zimg::strstr("", "a"), nullptr);
}

// The grammars' signed reader: '-' negates the unsigned reading of the rest, nothing else.
TEST(strings, strtoll) {
    struct row {
        const char* text;
        int base;
        long long value;
        size_t consumed;
    };
    // Base 0 follows the prefix: "017" is octal, 8 + 7 = 15, and "09" stops at the 9 after one
    // character. Large values wrap modulo 2^64, so 2^64 + 1 reads as 1 with all 20 digits
    // consumed.
    const row rows[] = {
        {"42", 10, 42, 2},
        {"-17x", 10, -17, 3},
        {"0x1F", 0, 31, 4},
        {"-0x10", 0, -16, 5},
        {"017", 0, 15, 3},
        {"09", 0, 0, 1},
        {"+9", 0, 0, 0},
        {" 5", 10, 0, 0},
        {"", 10, 0, 0},
        // No digit after the sign: nothing is read, the sign included.
        {"-", 10, 0, 0},
        {"-x", 0, 0, 0},
        {"9223372036854775808", 10, INT64_MIN, 19},
        {"18446744073709551617", 10, 1, 20},
    };
    for (const row& r : rows) {
        // The end pointer must be set even when nothing is read, as the consumed length is
        // measured from it.
        const char* end = nullptr;
        EXPECT_EQ(zimg::strtoll(r.text, &end, r.base), r.value) << r.text;
        EXPECT_EQ(static_cast<size_t>(end - r.text), r.consumed) << r.text;
    }
    EXPECT_EQ(zimg::strtoll("5", nullptr, 10), 5);
}

}  // namespace
