// The display record: its byte layout as the kernel reads it, creation and withdrawal of its
// configuration table, and how a mode's information is written into it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "case_name.h"
#include "core/entry.h"
#include "firmware/fake_firmware.h"
#include "graphics/display_record.h"
#include "stub_test.h"

namespace {

using zimg::DISPLAY_RECORD_TABLE_GUID;
using zimg::display_record;

// Gives the raw bytes, so that the tests check offsets without relying on field names. The record
// must not be larger than the 64 bytes of the array.
std::array<uint8_t, 64> bytes_of(const display_record& record) {
    std::array<uint8_t, 64> bytes{};
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// Low byte first: the bytes 00 04 read as 0x0400, which is 1024.
uint16_t u16_at(const std::array<uint8_t, 64>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// Built from single bytes because fields such as those at 0x36 and 0x3a are not aligned to four.
// Each byte is widened before its shift, so that the top one does not run into the sign bit of an
// int.
uint32_t u32_at(const std::array<uint8_t, 64>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Firmware stores the first three parts of a GUID low byte first and the last eight bytes as
// written. Comparing raw memory catches a part entered in the wrong order.
TEST(display_record_layout, GuidIsStoredInFirmwareByteOrder) {
    const uint8_t expected[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                  0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
    EXPECT_EQ(std::memcmp(&DISPLAY_RECORD_TABLE_GUID, expected, 16), 0);
}

class display_record_table_test : public StubTest {
protected:
    // Runs after each test of this fixture and of the failure fixture derived from it, so every
    // one of them has to give back what it made. The check comes before the base class ends its
    // own part.
    void TearDown() override {
        expect_no_leaks(false);
        StubTest::TearDown();
    }
};

// Covers a whole life: create, inspect, withdraw, and find the firmware as it was before.
TEST_F(display_record_table_test, CreationInstallsAZeroedReclaimBlock) {
    display_record* record = zimg::create_display_record();
    ASSERT_NE(record, nullptr);
    // The table entry holds the record's own address, not that of a copy, so later writes to the
    // record are visible to whoever looks the table up.
    EXPECT_EQ(fw.configuration_table(DISPLAY_RECORD_TABLE_GUID), record);
    const auto* block = fw.pool_block(record);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 64u);
    // Memory of this type is not reused as free memory when boot services end, so the kernel can
    // still read the record.
    EXPECT_EQ(block->type, EfiACPIReclaimMemory);
    // Pool comes filled with 0xAF: every byte must have been cleared.
    EXPECT_EQ(bytes_of(*record), (std::array<uint8_t, 64>{}));

    zimg::withdraw_display_record(record);
    EXPECT_FALSE(fw.has_configuration_table(DISPLAY_RECORD_TABLE_GUID));
    // The pointer is stale by now and serves just as a lookup key; it is not read through.
    EXPECT_EQ(fw.pool_block(record), nullptr);
    EXPECT_EQ(fw.configuration_table_count(), 0u);
}

struct creation_failure_case {
    const char* name;
    const char* service;
    // Tells how far creation got: a failed allocation must stop it before the table is touched.
    bool install_called;
};

// The base already is a gtest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second testing::Test.
class display_record_creation_failure_test : public display_record_table_test,
                                             public ::testing::WithParamInterface<creation_failure_case> {};

TEST_P(display_record_creation_failure_test, LeavesNothingBehindAndSaysNothing) {
    fw.fail(GetParam().service, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(zimg::create_display_record(), nullptr);
    EXPECT_FALSE(fw.has_configuration_table(DISPLAY_RECORD_TABLE_GUID));
    // When installation itself fails there is exactly one call: an entry that was never made is
    // not removed.
    EXPECT_EQ(fw.calls("InstallConfigurationTable"), GetParam().install_called ? 1u : 0u);
    // In the installation row the block had already been allocated, so creation must free it
    // before returning null.
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, display_record_creation_failure_test,
                         ::testing::Values(creation_failure_case{"AllocationFails", "AllocatePool", false},
                                           creation_failure_case{"InstallationFails", "InstallConfigurationTable",
                                                                 true}),
                         case_name<creation_failure_case>);

TEST_F(display_record_table_test, WithdrawalOfNullMakesNoFirmwareCall) {
    zimg::withdraw_display_record(nullptr);
    // The whole call log is checked, so null must return before any service is used.
    EXPECT_TRUE(fw.call_log().empty());
}

TEST_F(display_record_table_test, WithdrawalFreesTheRecordWhenItsEntryHasVanished) {
    display_record* record = zimg::create_display_record();
    ASSERT_NE(record, nullptr);
    // Takes the entry away behind the record's back, as if something else had removed it. The
    // record must still be freed, and just once.
    fw.set_configuration_table(DISPLAY_RECORD_TABLE_GUID, nullptr);
    zimg::withdraw_display_record(record);
    EXPECT_EQ(fw.calls("FreePool"), 1u);
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_TRUE(fw.bad_frees().empty());
}

TEST_F(display_record_table_test, WithdrawalIgnoresARefusedRemoval) {
    display_record* record = zimg::create_display_record();
    ASSERT_NE(record, nullptr);
    // Set after the creation, because creating the record uses the same service and would take the
    // failure instead.
    fw.fail("InstallConfigurationTable", 1, EFI_NOT_FOUND);
    zimg::withdraw_display_record(record);
    // The block is freed although the removal was refused; the status of the removal does not stop
    // the withdrawal.
    EXPECT_EQ(fw.calls("FreePool"), 1u);
    EXPECT_TRUE(fw.pool_blocks().empty());
    // The refused removal leaves a dangling entry in this model; drop it for the leak check.
    fw.set_configuration_table(DISPLAY_RECORD_TABLE_GUID, nullptr);
}

// ---- Filling ----

struct fill_expectation {
    // The table fills these by position, so their order must match the rows. The 16-bit types show
    // the range the record has for sizes and line length.
    uint16_t width, height, bits_per_pixel, bytes_per_line;
    // Flag bit 0 is expected in every row. Bit 1 joins it when the upper half of the base is not
    // 0, which makes 3.
    uint32_t framebuffer_size, base_low, base_high, feature_flags;
    uint8_t red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift, pad_bits, pad_shift;
};

struct fill_case {
    const char* name;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    EFI_PHYSICAL_ADDRESS base;
    fill_expectation expected;
};

// Starts from a zeroed structure, and the mask defaults to zeros, so a PixelBitMask row without a
// mask describes a mode with no colour bits at all.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info(UINT32 width, UINT32 height, EFI_GRAPHICS_PIXEL_FORMAT format,
                                               UINT32 pixels_per_line, EFI_PIXEL_BITMASK mask = {}) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = format;
    info.PixelInformation = mask;
    info.PixelsPerScanLine = pixels_per_line;
    return info;
}

// Line length is pixels per line times depth / 8, and size is that times the height: 1344 has no
// part here, but 800 * 26 / 8 = 2600 and 2600 * 600 = 1560000. Both follow the stored 16-bit
// values: 16384 * 4 = 65536 wraps to 0 and makes the size 0 too. A width of 70000 is kept as 4464,
// while its line length comes from the 100 pixels per line. Mask 0x0F0F counts as 12 bits, from
// its lowest to its highest set bit.
const fill_case fill_cases[] = {
    {"Rgb1024x768At2GiB",
     mode_info(1024, 768, PixelRedGreenBlueReserved8BitPerColor, 1024),
     0x80000000,
     {1024, 768, 32, 4096, 3145728, 0x80000000, 0, 1, 8, 0, 8, 8, 8, 16, 8, 24}},
    {"Bgr1920x1080At32GiB",
     mode_info(1920, 1080, PixelBlueGreenRedReserved8BitPerColor, 1920),
     1ull << 35,
     {1920, 1080, 32, 7680, 8294400, 0, 8, 3, 8, 16, 8, 8, 8, 0, 8, 24}},
    {"BitMask565",
     mode_info(1280, 1024, PixelBitMask, 1280, {0xF800, 0x07E0, 0x001F, 0}),
     0x80000000,
     {1280, 1024, 16, 2560, 2621440, 0x80000000, 0, 1, 5, 11, 6, 5, 5, 0, 0, 0}},
    {"BitMaskWithTwoReservedBits",
     mode_info(800, 600, PixelBitMask, 800, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xC0000000}),
     0x80000000,
     {800, 600, 26, 2600, 1560000, 0x80000000, 0, 1, 8, 16, 8, 8, 8, 0, 2, 30}},
    {"BitMaskSpanIncludesClearBits",
     mode_info(100, 10, PixelBitMask, 100, {0x0F0F, 0, 0, 0}),
     0x1000,
     {100, 10, 12, 150, 1500, 0x1000, 0, 1, 12, 0, 0, 0, 0, 0, 0, 0}},
    {"BitMaskAllZero",
     mode_info(640, 480, PixelBitMask, 640),
     0x1000,
     {640, 480, 0, 0, 0, 0x1000, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"LineLengthWrapsAt64KiB",
     mode_info(1024, 768, PixelBlueGreenRedReserved8BitPerColor, 16384),
     0x80000000,
     {1024, 768, 32, 0, 0, 0x80000000, 0, 1, 8, 16, 8, 8, 8, 0, 8, 24}},
    {"WidthKeepsItsLow16Bits",
     mode_info(70000, 10, PixelRedGreenBlueReserved8BitPerColor, 100),
     0x80000000,
     {4464, 10, 32, 400, 4000, 0x80000000, 0, 1, 8, 0, 8, 8, 8, 16, 8, 24}},
    {"UnknownFormatIsLaidOutAsBgr",
     mode_info(800, 600, 7, 800),
     0x123456789ABCull,
     {800, 600, 32, 3200, 1920000, 0x56789ABC, 0x1234, 3, 8, 16, 8, 8, 8, 0, 8, 24}},
};

class display_record_fill_test : public ::testing::TestWithParam<fill_case> {};

TEST_P(display_record_fill_test, WritesTheNamedFieldsOnly) {
    const fill_case& c = GetParam();
    // Zeroed first, so that a byte the fill does not write can be recognised as 0 below.
    display_record record{};
    zimg::fill_display_record(&record, &c.info, c.base);
    const auto b = bytes_of(record);
    const fill_expectation& e = c.expected;

    EXPECT_EQ(b[0x0f], 0x70);
    EXPECT_EQ(u16_at(b, 0x12), e.width);
    EXPECT_EQ(u16_at(b, 0x14), e.height);
    EXPECT_EQ(u16_at(b, 0x16), e.bits_per_pixel);
    // The base is split: its low half stands here and its high half at 0x3a. For 2^35 they are 0
    // and 8.
    EXPECT_EQ(u32_at(b, 0x18), e.base_low);
    EXPECT_EQ(u32_at(b, 0x1c), e.framebuffer_size);
    EXPECT_EQ(u16_at(b, 0x24), e.bytes_per_line);
    // Eight consecutive bytes, a bit count and a shift for each of red, green, blue and padding.
    // Comparing them as one vector shows a swapped channel at a glance.
    const std::vector<uint8_t> channels(b.begin() + 0x26, b.begin() + 0x2e);
    EXPECT_EQ(channels, (std::vector<uint8_t>{e.red_bits, e.red_shift, e.green_bits, e.green_shift, e.blue_bits,
                                              e.blue_shift, e.pad_bits, e.pad_shift}));
    EXPECT_EQ(u16_at(b, 0x32), 1);
    EXPECT_EQ(u32_at(b, 0x36), e.feature_flags);
    EXPECT_EQ(u32_at(b, 0x3a), e.base_high);

    // Every reserved byte stays 0.
    const std::pair<size_t, size_t> reserved[] = {{0x00, 0x0f}, {0x10, 0x12}, {0x20, 0x24},
                                                  {0x2e, 0x32}, {0x34, 0x36}, {0x3e, 0x40}};
    // The ranges exclude their end. Together with the fields checked above they cover all 64
    // bytes, so a store to a wrong offset cannot go unnoticed.
    for (auto [from, to] : reserved)
        for (size_t at = from; at < to; ++at) EXPECT_EQ(b[at], 0) << "reserved byte " << at;
}

INSTANTIATE_TEST_SUITE_P(Rows, display_record_fill_test, ::testing::ValuesIn(fill_cases), case_name<fill_case>);

// The first fill, with a base of 2^40, sets both flag bits; the second, with a base below 4 GiB,
// would set just bit 0. The result stays 3, so a record whose flags must be exact has to start
// zeroed.
TEST(display_record_fill, FlagsAreOredInAndNeverCleared) {
    display_record record{};
    const auto high = mode_info(640, 480, PixelBlueGreenRedReserved8BitPerColor, 640);
    zimg::fill_display_record(&record, &high, 1ull << 40);
    zimg::fill_display_record(&record, &high, 0x80000000);
    EXPECT_EQ(u32_at(bytes_of(record), 0x36), 3u);
}

}  // namespace
