// The "efifb:" graphics request grammar: each item form, the last recognised item winning, and
// everything else skipped without touching the request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmdline/video_request.h"

namespace zimg {
namespace {

// Feeds option strings to parse_efifb_options and compares the five fields of the global
// video_request with an expected record. The parser leaves its result in that global, so the
// fixture clears it around the table-driven cases, while the plain tests at the end clear it by
// hand. One parameterised body serves the case tables. The two plain tests cover what is carried
// from one call to the next and how far the parser reads.
constexpr video_request_record ZERO = {0, 0, 0, 0, 0};

struct efifb_case {
    const char* text;
    video_request_record expected;
};

// gtest finds this by argument-dependent lookup when it prints a parameter, so it has to stay in
// the namespace of efifb_case.
void PrintTo(const efifb_case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class EfifbGrammar : public ::testing::TestWithParam<efifb_case> {
protected:
    // The parser leaves fields outside the item's form as they were, so a height left by an
    // earlier case would show up in a later mode case.
    void SetUp() override { video_request = ZERO; }
    void TearDown() override { video_request = ZERO; }
};

// Compares field by field, so that a failure names the field that differs.
void expect_request(const video_request_record& expected) {
    EXPECT_EQ(video_request.kind, expected.kind);
    EXPECT_EQ(video_request.mode_or_width, expected.mode_or_width);
    EXPECT_EQ(video_request.height, expected.height);
    EXPECT_EQ(video_request.pixel_format, expected.pixel_format);
    EXPECT_EQ(video_request.bits_per_pixel, expected.bits_per_pixel);
}

TEST_P(EfifbGrammar, RecordsTheRequestFromTheAllZeroRecord) {
    const efifb_case& c = GetParam();
    std::string text = c.text;
    parse_efifb_options(text.c_str());
    expect_request(c.expected);
    // The parser works on a copy, and comparing the copy with c.text shows that the input was not
    // written to.
    EXPECT_EQ(text, c.text);
}

constexpr uint32_t MODE = VIDEO_REQUEST_MODE;
constexpr uint32_t RES = VIDEO_REQUEST_RESOLUTION;
constexpr uint32_t AUTO = VIDEO_REQUEST_AUTO;
constexpr uint32_t LIST = VIDEO_REQUEST_LIST;
constexpr int32_t ANY = VIDEO_PIXEL_FORMAT_ANY;

// A keyword has to match the whole item exactly, so a space, another case or one extra letter
// makes the item unknown. Empty items between commas are skipped.
INSTANTIATE_TEST_SUITE_P(
    Keywords, EfifbGrammar,
    ::testing::Values(efifb_case{"", ZERO}, efifb_case{"auto", {AUTO, 0, 0, 0, 0}},
                      efifb_case{"list", {LIST, 0, 0, 0, 0}}, efifb_case{"list,auto", {AUTO, 0, 0, 0, 0}},
                      efifb_case{"auto,list", {LIST, 0, 0, 0, 0}}, efifb_case{"auto,", {AUTO, 0, 0, 0, 0}},
                      efifb_case{",auto", {AUTO, 0, 0, 0, 0}}, efifb_case{",,auto", {AUTO, 0, 0, 0, 0}},
                      efifb_case{"Auto", ZERO}, efifb_case{" auto", ZERO}, efifb_case{"auto ", ZERO},
                      efifb_case{"autox", ZERO}, efifb_case{"aut", ZERO}, efifb_case{"foo,list,bar", {LIST, 0, 0, 0, 0}}));

// The number's base follows C prefixes: 0x1F is 31 and 010 is octal 8, while 08 is rejected
// because 8 is no octal digit. An empty number counts as 0, yet a bare 0x is rejected. Values wrap
// at 32 bits: 4294967297 is 2^32 + 1 and gives 1.
INSTANTIATE_TEST_SUITE_P(
    Modes, EfifbGrammar,
    ::testing::Values(efifb_case{"mode=3", {MODE, 3, 0, 0, 0}}, efifb_case{"mode=0x1F", {MODE, 31, 0, 0, 0}},
                      efifb_case{"mode=0X1f", {MODE, 31, 0, 0, 0}}, efifb_case{"mode=010", {MODE, 8, 0, 0, 0}},
                      efifb_case{"mode=", {MODE, 0, 0, 0, 0}}, efifb_case{"mode=,", {MODE, 0, 0, 0, 0}},
                      efifb_case{"mode=4294967297", {MODE, 1, 0, 0, 0}}, efifb_case{"mode=08", ZERO},
                      efifb_case{"mode=0x", ZERO}, efifb_case{"mode=3x", ZERO}, efifb_case{"mode=-1", ZERO},
                      efifb_case{"mode= 3", ZERO}, efifb_case{"Mode=3", ZERO}, efifb_case{"mode3", ZERO}));

// Widths and heights are read as decimal, so 01024 is 1024 and not octal. They wrap at 32 bits,
// which turns 4294967296 into 0, and a depth of 256 comes out as 0. One suffix at most may follow:
// either a colour order or a depth.
INSTANTIATE_TEST_SUITE_P(
    Resolutions, EfifbGrammar,
    ::testing::Values(efifb_case{"1024x768", {RES, 1024, 768, ANY, 0}},
                      efifb_case{"1024x768-rgb", {RES, 1024, 768, 0, 0}},
                      efifb_case{"1024x768-bgr", {RES, 1024, 768, 1, 0}},
                      efifb_case{"1024x768-32", {RES, 1024, 768, ANY, 32}},
                      efifb_case{"1024x768-032", {RES, 1024, 768, ANY, 32}},
                      efifb_case{"1024x768-256", {RES, 1024, 768, ANY, 0}},
                      efifb_case{"01024x0768", {RES, 1024, 768, ANY, 0}}, efifb_case{"0x0", {RES, 0, 0, ANY, 0}},
                      efifb_case{"4294967296x4294967297", {RES, 0, 1, ANY, 0}}, efifb_case{"1024X768", ZERO},
                      efifb_case{"1024x", ZERO}, efifb_case{"x768", ZERO}, efifb_case{"1024x768-", ZERO},
                      efifb_case{"1024x768-RGB", ZERO}, efifb_case{"1024x768-rgbx", ZERO},
                      efifb_case{"1024x768-rgb-32", ZERO}, efifb_case{"1024x768x", ZERO},
                      efifb_case{"1024x768-rg", ZERO}, efifb_case{"1024x 768", ZERO},
                      efifb_case{"1024x768,foo", {RES, 1024, 768, ANY, 0}},
                      efifb_case{"foo,1024x768", {RES, 1024, 768, ANY, 0}}));

// Each item writes only the fields of its own form.
INSTANTIATE_TEST_SUITE_P(
    LastItemWins, EfifbGrammar,
    ::testing::Values(efifb_case{"1024x768-bgr,mode=2", {MODE, 2, 768, 1, 0}},
                      efifb_case{"800x600-16,auto", {AUTO, 800, 600, ANY, 16}},
                      efifb_case{"mode=5,list", {LIST, 5, 0, 0, 0}},
                      efifb_case{"mode=5,1024x768-rgbx", {MODE, 5, 0, 0, 0}},
                      efifb_case{"640x480-rgb,1024x768", {RES, 1024, 768, ANY, 0}}));

// The request lives on between calls, so a later call that recognises nothing, or gets empty text,
// must leave it alone.
TEST(EfifbGrammarAcrossOptions, AnUnrecognisedLaterValueKeepsTheRequest) {
    video_request = ZERO;
    parse_efifb_options("list");
    parse_efifb_options("foo");
    expect_request({LIST, 0, 0, 0, 0});
    parse_efifb_options("mode=7");
    parse_efifb_options("");
    expect_request({MODE, 7, 0, 0, 0});
    video_request = ZERO;
}

TEST(EfifbGrammarAcrossOptions, ReadsNoFurtherThanTheNul) {
    // The text sits at the very end of its buffer, so a read past the NUL is an overflow under
    // the sanitizers.
    for (const char* item : {"mode=", "1024x768-", "1024x", "1", "aut", "1024x768-rg", ","}) {
        // The NUL is counted in the size, which makes it the last byte of the allocation.
        size_t size = strlen(item) + 1;
        char* text = new char[size];
        memcpy(text, item, size);
        parse_efifb_options(text);
        delete[] text;
    }
    // Some of these items are valid, such as "mode=", so the global has been written by now.
    video_request = ZERO;
}

}  // namespace
}  // namespace zimg
