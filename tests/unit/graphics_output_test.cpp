// Graphics output: which GOP is chosen, how each kind of request picks a mode, the mode list
// with its key wait, the display record of the mode in force and the EDID copy.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "cmdline/options.h"
#include "cmdline/video_request.h"
#include "core/entry.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_graphics_output.h"
#include "graphics/graphics_output.h"
#include "stub_test.h"

namespace {

using fakefw::FakeGop;
using fakefw::GopMode;
using zimg::display_record;
using zimg::video_request_record;

// Checks how a graphics output is chosen, how a request selects a mode, what the mode list prints
// and how long it waits, and what ends up in the display record and the EDID buffer. Most tests
// build FakeGop objects on the fake firmware, put a request into zimg::video_request, call
// configure_graphics_output() and compare calls, console text and outputs. Tables of rows feed the
// parameterized tests, where a row is the setup together with its expected result. The key wait,
// the mode scan and the matching rule are also called directly. Outputs start filled with 0xEE, so
// a test can tell written bytes from untouched ones.
constexpr EFI_GRAPHICS_PIXEL_FORMAT RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT MASK = PixelBitMask;
constexpr EFI_GRAPHICS_PIXEL_FORMAT BLT = PixelBltOnly;
// Channels of 5, 6 and 5 bits that fill bits 0 to 15, so the depth is 16.
constexpr EFI_PIXEL_BITMASK MASK_565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr EFI_PIXEL_BITMASK MASK_888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};
// The reserved mask holds bits 30 and 31, so the masks reach from bit 0 to bit 31, a span of 32,
// although just 26 bits are set. Rows use it to tell span from bit count.
constexpr EFI_PIXEL_BITMASK MASK_888_TOP2 = {0xFF0000, 0x00FF00, 0x0000FF, 0xC0000000};

constexpr const char* LIST_HEAD = "  * = current mode\n  - = unusable mode\n";
constexpr const char* LIST_TAIL = "\nPress any key to continue (or wait 10 seconds)\n";
constexpr const char* KEY_ERROR = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n";
// The fake clock counts in units of 100 ns: 10 s are 10 times 10,000,000 units.
constexpr uint64_t TEN_SECONDS_100NS = 100'000'000;

video_request_record none() { return {}; }
// The second field is the mode number for this kind of request, but the width for a resolution
// request.
video_request_record by_number(uint32_t n) { return {zimg::VIDEO_REQUEST_MODE, n, 0, 0, 0}; }
// The defaults leave format and depth open: -1 accepts either colour order or a bit mask, and 0
// accepts any depth. A format of 0 asks for RGB and 1 for BGR.
video_request_record by_resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0) {
    return {zimg::VIDEO_REQUEST_RESOLUTION, w, h, format, depth};
}
video_request_record automatic() { return {zimg::VIDEO_REQUEST_AUTO, 0, 0, 0, 0}; }
video_request_record listing() { return {zimg::VIDEO_REQUEST_LIST, 0, 0, 0, 0}; }
// For kinds the code should not act on. The 2 is a valid mode number in the three-mode display, so
// mistaking the record for a mode request would show up as a SetMode call.
video_request_record of_kind(uint32_t kind) { return {kind, 2, 0, 0, 0}; }

// The display record is packed and EXPECT_EQ takes its operands by reference: a field is read
// through by_value(), never bound to a reference at a misaligned address.
template <typename T>
T by_value(T field) {
    return field;
}

// The display as QEMU's ramfb shows it: three BGR modes, 800x600 current.
const std::vector<GopMode> ramfb_modes = {{640, 480}, {800, 600}, {1024, 768}};

// Common ground for tests that run against the fake firmware. It supplies a record and an EDID
// buffer with a known fill, and checks after each test that nothing was leaked and no event stayed
// open.
class graphics_test : public StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        std::memset(&record, 0xEE, sizeof record);
        edid.fill(0xEE);
    }
    // These checks come before the base fixture's teardown because they still read the state of
    // `fw`. An open event here would mean that a key wait did not close its timer.
    void TearDown() override {
        expect_no_leaks(false);
        EXPECT_EQ(fw.open_events(), 0u);
        StubTest::TearDown();
    }
    // Compares bytes, since fields alone would miss a stray write. The array expects a 64-byte
    // record: a larger one would overrun it and a smaller one would leave bytes without a value.
    bool record_untouched() const {
        std::array<uint8_t, 64> bytes;
        std::memcpy(bytes.data(), &record, sizeof record);
        for (uint8_t b : bytes)
            if (b != 0xEE) return false;
        return true;
    }
    void expect_record_describes(const FakeGop& gop, UINT32 width, UINT32 height) {
        EXPECT_EQ(record.display_kind, 0x70);
        EXPECT_EQ(by_value(record.width), width);
        EXPECT_EQ(by_value(record.height), height);
        // Only the low 32 bits are compared, which is enough to tell outputs apart as long as a
        // test gives them different bases.
        EXPECT_EQ(by_value(record.framebuffer_base_low), static_cast<uint32_t>(gop.frame_buffer_base));
        // The lowest bit of the 0xEE fill is clear, so finding it set proves that the call wrote
        // it. The other bits are not compared.
        EXPECT_EQ(record.feature_flags & 1u, 1u);
    }

    display_record record;
    std::array<uint8_t, 128> edid;
};

// ---- Requests ----

struct request_case {
    const char* name;
    video_request_record request;
    // Mode numbers are positions in this list, for the request as well as for `current` and
    // `mode_after`.
    std::vector<GopMode> modes;
    UINT32 current;
    // Modes whose QueryMode call answers with a device error, as if the firmware could not
    // describe them.
    std::vector<UINT32> refused_queries;
    // Modes whose SetMode call fails. The attempt still counts, so a refused mode also appears in
    // `set_calls`.
    std::vector<UINT32> refused_sets;
    std::vector<UINT32> set_calls;  // SetMode calls expected, in order
    // The mode expected in force at the end; its size is also what the record must show.
    UINT32 mode_after;
    std::string console;
    int query_calls;  // QueryMode calls expected; -1 when it does not matter
};

// The query counts pin down how far each search goes. A number needs one query at most, a
// resolution scan stops at its match (1024x768 as mode 2 takes 3) and an automatic choice looks at
// every mode. In the first automatic row modes 1, 2 and 3 all cover 786,432 pixels; mode 2 drops
// out with depth 24 against 32, and mode 1 beats mode 3 by being earlier.
const request_case request_cases[] = {
    {"NoneKeepsTheMode", none(), ramfb_modes, 1, {}, {}, {}, 1, "", 0},
    {"UnknownKindActsAsNone", of_kind(9), ramfb_modes, 1, {}, {}, {}, 1, "", 0},
    {"NegativeKindActsAsNone", of_kind(0x80000001), ramfb_modes, 1, {}, {}, {}, 1, "", 0},

    {"ModeOfTheCurrentModeMakesNoCall", by_number(1), ramfb_modes, 1, {}, {}, {}, 1, "", 0},
    {"ModeTwo", by_number(2), ramfb_modes, 1, {}, {}, {2}, 2, "", 1},
    {"ModeZero", by_number(0), ramfb_modes, 1, {}, {}, {0}, 0, "", 1},
    {"ModeEqualToMaxModeIsInvalid", by_number(3), ramfb_modes, 1, {}, {}, {}, 1,
     "EFI stub: ERROR: Requested mode is invalid\n", 0},
    {"ModeAllOnesIsInvalid", by_number(0xFFFFFFFF), ramfb_modes, 1, {}, {}, {}, 1,
     "EFI stub: ERROR: Requested mode is invalid\n", 0},
    {"ModeThatCannotBeQueried", by_number(2), ramfb_modes, 1, {2}, {}, {}, 1,
     "EFI stub: ERROR: Couldn't get mode information\n", 1},
    {"ModeWithoutFrameBuffer", by_number(2), {{640, 480}, {800, 600}, {1024, 768, BLT}}, 1, {}, {}, {}, 1,
     "EFI stub: ERROR: Invalid PixelFormat\n", 1},
    {"ModeWithAnUnknownFormatAboveBlt", by_number(0), {{640, 480, 4}, {800, 600}}, 1, {}, {}, {}, 1,
     "EFI stub: ERROR: Invalid PixelFormat\n", 1},
    // PixelFormat is compared signed: a negative one counts as usable.
    {"ModeWithANegativeFormatIsUsable", by_number(0), {{640, 480, 0x80000000}, {800, 600}}, 1, {}, {}, {0}, 0, "", 1},
    {"ModeWithBitMask", by_number(0), {{1280, 1024, MASK, MASK_565}, {800, 600}}, 1, {}, {}, {0}, 0, "", 1},
    {"SetModeRefused", by_number(2), ramfb_modes, 1, {}, {2}, {2}, 1,
     "EFI stub: ERROR: Failed to set requested mode\n", 1},

    {"ResolutionFindsItsMode", by_resolution(1024, 768), ramfb_modes, 1, {}, {}, {2}, 2, "", 3},
    {"ResolutionOfTheCurrentModeWinsOverALowerOne", by_resolution(800, 600), {{800, 600}, {1024, 768}, {800, 600}},
     2, {}, {}, {}, 2, "", 0},
    {"ResolutionTakesTheLowestMatch", by_resolution(800, 600), {{1024, 768}, {800, 600}, {800, 600}}, 0, {}, {},
     {1}, 1, "", 2},
    {"ResolutionWithoutMatchKeepsTheModeSilently", by_resolution(1920, 1080), ramfb_modes, 1, {}, {}, {}, 1, "", 3},
    {"ResolutionRgbDoesNotMatchBgr", by_resolution(1024, 768, 0), ramfb_modes, 1, {}, {}, {}, 1, "", 3},
    {"ResolutionBgrMatchesBgr", by_resolution(1024, 768, 1), ramfb_modes, 1, {}, {}, {2}, 2, "", 3},
    {"ResolutionRgbFindsTheRgbMode", by_resolution(1024, 768, 0), {{800, 600}, {1024, 768, BGR}, {1024, 768, RGB}},
     0, {}, {}, {2}, 2, "", 3},
    {"ResolutionDepth32MatchesBgr", by_resolution(1024, 768, -1, 32), ramfb_modes, 1, {}, {}, {2}, 2, "", 3},
    {"ResolutionDepth32MatchesRgb", by_resolution(1024, 768, -1, 32), {{800, 600}, {1024, 768, RGB}}, 0, {}, {},
     {1}, 1, "", 2},
    {"ResolutionDepth24SkipsEightBitPerColour", by_resolution(1024, 768, -1, 24),
     {{800, 600}, {1024, 768, BGR}, {1024, 768, MASK, MASK_888}}, 0, {}, {}, {2}, 2, "", 3},
    {"ResolutionDepth24WithoutABitMaskMode", by_resolution(1024, 768, -1, 24), ramfb_modes, 1, {}, {}, {}, 1, "", 3},
    {"ResolutionDepthOfMasksIsTheirWholeSpan", by_resolution(800, 600, -1, 32),
     {{1024, 768}, {800, 600, MASK, MASK_888_TOP2}}, 0, {}, {}, {1}, 1, "", 2},
    {"ResolutionAllZeroMasksMatchNoDepth", by_resolution(800, 600, -1, 32), {{1024, 768}, {800, 600, MASK}}, 0, {},
     {}, {}, 0, "", 2},
    {"ResolutionAllZeroMasksMatchAnyDepth", by_resolution(800, 600), {{1024, 768}, {800, 600, MASK}}, 0, {}, {},
     {1}, 1, "", 2},
    {"ResolutionNeverMatchesBltOnly", by_resolution(1024, 768), {{800, 600}, {1024, 768, BLT}}, 0, {}, {}, {}, 0, "",
     2},
    {"ResolutionSkipsAModeThatCannotBeQueried", by_resolution(1024, 768), {{800, 600}, {1024, 768}, {1024, 768}}, 0,
     {1}, {}, {2}, 2, "", 3},

    {"AutoPicksLargestAreaThenDepthThenEarliest", automatic(),
     {{800, 600, BGR}, {1024, 768, BGR}, {1024, 768, MASK, MASK_888}, {768, 1024, RGB}}, 0, {}, {}, {1}, 1, "", 4},
    {"AutoKeepsTheLargestWhenCurrent", automatic(), ramfb_modes, 2, {}, {}, {}, 2, "", 3},
    {"AutoOnRamfb", automatic(), ramfb_modes, 1, {}, {}, {2}, 2, "", 3},
    {"AutoSkipsUnusableModes", automatic(), {{800, 600}, {1920, 1080, BLT}, {1024, 768}}, 0, {}, {}, {2}, 2, "", 3},
    {"AutoPrefersTheDeeperOfEqualAreas", automatic(), {{1024, 768, MASK, MASK_565}, {1024, 768, BGR}}, 0, {}, {},
     {1}, 1, "", 2},
    // The masks span 32 bits although their channels add up to 26: a tie with the BGR mode,
    // which the earlier mode wins.
    {"AutoTakesTheWholeSpanOfTheMasksAsDepth", automatic(), {{800, 600, MASK, MASK_888_TOP2}, {800, 600, BGR}}, 1, {},
     {}, {0}, 0, "", 2},
    {"AutoFallsBackToModeZeroWhenNothingCanBeQueried", automatic(), ramfb_modes, 2, {0, 1, 2}, {}, {0}, 0, "", 3},
    {"AutoSetModeRefused", automatic(), ramfb_modes, 1, {}, {2}, {2}, 1,
     "EFI stub: ERROR: Failed to set requested mode\n", 3},
};

class graphics_request_test : public graphics_test, public ::testing::WithParamInterface<request_case> {};

// One body serves all rows, so a new kind of request normally needs just another row.
TEST_P(graphics_request_test, ChoosesSetsAndDescribesTheModeInForce) {
    const request_case& c = GetParam();
    FakeGop gop(fw, c.modes, c.current);
    // Refusals are set up before the call. They make single modes fail while the rest of the
    // output keeps working.
    for (UINT32 m : c.refused_queries) gop.refuse_query(m, EFI_DEVICE_ERROR);
    for (UINT32 m : c.refused_sets) gop.refuse_set(m, EFI_DEVICE_ERROR);
    zimg::video_request = c.request;

    // Success is expected even in rows with an error message: a request that cannot be met is
    // reported on the console, and the mode still in force is described all the same.
    EXPECT_EQ(zimg::configure_graphics_output(&record, nullptr), EFI_SUCCESS);

    // The whole sequence is compared, so a needless SetMode to the current mode fails the row as
    // surely as a wrong number does.
    EXPECT_EQ(gop.set_mode_calls(), c.set_calls);
    EXPECT_EQ(gop.mode()->Mode, c.mode_after);
    EXPECT_EQ(fw.console_lines(), c.console);
    if (c.query_calls >= 0) EXPECT_EQ(fw.calls("GOP.QueryMode"), unsigned(c.query_calls));
    // Taken from the mode in force after the call, so a record filled in before the mode change
    // would show the old size.
    expect_record_describes(gop, c.modes[c.mode_after].width, c.modes[c.mode_after].height);
    // The request is read, never written.
    EXPECT_EQ(std::memcmp(&zimg::video_request, &c.request, sizeof c.request), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, graphics_request_test, ::testing::ValuesIn(request_cases), case_name<request_case>);

// Mode 7 does not exist among three modes, which by the request rows gives an error line. With the
// log level at 3 that line must be missing, while the status stays EFI_SUCCESS.
TEST_F(graphics_test, ErrorsAreHiddenUnderQuiet) {
    FakeGop gop(fw, ramfb_modes, 1);
    zimg::console_log_level = 3;
    zimg::video_request = by_number(7);
    EXPECT_EQ(zimg::configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), "");
}

// A null record only skips the description. Mode 2 must still be set and the 128 EDID bytes
// copied.
TEST_F(graphics_test, WithoutARecordTheRequestAndTheEdidCopyAreStillCarriedOut) {
    FakeGop gop(fw, ramfb_modes, 1);
    const std::vector<uint8_t> block(128, 0x5A);
    fakefw::install_edid_active(fw, gop.handle(), block);
    zimg::video_request = by_number(2);
    EXPECT_EQ(zimg::configure_graphics_output(nullptr, edid.data()), EFI_SUCCESS);
    EXPECT_EQ(gop.set_mode_calls(), (std::vector<UINT32>{2}));
    EXPECT_EQ(std::vector<uint8_t>(edid.begin(), edid.end()), block);
}

TEST_F(graphics_test, RecordOfTheSetModeCarriesItsLayoutAndHighBase) {
    // The last number is the pixels per scan line, deliberately wider than the 1280 visible ones.
    // At 2 bytes each, 1344 pixels make the 2688 bytes per line expected below, so a line length
    // computed from the width, 2560, would fail.
    FakeGop gop(fw, {{800, 600}, {1280, 1024, MASK, MASK_565, 1344}}, 0);
    // Lies above 4 GiB so that both halves of the address are needed: the low half is 0x80000000
    // and the high half is 4.
    gop.frame_buffer_base = 0x4'8000'0000;
    // Without the 0xEE fill, the flags can be compared as a whole further down and not just by
    // their lowest bit.
    record = display_record{};  // as created: all zero
    zimg::video_request = by_number(1);
    EXPECT_EQ(zimg::configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(by_value(record.width), 1280);
    EXPECT_EQ(by_value(record.bits_per_pixel), 16);
    EXPECT_EQ(by_value(record.bytes_per_line), 2688);
    EXPECT_EQ(by_value(record.framebuffer_size), 2688u * 1024u);
    // The red mask 0xF800 covers bits 11 to 15, hence 5 bits at shift 11.
    EXPECT_EQ(record.red_bits, 5);
    EXPECT_EQ(record.red_shift, 11);
    EXPECT_EQ(by_value(record.framebuffer_base_low), 0x80000000u);
    EXPECT_EQ(by_value(record.framebuffer_base_high), 4u);
    EXPECT_EQ(by_value(record.feature_flags), 3u);
}

// ---- The choice of the GOP ----

struct gop_setup {
    // Whether the mode in force has a frame buffer. The other modes of the output are always
    // usable.
    bool usable_current;
    // Whether the output's handle is marked as a console output device.
    bool console_out;
};

// One row is a set of outputs in the order they are created, together with the one that must be
// picked.
struct choice_case {
    const char* name;
    std::vector<gop_setup> gops;
    int chosen;  // index into gops, or -1 for EFI_NOT_FOUND
};

// The first usable output on the console wins, and without one the first usable output does. Being
// the console never rescues an output whose current mode has no frame buffer.
const choice_case choice_cases[] = {
    {"OnlyTheSecondIsTheConsole", {{true, false}, {true, true}}, 1},
    {"NeitherIsTheConsole", {{true, false}, {true, false}}, 0},
    {"TheConsoleComesLast", {{true, false}, {true, false}, {true, true}}, 2},
    {"ABltOnlyConsoleIsPassedOver", {{false, true}, {true, false}}, 1},
    {"AFirstBltOnlyIsPassedOver", {{false, false}, {true, false}}, 1},
    {"OnlyBltOnly", {{false, false}}, -1},
    {"OnlyBltOnlyEvenOnTheConsole", {{false, true}, {false, false}}, -1},
    {"NoGraphicsOutput", {}, -1},
};

class graphics_choice_test : public graphics_test, public ::testing::WithParamInterface<choice_case> {};

TEST_P(graphics_choice_test, PrefersTheConsoleAmongUsableOutputs) {
    const choice_case& c = GetParam();
    // Held by pointer so that each fake stays at its address while the vector grows.
    std::vector<std::unique_ptr<FakeGop>> gops;
    for (size_t i = 0; i < c.gops.size(); ++i) {
        // Usable modes besides the current one: only the current mode decides.
        std::vector<GopMode> modes = {{1024, 768, c.gops[i].usable_current ? BGR : BLT}, {800, 600}, {640, 480}};
        gops.push_back(std::make_unique<FakeGop>(fw, modes, 0));
        // Each output gets its own base, 0x10000000 for the first and 0x20000000 for the second,
        // so the record reveals which one was described.
        gops.back()->frame_buffer_base = 0x10000000 * (i + 1);
        // Puts mode 0 in force after the base has changed. This is not counted as a SetMode call:
        // the lists compared below hold nothing but the 2 from the request.
        gops.back()->select(0);
        if (c.gops[i].console_out) gops.back()->mark_console_out();
    }
    // Mode 2 is the usable 640x480 mode on every output, so the request can succeed wherever it is
    // applied and the SetMode lists show where that was.
    zimg::video_request = by_number(2);

    const EFI_STATUS status = zimg::configure_graphics_output(&record, edid.data());

    // Looks at all outputs, because the ones not chosen must be left alone.
    for (size_t i = 0; i < gops.size(); ++i)
        EXPECT_EQ(gops[i]->set_mode_calls(), int(i) == c.chosen ? std::vector<UINT32>{2} : std::vector<UINT32>{})
            << "GOP " << i;
    // With no usable output the call has to give up before it queries a mode, prints anything or
    // writes to the record or the EDID buffer.
    if (c.chosen < 0) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_TRUE(record_untouched());
        EXPECT_EQ(edid[0], 0xEE);
        EXPECT_EQ(fw.calls("GOP.QueryMode"), 0u);
        EXPECT_EQ(fw.console_text(), "");
    } else {
        EXPECT_EQ(status, EFI_SUCCESS);
        expect_record_describes(*gops[c.chosen], 640, 480);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, graphics_choice_test, ::testing::ValuesIn(choice_cases), case_name<choice_case>);

TEST_F(graphics_test, AGopThatCannotBeOpenedIsPassedOver) {
    FakeGop first(fw, ramfb_modes, 1);
    FakeGop second(fw, ramfb_modes, 1);
    second.frame_buffer_base = 0x20000000;
    second.select(1);
    // The first HandleProtocol call concerns the first output, as handles are found in creation
    // order. Its failure must move the choice on to the second.
    fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED);
    EXPECT_EQ(zimg::configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(by_value(record.framebuffer_base_low), 0x20000000u);
}

// A GOP that gives no interface, no Mode or no current mode information has nothing to
// describe and is passed over, even as the console's output device.
enum class broken_part { interface, mode, info };

// Runs once for each part that can be missing from an otherwise working output.
class graphics_broken_gop_test : public graphics_test, public ::testing::WithParamInterface<broken_part> {};

TEST_P(graphics_broken_gop_test, IsPassedOver) {
    FakeGop broken(fw, ramfb_modes, 1);
    // As a usable console output it would win, so only the missing part can explain that the other
    // output is chosen.
    broken.mark_console_out();
    switch (GetParam()) {
        // install() replaces the interface of a GUID already present. The handle is therefore
        // still found by the search, and opening it succeeds but yields a null pointer.
        case broken_part::interface: fw.install(broken.handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL::guid, nullptr); break;
        case broken_part::mode: broken.protocol()->Mode = nullptr; break;
        case broken_part::info: broken.mode()->Info = nullptr; break;
    }
    // Created after the broken one, so the search reaches it second.
    FakeGop good(fw, ramfb_modes, 1);
    good.frame_buffer_base = 0x20000000;
    good.select(1);
    zimg::video_request = by_number(2);
    EXPECT_EQ(zimg::configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(broken.set_mode_calls().empty());
    EXPECT_EQ(good.set_mode_calls(), (std::vector<UINT32>{2}));
    expect_record_describes(good, 1024, 768);
}

// The enum value is the index into the names, so the two have to keep the same order.
std::string broken_part_name(const ::testing::TestParamInfo<broken_part>& info) {
    constexpr const char* names[] = {"NoInterface", "NoMode", "NoModeInformation"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Rows, graphics_broken_gop_test,
                         ::testing::Values(broken_part::interface, broken_part::mode, broken_part::info),
                         broken_part_name);

TEST_F(graphics_test, AFailedHandleSearchIsPassedBackAndTouchesNothing) {
    FakeGop gop(fw, ramfb_modes, 1);
    // A list request would print and wait if the call went on, so the empty console shows that it
    // stopped at the failed search.
    zimg::video_request = listing();
    fw.fail("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(zimg::configure_graphics_output(&record, edid.data()), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(record_untouched());
    EXPECT_EQ(edid[0], 0xEE);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(graphics_test, AnAllBltOnlyDisplayIsNotUsedAndTheListIsNotShown) {
    // As virtio-gpu offers it: every mode without a frame buffer.
    FakeGop gop(fw, {{1024, 768, BLT}, {1280, 800, BLT}}, 0);
    gop.mark_console_out();
    zimg::video_request = listing();
    EXPECT_EQ(zimg::configure_graphics_output(&record, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_TRUE(gop.set_mode_calls().empty());
    // No event means that the key wait was not entered either.
    EXPECT_EQ(fw.calls("CreateEvent"), 0u);
}

// ---- The mode list ----

std::string list_text(const std::string& first_line, const std::vector<std::string>& mode_lines) {
    std::string text = first_line + LIST_HEAD;
    for (const std::string& line : mode_lines) text += line;
    return text + LIST_TAIL;
}

// The number is right-aligned in three columns. The star marks the current mode, and a minus in
// the column after it marks a mode that cannot be used.
const std::vector<std::string> ramfb_lines = {
    "Mode   0   : Resolution 640x480-bgr\n",
    "Mode   1 * : Resolution 800x600-bgr\n",
    "Mode   2   : Resolution 1024x768-bgr\n",
};
const std::string ramfb_list = list_text("Available graphics modes are 0-2\n", ramfb_lines);

// Covers each way a line can look. Mode 7 cannot be queried and gets no line, so the numbers jump
// from 6 to 8. Formats 7 and 0xFFFFFFFF both print as xxx, but only 7 counts as unusable because
// the format is compared signed. All-zero masks leave nothing after the hyphen, and of the equal
// modes 9 and 10 only the current one has the star.
TEST_F(graphics_test, ListPrintsEveryModeLineExactly) {
    FakeGop gop(fw,
                {{640, 480, BGR},
                 {1024, 768, RGB},
                 {1280, 1024, MASK, MASK_565},
                 {800, 600, MASK, MASK_888_TOP2},
                 {320, 200, MASK},
                 {1920, 1080, BLT},
                 {1600, 1200, 7},
                 {2560, 1440, BGR},
                 {3840, 2160, BGR},
                 {640, 480, RGB},
                 {640, 480, RGB},
                 {720, 400, 0xFFFFFFFF}},
                10);
    gop.refuse_query(7, EFI_DEVICE_ERROR);
    zimg::console_log_level = 3;  // the list shows whatever the threshold
    zimg::video_request = listing();
    // The key is there from the start, so the list does not have to wait for its timer.
    fw.push_key(u' ');

    EXPECT_EQ(zimg::configure_graphics_output(&record, nullptr), EFI_SUCCESS);

    EXPECT_EQ(fw.console_lines(), list_text("Available graphics modes are 0-11\n",
                                            {
                                                "Mode   0   : Resolution 640x480-bgr\n",
                                                "Mode   1   : Resolution 1024x768-rgb\n",
                                                "Mode   2   : Resolution 1280x1024-16\n",
                                                "Mode   3   : Resolution 800x600-32\n",
                                                "Mode   4   : Resolution 320x200-\n",
                                                "Mode   5  -: Resolution 1920x1080-blt\n",
                                                "Mode   6  -: Resolution 1600x1200-xxx\n",
                                                "Mode   8   : Resolution 3840x2160-bgr\n",
                                                "Mode   9   : Resolution 640x480-rgb\n",
                                                "Mode  10 * : Resolution 640x480-rgb\n",
                                                "Mode  11   : Resolution 720x400-xxx\n",
                                            }));
    EXPECT_TRUE(gop.set_mode_calls().empty());
    expect_record_describes(gop, 640, 480);
}

TEST_F(graphics_test, ListOfAThousandModesKeepsItsColumns) {
    // Numbers 0 to 1000, so the last has four digits. It may outgrow the three columns and move
    // the rest of its line, but must not be cut short.
    std::vector<GopMode> modes(1001, GopMode{640, 480});
    FakeGop gop(fw, modes, 0);
    zimg::video_request = listing();
    fw.push_key(u'x');
    EXPECT_EQ(zimg::configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    const std::string text = fw.console_lines();
    EXPECT_NE(text.find("Available graphics modes are 0-1000\n"), std::string::npos);
    EXPECT_NE(text.find("Mode  99   : Resolution 640x480-bgr\n"), std::string::npos);
    EXPECT_NE(text.find("Mode 1000   : Resolution 640x480-bgr\n"), std::string::npos);
}

// A row decides what ends the wait after the list; the clock and the stall time together show
// which way the code went.
struct list_wait_case {
    const char* name;
    bool key;                    // a key arrives after 3 seconds
    bool no_console_input;       // the system table has no ConIn
    const char* failing;         // a service that fails once, or nullptr
    uint64_t expected_clock;     // virtual time when the list is done, in 100 ns
    uint64_t expected_stall_us;  // 0, or the 10-second pause after an unreadable key
    bool key_error;
};

// A timeout and a stall both end at 100,000,000 units, and only the stalled time tells them apart.
// When the key arrives after 3 s but cannot be read, the full pause comes on top: 30,000,000 plus
// 100,000,000 units.
const list_wait_case list_wait_cases[] = {
    {"KeyPressGoesOnAtOnce", true, false, nullptr, 30'000'000, 0, false},
    {"NoKeyGoesOnAfterTenSeconds", false, false, nullptr, TEN_SECONDS_100NS, 0, false},
    {"NoConsoleInputStalls", false, true, nullptr, TEN_SECONDS_100NS, 10'000'000, true},
    {"CreateEventFails", false, false, "CreateEvent", TEN_SECONDS_100NS, 10'000'000, true},
    {"SetTimerFails", false, false, "SetTimer", TEN_SECONDS_100NS, 10'000'000, true},
    {"WaitForEventFails", false, false, "WaitForEvent", TEN_SECONDS_100NS, 10'000'000, true},
    {"ReadKeyStrokeFails", true, false, "ConIn.ReadKeyStroke", 30'000'000 + TEN_SECONDS_100NS, 10'000'000, true},
};

class graphics_list_wait_test : public graphics_test, public ::testing::WithParamInterface<list_wait_case> {};

TEST_P(graphics_list_wait_test, WaitsForAKeyOrTheTimer) {
    const list_wait_case& c = GetParam();
    FakeGop gop(fw, ramfb_modes, 1);
    zimg::video_request = listing();
    // The last argument is the delay in units of 100 ns, so the key comes after 3 s.
    if (c.key) fw.push_key(u'k', 0, 30'000'000);
    if (c.no_console_input) fw.system_table()->ConIn = nullptr;
    // Only the first call of the service fails.
    if (c.failing) fw.fail(c.failing, 1, EFI_DEVICE_ERROR);

    EXPECT_EQ(zimg::configure_graphics_output(&record, nullptr), EFI_SUCCESS);

    // The error line must follow the complete list, whose last line asks for the key.
    EXPECT_EQ(fw.console_lines(), ramfb_list + (c.key_error ? KEY_ERROR : ""));
    EXPECT_EQ(fw.now_100ns(), c.expected_clock);
    EXPECT_EQ(fw.stalled_us(), c.expected_stall_us);
    EXPECT_TRUE(gop.set_mode_calls().empty());
    expect_record_describes(gop, 800, 600);
}

INSTANTIATE_TEST_SUITE_P(Rows, graphics_list_wait_test, ::testing::ValuesIn(list_wait_cases),
                         case_name<list_wait_case>);

// The log level silences the message but not the pause, which still gives the user 10 seconds to
// read the list.
TEST_F(graphics_test, KeyWaitErrorIsHiddenUnderQuietButTheStallIsNot) {
    FakeGop gop(fw, ramfb_modes, 1);
    zimg::console_log_level = 3;
    zimg::video_request = listing();
    fw.system_table()->ConIn = nullptr;
    EXPECT_EQ(zimg::configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.console_lines(), ramfb_list);
    EXPECT_EQ(fw.stalled_us(), 10'000'000u);
}

// ---- The key wait on its own ----

struct key_wait_case {
    // One row of setup for the wait alone, where the caller sees the status that the list only
    // turns into a message.
    const char* name;
    bool key;
    bool no_console_input;
    const char* failing;
    EFI_STATUS expected;
    // Counts attempts, so a CreateEvent call that fails is included.
    unsigned create_calls;
};

// Without console input the answer is EFI_UNSUPPORTED although a key is queued, and no event is
// created: the input is checked before the timer is set up. In the last four rows the status of
// the failing service is passed on unchanged.
const key_wait_case key_wait_cases[] = {
    {"Key", true, false, nullptr, EFI_SUCCESS, 1},
    {"Timeout", false, false, nullptr, EFI_TIMEOUT, 1},
    {"NoConsoleInput", true, true, nullptr, EFI_UNSUPPORTED, 0},
    {"CreateEvent", true, false, "CreateEvent", EFI_OUT_OF_RESOURCES, 1},
    {"SetTimer", true, false, "SetTimer", EFI_OUT_OF_RESOURCES, 1},
    {"WaitForEvent", true, false, "WaitForEvent", EFI_OUT_OF_RESOURCES, 1},
    {"ReadKeyStroke", true, false, "ConIn.ReadKeyStroke", EFI_OUT_OF_RESOURCES, 1},
};

class key_wait_test : public graphics_test, public ::testing::WithParamInterface<key_wait_case> {};

TEST_P(key_wait_test, AnswersWithTheStatusOfWhatEndedTheWait) {
    const key_wait_case& c = GetParam();
    // The key arrives after 5 units of 100 ns, long before the 2-second limit. Its scan code is
    // not zero, so both fields can be checked.
    if (c.key) fw.push_key(u'q', 0x17, 5);
    if (c.no_console_input) fw.system_table()->ConIn = nullptr;
    if (c.failing) fw.fail(c.failing, 1, EFI_OUT_OF_RESOURCES);
    EFI_INPUT_KEY key = {0, 0};
    // The limit is given in microseconds: 2,000,000 of them are 2 s, which the clock shows as
    // 20,000,000 units when no key comes.
    EXPECT_EQ(zimg::await_key_or_timeout(2'000'000, &key), c.expected);
    EXPECT_EQ(fw.calls("CreateEvent"), c.create_calls);
    // A timer that was created is closed again, whatever happened after.
    EXPECT_EQ(fw.calls("CloseEvent"), fw.calls("CreateEvent") - (c.failing && std::string(c.failing) == "CreateEvent"));
    if (c.expected == EFI_SUCCESS) {
        EXPECT_EQ(key.UnicodeChar, u'q');
        EXPECT_EQ(key.ScanCode, 0x17);
    }
    if (c.expected == EFI_TIMEOUT) EXPECT_EQ(fw.now_100ns(), 20'000'000u);
}

INSTANTIATE_TEST_SUITE_P(Rows, key_wait_test, ::testing::ValuesIn(key_wait_cases), case_name<key_wait_case>);

// ---- The scan ----

// A hand-made GOP whose QueryMode fails for odd modes but leaves a block behind.
EFI_STATUS EFIAPI leaky_query(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32 number, UINTN* size,
                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    void* block = nullptr;
    if (fakefw::FakeFirmware::current->allocate_pool(EfiBootServicesData, sizeof **info, &block) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    // Zeroed first, then the width is set from the mode number, 100 for mode 0 and 500 for mode 4,
    // so a visitor can check that the block and the number belong together.
    std::memset(block, 0, sizeof **info);
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
    *size = sizeof **info;
    (*info)->HorizontalResolution = 100 * (number + 1);
    // Odd modes fail only after the block has been handed out, so the scan has to free it on the
    // failure path too.
    return (number & 1) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// Shared by all the scans of one test, hence cleared before each of them.
std::vector<uint32_t> visited;
// Returning true ends the scan at this mode. The comparison uses all 64 bits of `stop_at`, so a
// value beyond 32 bits matches no mode.
bool record_visit(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t number, uint64_t stop_at) {
    visited.push_back(number);
    EXPECT_EQ(info->HorizontalResolution, 100 * (number + 1));
    return number == stop_at;
}

TEST_F(graphics_test, ScanFreesEveryBlockAndSkipsFailedQueries) {
    // Built by hand because the scan needs just QueryMode and the number of modes.
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    mode.MaxMode = 6;
    EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};
    gop.QueryMode = leaky_query;
    gop.Mode = &mode;

    visited.clear();
    // No visit stops this scan, so it runs through all the modes and then answers with the low 32
    // bits of the context, 0x63.
    EXPECT_EQ(zimg::scan_graphics_modes(&gop, record_visit, 0x1234'0000'0063ull), 0x63u);
    EXPECT_EQ(visited, (std::vector<uint32_t>{0, 2, 4}));
    // Six blocks for modes 0 to 5, including the three whose query failed.
    EXPECT_EQ(fw.calls("FreePool"), 6u);

    visited.clear();
    // Stops at mode 2 and answers with its number; mode 4 is not visited any more.
    EXPECT_EQ(zimg::scan_graphics_modes(&gop, record_visit, 2), 2u);
    EXPECT_EQ(visited, (std::vector<uint32_t>{0, 2}));
    // Mode 3 failed to query: it is never a stopping point.
    visited.clear();
    // The 3 returned here is the low half of the context and not a mode that was found, as the
    // complete list of visits shows.
    EXPECT_EQ(zimg::scan_graphics_modes(&gop, record_visit, 3), 3u);
    EXPECT_EQ(visited, (std::vector<uint32_t>{0, 2, 4}));

    // Without modes there is nothing to visit, and the answer is again the low half of the
    // context.
    mode.MaxMode = 0;
    EXPECT_EQ(zimg::scan_graphics_modes(&gop, record_visit, 0xAB'0000'0007ull), 7u);
}

// ---- EDID ----

std::vector<uint8_t> pattern(size_t n, uint8_t first) {
    std::vector<uint8_t> bytes(n);
    // The values wrap after 255, so pattern(256, 1) ends in 0. Different first bytes show which
    // block a copy came from.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// An absent optional means that the protocol is not installed at all, which differs from one
// installed with an empty block.
struct edid_case {
    const char* name;
    std::optional<std::vector<uint8_t>> active;
    std::optional<std::vector<uint8_t>> discovered;
    std::vector<uint8_t> expected;
};

// The active protocol decides as soon as it is present: when its block is shorter than 128 bytes
// the result is zeros, even with a good discovered block. The discovered one counts only when
// there is no active one, and the same minimum applies to it.
const edid_case edid_cases[] = {
    {"ActiveIsCutTo128Bytes", pattern(256, 1), pattern(128, 0x80), pattern(128, 1)},
    {"ActiveOfExactly128Bytes", pattern(128, 9), std::nullopt, pattern(128, 9)},
    {"EmptyActiveGivesZerosEvenWithDiscovered", std::vector<uint8_t>{}, pattern(128, 0x80),
     std::vector<uint8_t>(128, 0)},
    {"ShortActiveGivesZeros", pattern(127, 1), pattern(128, 0x80), std::vector<uint8_t>(128, 0)},
    {"DiscoveredWithoutActive", std::nullopt, pattern(128, 0x80), pattern(128, 0x80)},
    {"ShortDiscoveredGivesZeros", std::nullopt, pattern(100, 0x80), std::vector<uint8_t>(128, 0)},
    {"NeitherGivesZeros", std::nullopt, std::nullopt, std::vector<uint8_t>(128, 0)},
};

class graphics_edid_test : public graphics_test, public ::testing::WithParamInterface<edid_case> {};

// The buffer starts as 0xEE, so the rows that expect zeros prove that zeros were written.
TEST_P(graphics_edid_test, CopiesTheFirstBlockOfTheChosenOutput) {
    const edid_case& c = GetParam();
    FakeGop other(fw, ramfb_modes, 1);
    // The other output carries a valid EDID of its own, starting with 0x40. It is created first
    // but is not the console, so its bytes must never show up.
    fakefw::install_edid_active(fw, other.handle(), pattern(128, 0x40));
    FakeGop gop(fw, ramfb_modes, 1);
    gop.mark_console_out();
    if (c.active) fakefw::install_edid_active(fw, gop.handle(), *c.active);
    if (c.discovered) fakefw::install_edid_discovered(fw, gop.handle(), *c.discovered);

    EXPECT_EQ(zimg::configure_graphics_output(&record, edid.data()), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(edid.begin(), edid.end()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, graphics_edid_test, ::testing::ValuesIn(edid_cases), case_name<edid_case>);

// ---- The matching rule on its own ----

struct match_case {
    // Each row pairs a request with a single mode and says whether they fit.
    const char* name;
    video_request_record request;
    GopMode mode;
    bool matches;
};

// Size, format and depth must all agree. The 8:8:8 masks span 24 bits and the 5:6:5 masks 16,
// while RGB and BGR modes count as 32. All-zero masks have no depth that a request could name, and
// a mode without a frame buffer is refused even when its size fits.
const match_case match_cases[] = {
    {"SizeAndAnyFormat", by_resolution(1024, 768), {1024, 768, BGR}, true},
    {"WidthDiffers", by_resolution(1024, 768), {1025, 768, BGR}, false},
    {"HeightDiffers", by_resolution(1024, 768), {1024, 769, BGR}, false},
    {"RgbAgainstBgr", by_resolution(1024, 768, 0), {1024, 768, BGR}, false},
    {"RgbAgainstRgb", by_resolution(1024, 768, 0), {1024, 768, RGB}, true},
    {"BgrAgainstBitMask", by_resolution(1024, 768, 1), {1024, 768, MASK, MASK_888}, false},
    {"Depth32AgainstBgr", by_resolution(1024, 768, -1, 32), {1024, 768, BGR}, true},
    {"Depth24AgainstBgr", by_resolution(1024, 768, -1, 24), {1024, 768, BGR}, false},
    {"Depth24AgainstMask888", by_resolution(1024, 768, -1, 24), {1024, 768, MASK, MASK_888}, true},
    {"Depth16AgainstMask565", by_resolution(1024, 768, -1, 16), {1024, 768, MASK, MASK_565}, true},
    {"AllZeroMasksWithDepth", by_resolution(1024, 768, -1, 8), {1024, 768, MASK}, false},
    {"BltOnlyNever", by_resolution(1024, 768), {1024, 768, BLT}, false},
    {"ZeroByZero", by_resolution(0, 0), {0, 0, RGB}, true},
};

// Needs no firmware, as the rule looks only at the request and the mode information passed to it.
class graphics_match_test : public ::testing::TestWithParam<match_case> {};

TEST_P(graphics_match_test, FollowsSizeFormatAndDepth) {
    const match_case& c = GetParam();
    // This fixture does not touch the global request, so the test puts it back itself. EXPECT_EQ
    // does not leave the function, so a failing row restores it too.
    const video_request_record saved = zimg::video_request;
    zimg::video_request = c.request;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = c.mode.width;
    info.VerticalResolution = c.mode.height;
    info.PixelFormat = c.mode.format;
    info.PixelInformation = c.mode.mask;
    info.PixelsPerScanLine = c.mode.width;
    // The mode number and the context are the same in every row; the expected answer depends only
    // on the request and the mode information.
    EXPECT_EQ(zimg::mode_matches_requested_resolution(&info, 5, 0xFFFF), c.matches);
    zimg::video_request = saved;
}

INSTANTIATE_TEST_SUITE_P(Rows, graphics_match_test, ::testing::ValuesIn(match_cases), case_name<match_case>);

}  // namespace
