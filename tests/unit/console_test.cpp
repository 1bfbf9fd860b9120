// The console writer and the log printer, seen from the firmware: the exact UTF-16 units of
// every OutputString call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/options.h"
#include "console/console.h"
#include "core/entry.h"
#include "case_name.h"
#include "firmware/fake_firmware.h"
#include "stub_test.h"

namespace {

// Runs the console writers and the log printer against the fake firmware and compares the text of
// each OutputString call, so where a piece ends matters as much as what it says. UTF-8 text is
// converted and split; a log message is first filtered by level, prefixed and formatted, then
// split the same way. Tables hold the conversion and filter rules, while single tests cover
// refusal, swapped pointers, the 255-byte cut and buffer clearing. TearDown checks piece sizes,
// leaks and firmware calls after every fixture test, so a test that swaps a system table pointer
// puts it back first.
class console_test : public StubTest {
protected:
    void TearDown() override {
        // One OutputString call never carries more than 127 units and the NUL.
        for (const std::u16string& piece : fw.console_pieces()) EXPECT_LE(piece.size(), 127u);
        // Printing takes no memory from the firmware and calls nothing but ConOut and SetMem.
        expect_no_leaks();
        // SetMem is counted by fw.calls but has no entry in call_log, so this loop can insist on a
        // single service name.
        for (const std::string& service : fw.call_log()) EXPECT_EQ(service, "ConOut.OutputString");
        StubTest::TearDown();
    }
    const std::vector<std::u16string>& console_calls() const { return fw.console_pieces(); }
};

std::u16string letters(size_t n) { return std::u16string(n, u'a'); }

// One input and the exact pieces it must produce. The text is handed over through c_str(), so a
// NUL inside a row would end it early.
struct utf8_case {
    const char* name;
    std::string text;
    std::vector<std::u16string> calls;
};

// A piece is closed once it holds 126 units or more, and only between whole characters. From 125
// units, a surrogate pair or a CR LF still fits and gives 127, the most a piece can reach; 300
// letters give 126 + 126 + 48. A byte that starts no valid sequence goes out as one unit of the
// same value, and decoding resumes at the next byte, so FF C3 A9 gives U+00FF and U+00E9. For
// U+1F600, 0x1F600 - 0x10000 = 0xF600, whose upper and lower ten bits give D83D and DE00.
const utf8_case utf8_cases[] = {
    {"empty text makes no call", "", {}},
    {"LF becomes CR LF", "a\nb", {u"a\r\nb"}},
    {"CR LF becomes CR CR LF", "a\r\n", {u"a\r\r\n"}},
    {"127 letters flush at 126", std::string(127, 'a'), {letters(126), u"a"}},
    {"126 letters are one call", std::string(126, 'a'), {letters(126)}},
    {"125 letters and LF are 127 units", std::string(125, 'a') + "\n", {letters(125) + u"\r\n"}},
    {"126 letters and LF", std::string(126, 'a') + "\n", {letters(126), u"\r\n"}},
    {"300 letters", std::string(300, 'a'), {letters(126), letters(126), letters(48)}},
    {"two-byte sequence", "\xC3\xA9", {u"\u00E9"}},
    {"three-byte sequence", "\xE2\x82\xAC", {u"\u20AC"}},
    {"U+1F600 as a surrogate pair", "\xF0\x9F\x98\x80", {u"\xD83D\xDE00"}},
    {"U+1D800 as a surrogate pair", "\xF0\x9D\xA0\x80", {u"\xD836\xDC00"}},
    {"U+10FFFF as a surrogate pair", "\xF4\x8F\xBF\xBF", {u"\xDBFF\xDFFF"}},
    {"a pair is never split", std::string(125, 'a') + "\xF0\x9F\x98\x80" + "b",
     {letters(125) + u"\xD83D\xDE00", u"b"}},
    {"a pair reaching 126", std::string(124, 'a') + "\xF0\x9F\x98\x80" + "b",
     {letters(124) + u"\xD83D\xDE00", u"b"}},
    {"overlong C0 80", "\xC0\x80", {u"\u00C0\u0080"}},
    {"overlong C1 BF", "\xC1\xBF", {u"\u00C1\u00BF"}},
    {"overlong three-byte", "\xE0\x80\x80", {u"\u00E0\u0080\u0080"}},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", {u"\u00F0\u008F\u00BF\u00BF"}},
    {"encoded surrogate", "\xED\xA0\x80", {u"\u00ED\u00A0\u0080"}},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", {u"\u00F4\u0090\u0080\u0080"}},
    {"sequence cut by the end", "\xE2\x82", {u"\u00E2\u0082"}},
    {"sequence cut by ASCII", "\xE2\x82" "A", {u"\u00E2\u0082A"}},
    {"lone continuation byte", "\x80", {u"\u0080"}},
    {"lone FF", "\xFF", {u"\u00FF"}},
    {"five-byte lead F8", "\xF8\x88\x80\x80\x80", {u"\u00F8\u0088\u0080\u0080\u0080"}},
    {"valid after invalid", "\xFF\xC3\xA9", {u"\u00FF\u00E9"}},
};

// GoogleTest finds this overload by argument-dependent lookup and shows the row's name in place of
// a dump of its bytes.
void PrintTo(const utf8_case& c, std::ostream* os) { *os << c.name; }

class write_console_utf8_test : public console_test, public ::testing::WithParamInterface<utf8_case> {};

TEST_P(write_console_utf8_test, output_string_calls) {
    zimg::write_console_utf8(GetParam().text.c_str());
    // Comparing whole vectors also fixes the number of calls: a trailing empty write after exactly
    // 126 letters would fail here.
    EXPECT_EQ(console_calls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(cases, write_console_utf8_test, ::testing::ValuesIn(utf8_cases), case_name<utf8_case>);

// Unlike the UTF-8 writer, this one adds no CR before LF and lets a lone surrogate through.
TEST_F(console_test, utf16_text_goes_out_unchanged_with_its_status) {
    EXPECT_EQ(zimg::write_console_utf16(u"a\n\xD800"), EFI_SUCCESS);
    EXPECT_EQ(console_calls(), (std::vector<std::u16string>{u"a\n\xD800"}));
    // The count starts from here: one call has already succeeded, and the next one gets the error.
    fw.fail("ConOut.OutputString", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(zimg::write_console_utf16(u"b"), EFI_DEVICE_ERROR);
}

// A console that refuses text changes nothing: every piece is still offered, and the log
// printer's result is the same.
TEST_F(console_test, a_refusing_console_is_passed_over) {
    fw.fail_always("ConOut.OutputString", EFI_DEVICE_ERROR);
    // The message is 7 + 300 + 1 = 308 bytes, so it is cut to 255 and leaves as 126 + 126 + 3
    // units. The -1 reports that cut, not the refused writes.
    EXPECT_EQ(zimg::print_log_message(LOG_ERR "ERROR: %s\n", std::string(300, 'x').c_str()), -1);
    // The prefix, three pieces of the cut message and the notice.
    EXPECT_EQ(fw.calls("ConOut.OutputString"), 5u);
}

TEST_F(console_test, reads_the_firmware_console_afresh_at_every_call) {
    zimg::write_console_utf8("a");
    // Static because the lambda must convert to a plain firmware function pointer and so cannot
    // capture a local. It outlives the test, hence the clear() before use.
    static std::vector<std::u16string> other_calls;
    other_calls.clear();
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL other{};
    other.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* text) -> EFI_STATUS {
        other_calls.push_back(text);
        return EFI_SUCCESS;
    };
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* saved = fw.system_table()->ConOut;
    fw.system_table()->ConOut = &other;
    zimg::write_console_utf8("b");
    // The table must not keep pointing at the local protocol object once the test returns.
    fw.system_table()->ConOut = saved;
    EXPECT_EQ(console_calls(), (std::vector<std::u16string>{u"a"}));
    EXPECT_EQ(other_calls, (std::vector<std::u16string>{u"b"}));
}

// A level of -1 alone does not tell whether a marker was found: the c marker gives -1 with offset
// 2, plain text gives -1 with offset 0.
struct marker_case {
    std::string format;
    int32_t level;
    size_t text_offset;
};

TEST(log_level_marker, reads_the_four_kinds_of_head) {
    // The literals are split after the 0x01 byte because a hex escape takes every hex digit that
    // follows: "\x013x" would be read as one character, 0x13, and an x.
    const marker_case cases[] = {
        {"\x01" "0x", 0, 2}, {"\x01" "3x", 3, 2}, {"\x01" "7x", 7, 2},
        {"\x01" "cx", -1, 2}, {"\x01" "8x", -1, 0}, {"\x01" "9x", -1, 0},
        {"\x01", -1, 0},      {"\x01" "Cx", -1, 0}, {"3x", -1, 0},
        {"\x02" "3x", -1, 0}, {"", -1, 0},
    };
    for (const marker_case& c : cases) {
        const zimg::log_level_marker marker = zimg::read_log_level_marker(c.format.c_str());
        EXPECT_EQ(marker.level, c.level) << c.format;
        // This compares addresses, not characters: the returned text has to point into the
        // caller's own string.
        EXPECT_EQ(marker.text, c.format.c_str() + c.text_offset) << c.format;
    }
}

// The result counts the formatted bytes, without the marker, the prefix or the added CR:
// "Decompressing\n" returns 14 although 15 units follow the prefix.
struct log_case {
    const char* name;
    const char* format;
    int32_t threshold;
    int result;
    std::vector<std::u16string> calls;
};

// A message is shown when its level is below the threshold, with -1 standing for no level. Level 0
// therefore needs threshold 1, and unlevelled text disappears only at -1. The prefix goes out as
// its own call, and only for levels 0 to 7. A result of 0 does not prove silence: an empty
// levelled message returns 0 after its prefix was written.
const log_case log_cases[] = {
    {"information hidden by default", LOG_INFO "Decompressing\n", 5, 0, {}},
    {"information shown at debug", LOG_INFO "Decompressing\n", 10, 14, {u"EFI stub: ", u"Decompressing\r\n"}},
    {"error at the default threshold", LOG_ERR "ERROR: Failed to allocate memory\n", 5, 33,
     {u"EFI stub: ", u"ERROR: Failed to allocate memory\r\n"}},
    {"error hidden by quiet", LOG_ERR "ERROR: x\n", 3, 0, {}},
    {"warning at the default threshold", LOG_WARN "WARNING: x", 5, 10, {u"EFI stub: ", u"WARNING: x"}},
    {"warning hidden at threshold 4", LOG_WARN "WARNING: x", 4, 0, {}},
    {"level 0 hidden at threshold 0", "\x01" "0abc", 0, 0, {}},
    {"level 0 shown at threshold 1", "\x01" "0abc", 1, 3, {u"EFI stub: ", u"abc"}},
    {"level 7 hidden at threshold 7", "\x01" "7abc", 7, 0, {}},
    {"level 7 shown at threshold 8", "\x01" "7abc", 8, 3, {u"EFI stub: ", u"abc"}},
    {"c marker at 5", "\x01" "cabc", 5, 3, {u"abc"}},
    {"c marker at 3", "\x01" "cabc", 3, 3, {u"abc"}},
    {"c marker at 10", "\x01" "cabc", 10, 3, {u"abc"}},
    {"marker 8 is text", "\x01" "8abc", 5, 5, {u"\u0001" u"8abc"}},
    {"lone 0x01 is text", "\x01", 5, 1, {u"\u0001"}},
    {"unlevelled at quiet", "Available graphics modes\n", 3, 25, {u"Available graphics modes\r\n"}},
    {"unlevelled at threshold 0", "x", 0, 1, {u"x"}},
    {"unlevelled hidden at threshold -1", "x", -1, 0, {}},
    {"empty levelled message", LOG_ERR "", 5, 0, {u"EFI stub: "}},
};

void PrintTo(const log_case& c, std::ostream* os) { *os << c.name; }

class print_log_message_test : public console_test, public ::testing::WithParamInterface<log_case> {};

// The rows' formats take no argument; the format check cannot see that through a table.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
TEST_P(print_log_message_test, prints_by_level) {
    // The threshold is a global that the printer reads, so it has to be set before the call.
    zimg::console_log_level = GetParam().threshold;
    EXPECT_EQ(zimg::print_log_message(GetParam().format), GetParam().result);
    EXPECT_EQ(console_calls(), GetParam().calls);
}
#pragma clang diagnostic pop

INSTANTIATE_TEST_SUITE_P(cases, print_log_message_test, ::testing::ValuesIn(log_cases), case_name<log_case>);

TEST_F(console_test, message_arguments_are_formatted) {
    // 38 is 20 bytes up to and including "(0x", 16 hex digits, the closing bracket and the LF.
    EXPECT_EQ(zimg::print_log_message(LOG_ERR "ERROR: status %d (0x%lx)\n", -3, 0x800000000000000EUL), 38);
    EXPECT_EQ(console_calls(),
              (std::vector<std::u16string>{u"EFI stub: ", u"ERROR: status -3 (0x800000000000000e)\r\n"}));
}

TEST_F(console_test, a_filtered_message_reads_no_argument) {
    // A NULL %s would print "(null)"; a filtered message must not even look at it.
    EXPECT_EQ(zimg::print_log_message(LOG_INFO "%s", static_cast<const char*>(nullptr)), 0);
    EXPECT_TRUE(console_calls().empty());
}

// The longest message that is not cut: 126 + 126 + 3 units, the full length as result and no
// notice.
TEST_F(console_test, message_of_255_bytes_prints_whole) {
    const std::string text(255, 'x');
    EXPECT_EQ(zimg::print_log_message("%s", text.c_str()), 255);
    const std::u16string all(255, u'x');
    EXPECT_EQ(console_calls(),
              (std::vector<std::u16string>{all.substr(0, 126), all.substr(126, 126), all.substr(252)}));
}

TEST_F(console_test, longer_messages_are_cut_at_255_bytes) {
    // 256 is the first length to be cut. The marker bytes do not use up the limit, since all 255
    // kept bytes are x.
    for (size_t length : {256, 300, 1000}) {
        // Pieces pile up across calls, so each round needs an empty record.
        fw.clear_console();
        const std::string text(length, 'x');
        EXPECT_EQ(zimg::print_log_message(LOG_WARN "%s", text.c_str()), -1);
        const std::u16string kept(255, u'x');
        // The notice is a write of its own; it does not join the 3-unit tail of the message.
        EXPECT_EQ(console_calls(),
                  (std::vector<std::u16string>{u"EFI stub: ", kept.substr(0, 126), kept.substr(126, 126),
                                               kept.substr(252), u"[Message truncated]\r\n"}))
            << length;
    }
}

TEST_F(console_test, character_cut_at_the_255th_byte_goes_out_byte_by_byte) {
    // 256 bytes in all: the cut keeps C3 and drops A9. The first two pieces take 252 letters,
    // which leaves two letters and the orphaned C3 for the third.
    const std::string text = std::string(254, 'a') + "\xC3\xA9";
    EXPECT_EQ(zimg::print_log_message("%s", text.c_str()), -1);
    ASSERT_EQ(console_calls().size(), 4u);
    EXPECT_EQ(console_calls()[2], u"aa\u00C3");
    EXPECT_EQ(console_calls()[3], u"[Message truncated]\r\n");
}

// The frame buffers are cleared with SetMem while Boot Services are there and by the byte loop
// once the pointer is gone; the text comes out the same.
TEST_F(console_test, clears_its_buffers_on_either_path) {
    EXPECT_EQ(zimg::print_log_message(LOG_ERR "ERROR: x\n"), 9);
    EXPECT_EQ(fw.calls("SetMem"), 3u);  // the message buffer and the console buffer of two writes
    EFI_BOOT_SERVICES* saved = fw.system_table()->BootServices;
    fw.system_table()->BootServices = nullptr;
    EXPECT_EQ(zimg::print_log_message(LOG_ERR "ERROR: x\n"), 9);
    fw.system_table()->BootServices = saved;
    // Still 3: the second message was printed without a single SetMem call.
    EXPECT_EQ(fw.calls("SetMem"), 3u);
    EXPECT_EQ(console_calls(), (std::vector<std::u16string>{u"EFI stub: ", u"ERROR: x\r\n", u"EFI stub: ",
                                                            u"ERROR: x\r\n"}));
}

}  // namespace
