// The command line: the load options measured and converted into the UTF-8 command line, and
// the option parser turning whole command lines into the option flags — against the fake
// firmware, with the exact pool blocks, console lines and measurements each case gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "cmdline/option_parser.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "firmware/fake_firmware.h"
#include "stub_test.h"
#include "zimg/protocols/tcg2.h"

namespace zimg {
namespace {

// ---- The option flags as one comparable record ----

struct option_flags {
    uint8_t kaslr_disabled = 0;
    // The level before any option: the rows expect quiet to give 3 and efi=debug to give 10, and
    // whichever comes later in the line wins.
    int32_t console_log_level = 5;
    uint8_t no_initrd = 0;
    int32_t mem_encrypt_request = 0;
    uint8_t no_chunk = 0;
    uint8_t no_virtual_map = 0;
    uint8_t no_soft_reserve = 0;
    uint8_t pci_dma_quiesce_requested = 0;
    uint32_t video_kind = 0;

    // Compares every field, so a new flag joins the check as soon as it is a member. It still has
    // to be added by hand to current_flags and set_flags, and to PrintTo if a failure is to show
    // it.
    bool operator==(const option_flags&) const = default;
};

// gtest finds this by argument lookup and uses it in failure messages. The casts to int matter
// because a uint8_t would be streamed as a raw character.
void PrintTo(const option_flags& f, std::ostream* os) {
    *os << "{nokaslr " << int(f.kaslr_disabled) << ", level " << f.console_log_level << ", noinitrd "
        << int(f.no_initrd) << ", mem_encrypt " << f.mem_encrypt_request << ", nochunk " << int(f.no_chunk)
        << ", novamap " << int(f.no_virtual_map) << ", nosoftreserve " << int(f.no_soft_reserve) << ", pci "
        << int(f.pci_dma_quiesce_requested) << ", video " << f.video_kind << "}";
}

option_flags current_flags() {
    // Aggregate initialisation goes by position, so this order has to match the fields of
    // option_flags. Two swapped uint8_t flags would still compile and would only mislead the
    // comparisons.
    return {kaslr_disabled,   console_log_level, no_initrd,       mem_encrypt_request,      no_chunk,
            no_virtual_map,   no_soft_reserve,   pci_dma_quiesce_requested, video_request.kind};
}

// Puts the parser's globals into a known state, because an option changes only its own flags and
// the rest keep what they had before.
void set_flags(const option_flags& f) {
    kaslr_disabled = f.kaslr_disabled;
    console_log_level = f.console_log_level;
    no_initrd = f.no_initrd;
    mem_encrypt_request = f.mem_encrypt_request;
    no_chunk = f.no_chunk;
    no_virtual_map = f.no_virtual_map;
    no_soft_reserve = f.no_soft_reserve;
    pci_dma_quiesce_requested = f.pci_dma_quiesce_requested;
    // The whole request is reset before the kind is set, so details left by an earlier video
    // option can't be paired with the new kind.
    video_request = {};
    video_request.kind = f.video_kind;
}

// Builders for readable rows: defaults with a few flags changed.
option_flags defaults() { return {}; }
// Takes a plain function pointer, so only lambdas without captures fit. Each call starts from
// fresh defaults, and a row therefore names only the flags that differ.
option_flags with(void (*change)(option_flags&)) {
    option_flags f;
    change(f);
    return f;
}

// Every efi-controlled flag set, and a different level, so that rows can show which flags an
// option leaves alone.
option_flags all_set() {
    option_flags f;
    f.kaslr_disabled = 1;
    f.console_log_level = 3;
    f.no_initrd = 1;
    // The value that mem_encrypt=off gives. Being neither 0 nor 1, it shows that an unknown or
    // missing value keeps the old request instead of resetting it.
    f.mem_encrypt_request = -1;
    f.no_chunk = 1;
    f.no_virtual_map = 1;
    f.no_soft_reserve = 1;
    f.pci_dma_quiesce_requested = 1;
    f.video_kind = VIDEO_REQUEST_LIST;
    return f;
}

// ---- A TPM that records what it is asked to measure ----

struct measurement {
    uint64_t flags;
    // Only the address is kept, not the bytes. The tests compare it with the LoadOptions pointer
    // to show that the original buffer was measured rather than a copy.
    const void* data;
    uint64_t size;
    uint32_t tag;
};
// The callback below ignores its protocol pointer, so it shares its records with the tests through
// this variable. It outlives a single test, which is why SetUp empties it.
std::vector<measurement> measurements;
// What the fake TPM answers. The call is recorded before this is returned, so a failing
// measurement still leaves an entry.
EFI_STATUS tpm_status = EFI_SUCCESS;

EFI_STATUS EFIAPI record_hash_log_extend_event(EFI_TCG2_PROTOCOL*, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                               UINT64 size, EFI_TCG2_EVENT* event) {
    uint32_t tag = 0;
    // The first four bytes of the event data are taken as the tag. Copying them avoids any demand
    // on the alignment of Event, and the event has to carry at least four bytes.
    std::memcpy(&tag, event->Event, sizeof(tag));
    measurements.push_back({flags, reinterpret_cast<const void*>(data), size, tag});
    return tpm_status;
}

// Shared fixture for the parser and conversion tests. The TPM is optional: a test that doesn't
// call install_tpm runs without this protocol, and then no measurement record is allocated, which
// keeps the allocation counts below small.
class firmware_test : public StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        measurements.clear();
        tpm_status = EFI_SUCCESS;
    }
    void TearDown() override {
        // The check runs before the base class tears down, so a test that receives a command line
        // has to hand it back with FreePool before its body ends.
        expect_no_leaks();
        StubTest::TearDown();
    }

    void install_tpm() {
        tpm.HashLogExtendEvent = record_hash_log_extend_event;
        // The firmware is given the address of a fixture member, which stays valid for the whole
        // test body.
        fw.install(nullptr, EFI_TCG2_PROTOCOL::guid, &tpm);
    }

    // Zeroed, with only HashLogExtendEvent filled in later. Code under test that called another
    // TCG2 function would jump through a null pointer and so show itself.
    EFI_TCG2_PROTOCOL tpm{};
};

// ---- Whole option lines ----

struct option_line_case {
    // Becomes the gtest name as it stands, so it has to be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    std::string text;
    option_flags before;
    option_flags after;
};

void PrintTo(const option_line_case& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to a fixture that already has a gtest base. TestWithParam
// would bring in a second one.
class option_line_test : public firmware_test, public ::testing::WithParamInterface<option_line_case> {};

TEST_P(option_line_test, SetsTheFlagsAndLeavesTheTextAlone) {
    const option_line_case& c = GetParam();
    set_flags(c.before);
    // The text goes into a buffer of its own with the terminator added, so the comparison after
    // the call also notices a changed NUL.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back(0);
    const std::vector<char> original = text;

    // The working copy is the only block the parser takes; look at it before it goes back.
    std::vector<fakefw::FakeFirmware::PoolBlock> live;
    // Runs just before the first FreePool, while the working copy is still in the pool; after the
    // parser returns there would be nothing left to look at. If the parser never freed its copy,
    // live would stay empty and the size check below would stop the test.
    fw.before("FreePool", 1, [&] { live = fw.pool_blocks(); });

    EXPECT_EQ(parse_command_line_options(text.data()), EFI_SUCCESS);

    EXPECT_EQ(current_flags(), c.after);
    EXPECT_EQ(text, original);
    EXPECT_EQ(fw.calls("AllocatePool"), 1u);
    ASSERT_EQ(live.size(), 1u);
    // At most 2047 bytes are copied, plus the NUL. An empty line gives 1, and lines of 2047 and
    // 2048 bytes both give 2048.
    EXPECT_EQ(live[0].size, std::min<uint64_t>(c.text.size(), 2047) + 1);
    EXPECT_EQ(live[0].type, EfiLoaderData);
}

// One long argument that matches no option. 2039 of these plus " nokaslr" make 2047 bytes, which
// still fit; with 2040 the last letter is cut off, and "nokasl" sets nothing.
std::string filler(size_t n) { return std::string(n, 'x'); }

// Rows starting from all_set show what an option leaves alone, those from defaults what it sets.
// Each efi= list starts by clearing no_chunk and no_soft_reserve, while no_virtual_map survives:
// "efi=nosoftreserve efi=novamap" ends with only the latter. Some results don't depend on item
// order: the two PCI items together give 0 either way round.
INSTANTIATE_TEST_SUITE_P(
    Rows, option_line_test,
    ::testing::Values(
        option_line_case{"Empty", "", defaults(), defaults()},
        option_line_case{"WhiteSpaceOnly", " \t\r\n\xA0 ", defaults(), defaults()},
        option_line_case{"ValuesOfFlagOptionsAreIgnored", "quiet=0 nokaslr=no", defaults(),
                         with([](option_flags& f) { f.console_log_level = 3, f.kaslr_disabled = 1; })},
        option_line_case{"NoInitrd", "noinitrd", defaults(), with([](option_flags& f) { f.no_initrd = 1; })},
        option_line_case{"EndMarkStopsParsing", "-- nokaslr", defaults(), defaults()},
        option_line_case{"EndMarkWithValueIsNoEndMark", "--=x nokaslr", defaults(),
                         with([](option_flags& f) { f.kaslr_disabled = 1; })},
        option_line_case{"QuotedEndMarkStillEnds", "\"--\" nokaslr", defaults(), defaults()},
        option_line_case{"NamesAreCaseSensitive", "NOKASLR Quiet", defaults(), defaults()},
        option_line_case{"LaterEfiClearsNoSoftReserve", "efi=nosoftreserve efi=novamap", defaults(),
                         with([](option_flags& f) { f.no_virtual_map = 1; })},
        option_line_case{"EfiNoSoftReserveAndNoChunk", "efi=nochunk,nosoftreserve", defaults(),
                         with([](option_flags& f) { f.no_chunk = 1, f.no_soft_reserve = 1; })},
        option_line_case{"BothPciItemsGiveZero", "efi=disable_early_pci_dma,no_disable_early_pci_dma", defaults(),
                         defaults()},
        option_line_case{"BothPciItemsReversedGiveZero", "efi=no_disable_early_pci_dma,disable_early_pci_dma",
                         defaults(), defaults()},
        option_line_case{"PciQuiesceRequested", "efi=disable_early_pci_dma", defaults(),
                         with([](option_flags& f) { f.pci_dma_quiesce_requested = 1; })},
        option_line_case{"EmptyEfiListClearsOnlyChunkAndSoftReserve", "efi=", all_set(),
                         with([](option_flags& f) { f = all_set(), f.no_chunk = 0, f.no_soft_reserve = 0; })},
        option_line_case{"EfiWithoutValueChangesNothing", "efi", all_set(), all_set()},
        option_line_case{"QuotedEfiList", "efi=\"debug,novamap\"", defaults(),
                         with([](option_flags& f) { f.console_log_level = 10, f.no_virtual_map = 1; })},
        option_line_case{"DebugThenQuiet", "efi=debug quiet", defaults(),
                         with([](option_flags& f) { f.console_log_level = 3; })},
        option_line_case{"QuietThenDebug", "quiet efi=debug", defaults(),
                         with([](option_flags& f) { f.console_log_level = 10; })},
        option_line_case{"UnknownEfiItemsAndNearMisses", "efi=Debug,debugx,novamap2,nochunk ", defaults(),
                         with([](option_flags& f) { f.no_chunk = 1; })},
        option_line_case{"MemEncryptOnWins", "mem_encrypt=on,off", defaults(),
                         with([](option_flags& f) { f.mem_encrypt_request = 1; })},
        option_line_case{"MemEncryptOff", "mem_encrypt=off", defaults(),
                         with([](option_flags& f) { f.mem_encrypt_request = -1; })},
        option_line_case{"MemEncryptNeitherKeepsValue", "mem_encrypt=auto", all_set(), all_set()},
        option_line_case{"MemEncryptWithoutValue", "mem_encrypt", all_set(), all_set()},
        option_line_case{"VideoWithoutColon", "video=efifb", defaults(), defaults()},
        option_line_case{"VideoOtherSeparator", "video=efifb,list", defaults(), defaults()},
        option_line_case{"VideoEmptyList", "video=efifb:", all_set(), all_set()},
        option_line_case{"OnlyEfifbValuesReachTheGrammar", "video=abc:list video=efifb:auto", defaults(),
                         with([](option_flags& f) { f.video_kind = VIDEO_REQUEST_AUTO; })},
        option_line_case{"VideoWithoutValue", "video", all_set(), all_set()},
        option_line_case{"NoBreakSpaceSeparates", "nokaslr\xA0quiet", defaults(),
                         with([](option_flags& f) { f.kaslr_disabled = 1, f.console_log_level = 3; })},
        option_line_case{"FileOptionsFallThrough", "initrd=\\EFI\\a.img dtb=b.dtb", defaults(), defaults()},
        option_line_case{"Line2048IsCutInsideTheLastArgument", filler(2040) + " nokaslr", defaults(), defaults()},
        option_line_case{"Line2047IsParsedWhole", filler(2039) + " nokaslr", defaults(),
                         with([](option_flags& f) { f.kaslr_disabled = 1; })}),
    [](const ::testing::TestParamInfo<option_line_case>& info) { return std::string(info.param.name); });

// Null differs from an empty line, which still takes a one-byte working copy. There is no
// set_flags call here, so the test relies on the flags being at their defaults when it starts.
TEST_F(firmware_test, NullCommandLineChangesNothingAndAllocatesNothing) {
    EXPECT_EQ(parse_command_line_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(current_flags(), defaults());
    EXPECT_EQ(fw.calls("AllocatePool"), 0u);
}

TEST_F(firmware_test, ParserReturnsTheFailedAllocationsStatusBeforeReadingAnyOption) {
    // Two different statuses show that the parser passes on the firmware's own answer instead of a
    // fixed error. The text holds three valid options, so unchanged flags mean that none was
    // applied before the allocation failed.
    for (EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
        fw.fail("AllocatePool", 1, status);
        EXPECT_EQ(parse_command_line_options("nokaslr quiet efi=novamap"), status);
        EXPECT_EQ(current_flags(), defaults());
    }
}

// ---- Load options to command line ----

std::vector<uint8_t> utf16(const std::u16string& text) {
    // Two bytes per unit in the host's byte order and no terminator, so each row decides for
    // itself whether a NUL follows.
    std::vector<uint8_t> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// The left side is taken by value and extended, which lets rows append a NUL unit or a single odd
// byte to the result of utf16.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<uint8_t> NUL_UNIT = {0, 0};

std::u16string units(size_t n, char16_t unit) { return std::u16string(n, unit); }

// The length counts UTF-8 bytes before the cut, including those reserved for a dropped surrogate.
// "a", a lone high surrogate and a space are reported as 4 (1 + 3), although the line that comes
// back is just "a".
std::string truncated(size_t length) {
    return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(length) + " bytes\n";
}

struct conversion_case {
    const char* name;
    // Raw bytes rather than units, so that a row can have an odd length.
    std::vector<uint8_t> options;
    std::string command_line;
    // Usually the text's length plus 1, but more when a high surrogate is counted and then left
    // out: "ab" followed by one and a NUL gives 2 + 3 + 1 = 6.
    uint64_t block_size;
    std::string console;
};

void PrintTo(const conversion_case& c, std::ostream* os) { *os << c.name; }

class conversion_test : public firmware_test, public ::testing::WithParamInterface<conversion_case> {};

TEST_P(conversion_test, MeasuresEveryByteAndConvertsTheKeptText) {
    const conversion_case& c = GetParam();
    install_tpm();
    fw.set_load_options_bytes(c.options);
    // Taken before the conversion, so that the measured address can be compared with the
    // firmware's own buffer.
    const void* raw = fw.loaded_image()->LoadOptions;

    char* line = copy_load_options_as_utf8(fw.loaded_image());

    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), c.command_line);
    const fakefw::FakeFirmware::PoolBlock* block = fw.pool_block(line);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, c.block_size);
    EXPECT_EQ(block->type, EfiLoaderData);
    EXPECT_EQ(fw.console_lines(), c.console);
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].flags, 0u);
    EXPECT_EQ(measurements[0].data, raw);
    // The whole buffer is measured, whatever the conversion keeps: the terminator, text after a
    // line feed or past the cut, and an odd last byte. "abc" plus one byte measures 7 bytes but
    // converts only 3 units.
    EXPECT_EQ(measurements[0].size, c.options.size());
    EXPECT_EQ(measurements[0].tag, 0x8F3B22EDu);
    (void)fw.boot_services()->FreePool(line);
}

// Up to 2047 UTF-8 bytes are kept whole; a longer text is cut at the last space or tab outside
// quotes. 1000 + 1 + 1047 = 2048 is one too many, so 1000 bytes remain in a block of 1001. Without
// such a cut point the line becomes empty. Literals like "\xEF\xBF\xBD" "A" are split because A
// would otherwise be read as another hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, conversion_test,
    ::testing::Values(
        conversion_case{"Plain", utf16(u"nokaslr quiet") + NUL_UNIT, "nokaslr quiet", 14, ""},
        conversion_case{"WithoutNul", utf16(u"abc"), "abc", 4, ""},
        conversion_case{"LineFeedEndsTheText", utf16(u"nokaslr\n quiet"), "nokaslr", 8, ""},
        conversion_case{"NulInTheMiddleEndsTheText", utf16(std::u16string(u"ab\0cd", 5)), "ab", 3, ""},
        conversion_case{"OddLastByteIsMeasuredOnly", utf16(u"abc") + std::vector<uint8_t>{0x41}, "abc", 4, ""},
        conversion_case{"Text2047IsKeptWhole", utf16(units(2047, u'a')) + NUL_UNIT, std::string(2047, 'a'),
                        2048, ""},
        conversion_case{"Text2048IsCutAtTheLastSpace", utf16(units(1000, u'a') + u" " + units(1047, u'b')),
                        std::string(1000, 'a'), 1001, truncated(1000)},
        conversion_case{"NoWhiteSpaceGivesEmptyLine", utf16(units(2100, u'x')), "", 1, truncated(0)},
        conversion_case{"TabIsACutPoint", utf16(units(1500, u'a') + u"\t" + units(600, u'b')),
                        std::string(1500, 'a'), 1501, truncated(1500)},
        conversion_case{"NoBreakSpaceIsNoCutPoint", utf16(units(1500, u'a') + u"\u00a0" + units(600, u'b')), "",
                        1, truncated(0)},
        conversion_case{"QuotedArgumentAcrossTheLimit",
                        utf16(u"nokaslr quiet \"" + units(1000, u'y') + u" " + units(1100, u'z') + u"\""),
                        "nokaslr quiet", 14, truncated(13)},
        conversion_case{"UnclosedQuoteHidesLaterSpaces", utf16(u"a \"b " + units(2100, u'c')), "a", 2,
                        truncated(1)},
        conversion_case{"MultiByteCharacterReachesTheLimit", utf16(units(2045, u'a') + u" \u20ac"),
                        std::string(2045, 'a'), 2046, truncated(2045)},
        conversion_case{"LimitReachedExactlyAfterAPair",
                        utf16(units(10, u'a') + u" " + units(2033, u'b') + u"\xd83d\xde00"), std::string(10, 'a'),
                        11, truncated(10)},
        conversion_case{"LatinSmallEWithAcute", utf16(u"\u00e9"), "\xC3\xA9", 3, ""},
        conversion_case{"EuroSign", utf16(u"\u20ac"), "\xE2\x82\xAC", 4, ""},
        conversion_case{"SurrogatePair", utf16(u"\xd83d\xde00!"), "\xF0\x9F\x98\x80!", 6, ""},
        conversion_case{"UnpairedLowSurrogate", utf16(u"\xde00" u"A"), "\xEF\xBF\xBD" "A", 5, ""},
        conversion_case{"HighSurrogateBeforeOrdinaryUnit", utf16(u"\xd83d" u"A"), "\xEF\xBF\xBD" "A", 5, ""},
        conversion_case{"HighSurrogateAsLastUnitIsDropped", utf16(u"ab\xd83d"), "ab", 3, ""},
        conversion_case{"HighSurrogateBeforeNulIsCountedButLeftOut", utf16(u"ab\xd83d") + NUL_UNIT, "ab", 6,
                        ""},
        conversion_case{"HighSurrogateBeforeLineFeedIsCountedButLeftOut", utf16(u"ab\xd83d\nx"), "ab", 6, ""},
        conversion_case{"HighSurrogateBeforeTheCutIsCountedButLeftOut",
                        utf16(u"a\xd800 " + units(2100, u'x')), "a", 5, truncated(4)}),
    [](const ::testing::TestParamInfo<conversion_case>& info) { return std::string(info.param.name); });

TEST_F(firmware_test, EmptyOptionsAreNotMeasuredAndGiveAOneByteBlock) {
    install_tpm();
    static char16_t unused[] = u"quiet";
    // A size of 0 means no options, with or without a pointer. The second round points at real
    // text, so reading it despite the size would give "quiet" instead of an empty line.
    for (void* options : {static_cast<void*>(nullptr), static_cast<void*>(unused)}) {
        fw.loaded_image()->LoadOptions = options;
        fw.loaded_image()->LoadOptionsSize = 0;
        char* line = copy_load_options_as_utf8(fw.loaded_image());
        ASSERT_NE(line, nullptr);
        EXPECT_STREQ(line, "");
        ASSERT_NE(fw.pool_block(line), nullptr);
        EXPECT_EQ(fw.pool_block(line)->size, 1u);
        (void)fw.boot_services()->FreePool(line);
    }
    EXPECT_TRUE(measurements.empty());
}

TEST_F(firmware_test, MissingOptionsBufferIsNeitherMeasuredNorRead) {
    install_tpm();
    fw.loaded_image()->LoadOptions = nullptr;
    // The opposite mismatch: a size without a buffer. Trusting the size alone would measure or
    // read 16 bytes at address null.
    fw.loaded_image()->LoadOptionsSize = 16;
    char* line = copy_load_options_as_utf8(fw.loaded_image());
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "");
    EXPECT_TRUE(measurements.empty());
    (void)fw.boot_services()->FreePool(line);
}

// ---- The whole step ----

TEST_F(firmware_test, OptionsAreParsedFromTheConvertedTextOnly) {
    install_tpm();
    fw.set_load_options(u"nokaslr\n quiet");
    char* line = nullptr;
    ASSERT_EQ(obtain_and_parse_command_line(fw.loaded_image(), &line), EFI_SUCCESS);
    EXPECT_STREQ(line, "nokaslr");
    // quiet stands after the line feed, so the level has to stay at 5; a parser working on the raw
    // options would have set it to 3.
    EXPECT_EQ(current_flags(), with([](option_flags& f) { f.kaslr_disabled = 1; }));
    EXPECT_EQ(measurements.size(), 1u);
    // The command line, the working copy and the measurement record; only the first is left.
    EXPECT_EQ(fw.pool_blocks().size(), 1u);
    (void)fw.boot_services()->FreePool(line);
}

TEST_F(firmware_test, TruncationIsReportedEvenWhenTheTextAsksForQuiet) {
    // 2106 units are too long, and the only cut point is the space after "quiet", so 5 bytes
    // remain. The conversion prints the error itself, before the parser can read the option from
    // its result.
    fw.set_load_options(u"quiet " + units(2100, u'x'));
    char* line = nullptr;
    ASSERT_EQ(obtain_and_parse_command_line(fw.loaded_image(), &line), EFI_SUCCESS);
    EXPECT_STREQ(line, "quiet");
    EXPECT_EQ(fw.console_lines(), truncated(5));
    EXPECT_EQ(console_log_level, 3);
    (void)fw.boot_services()->FreePool(line);
}

TEST_F(firmware_test, EmptyCommandLineParsesTheBuiltInOneAndStaysEmpty) {
    // A text that is too long and has no white space converts to an empty line, which takes the
    // same path as missing options: the built-in line is parsed, but its text isn't handed to the
    // caller.
    fw.set_load_options(units(2100, u'x'));
    char* line = nullptr;
    ASSERT_EQ(obtain_and_parse_command_line(fw.loaded_image(), &line), EFI_SUCCESS);
    EXPECT_STREQ(line, "");
    // The command line, the load options' working copy and the built-in line's.
    EXPECT_EQ(fw.calls("AllocatePool"), 3u);
    EXPECT_EQ(current_flags(), defaults());
    (void)fw.boot_services()->FreePool(line);
}

TEST_F(firmware_test, NonEmptyCommandLineLeavesTheBuiltInOneAlone) {
    fw.set_load_options(u"nokaslr");
    char* line = nullptr;
    ASSERT_EQ(obtain_and_parse_command_line(fw.loaded_image(), &line), EFI_SUCCESS);
    // One block for the command line and one for the parser's working copy; parsing the built-in
    // line as well would take a third.
    EXPECT_EQ(fw.calls("AllocatePool"), 2u);
    (void)fw.boot_services()->FreePool(line);
}

TEST_F(firmware_test, FailedMeasurementDoesNotStopTheStep) {
    install_tpm();
    // The base status is set after install_tpm, but only the call itself reads it. The error is
    // printed as a warning, and the option is still applied.
    tpm_status = EFI_DEVICE_ERROR;
    fw.set_load_options(u"noinitrd");
    char* line = nullptr;
    ASSERT_EQ(obtain_and_parse_command_line(fw.loaded_image(), &line), EFI_SUCCESS);
    EXPECT_STREQ(line, "noinitrd");
    EXPECT_EQ(no_initrd, 1);
    EXPECT_EQ(fw.console_lines(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\n");
    (void)fw.boot_services()->FreePool(line);
}

struct failure_case {
    const char* name;
    std::u16string options;
    // Counts from 1: the command line, the parser's copy of it, then the copy of the built-in
    // line, which is reached only when the command line is empty. The numbers hold because no TPM
    // is installed and so no measurement record is allocated.
    unsigned failing_allocation;
    EFI_STATUS injected;
    // Differs from the injected status only for the command line's block, whose failure is
    // reported as EFI_OUT_OF_RESOURCES whatever the firmware said. The parser's failures are
    // passed on unchanged.
    EFI_STATUS returned;
    std::string console;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class failure_test : public firmware_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(failure_test, ReportsFreesAndLeavesTheCallersPointer) {
    const failure_case& c = GetParam();
    fw.set_load_options(c.options);
    fw.fail("AllocatePool", c.failing_allocation, c.injected);
    char sentinel = 0;
    // Starting from an address that no allocation can return shows that the pointer isn't written
    // on failure; starting from null would hide a null being stored.
    char* line = &sentinel;

    EXPECT_EQ(obtain_and_parse_command_line(fw.loaded_image(), &line), c.returned);

    EXPECT_EQ(line, &sentinel);
    EXPECT_EQ(fw.console_lines(), c.console);
    EXPECT_EQ(current_flags(), defaults());
    // When the second or third allocation fails, the command line already exists and has to be
    // freed before the return, since the caller never gets a pointer to it.
    EXPECT_TRUE(fw.pool_blocks().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, failure_test,
    ::testing::Values(
        failure_case{"CommandLineBlock", u"nokaslr", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                     "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"},
        failure_case{"CommandLineBlockWhateverTheFirmwareSaid", u"nokaslr", 1, EFI_INVALID_PARAMETER,
                     EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"},
        failure_case{"LoadOptionsWorkingCopy", u"nokaslr quiet", 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                     "EFI stub: ERROR: Failed to parse EFI load options\n"},
        failure_case{"LoadOptionsWorkingCopyOtherStatus", u"nokaslr quiet", 2, EFI_INVALID_PARAMETER,
                     EFI_INVALID_PARAMETER, "EFI stub: ERROR: Failed to parse EFI load options\n"},
        failure_case{"BuiltInWorkingCopy", u"", 3, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                     "EFI stub: ERROR: Failed to parse built-in command line\n"}),
    [](const ::testing::TestParamInfo<failure_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zimg
