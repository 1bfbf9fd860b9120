// Configuration-table lookup and random bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "core/entry.h"
#include "core/services.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_rng.h"
#include "stub_test.h"
#include "zimg/protocols/rng.h"

namespace {

using fakefw::FakeFirmware;

// The first two values differ only in their final byte, 0xbb against 0xbc, so a comparison that
// stops short of the sixteenth byte would take one for the other.
constexpr EFI_GUID GUID_A = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}};
constexpr EFI_GUID GUID_A_LAST_BYTE = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbc}};
constexpr EFI_GUID GUID_B = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// The lookup reads only the count and the array, so a hand-made system table shows exactly what
// is read.
class TableLookupTest : public ::testing::Test {
protected:
    // The lookup takes its table from this global, so it must be set before the first call.
    void SetUp() override { zimg::system_table = &table; }
    void use(std::vector<EFI_CONFIGURATION_TABLE> entries, uint64_t count) {
        // The fixture keeps the entries because the table holds only a raw pointer to them; they
        // must outlive every lookup in the test.
        storage = std::move(entries);
        // With no entries the array pointer is null, so a lookup that touched the array before
        // checking the count would crash.
        table.ConfigurationTable = storage.empty() ? nullptr : storage.data();
        table.NumberOfTableEntries = count;
    }
    EFI_SYSTEM_TABLE table{};
    std::vector<EFI_CONFIGURATION_TABLE> storage;
    // Only the addresses matter: they are two distinct table pointers to tell the matches apart.
    int x = 0, y = 0;
};

TEST_F(TableLookupTest, EmptyArrayIsNotRead) {
    use({}, 0);
    EXPECT_EQ(zimg::find_configuration_table(GUID_A), nullptr);
}

TEST_F(TableLookupTest, FirstMatchWins) {
    // GUID_A is listed twice with different pointers; getting &y for it would mean that the search
    // ran on past index 1.
    use({{GUID_B, &y}, {GUID_A, &x}, {GUID_A, &y}}, 3);
    EXPECT_EQ(zimg::find_configuration_table(GUID_A), &x);
    EXPECT_EQ(zimg::find_configuration_table(GUID_B), &y);
}

TEST_F(TableLookupTest, AllSixteenBytesCount) {
    use({{GUID_A_LAST_BYTE, &x}}, 1);
    EXPECT_EQ(zimg::find_configuration_table(GUID_A), nullptr);
}

TEST_F(TableLookupTest, NullTableLooksMissing) {
    // The null entry matches first and ends the search, so &x behind it is not returned and the
    // caller sees the same result as for an absent table.
    use({{GUID_A, nullptr}, {GUID_A, &x}}, 2);
    EXPECT_EQ(zimg::find_configuration_table(GUID_A), nullptr);
}

TEST_F(TableLookupTest, CountIsTheLowThirtyTwoBitsAsASignedNumber) {
    use({{GUID_B, &y}, {GUID_A, &x}}, 2);
    table.NumberOfTableEntries = 0x100000001;  // low word 1: only the first entry
    EXPECT_EQ(zimg::find_configuration_table(GUID_A), nullptr);
    EXPECT_EQ(zimg::find_configuration_table(GUID_B), &y);
    // As a signed 32-bit number this is -2147483646. GUID_B sits at index 0, so an unsigned count
    // would still find it.
    table.NumberOfTableEntries = 0x80000002;  // negative: nothing is read
    EXPECT_EQ(zimg::find_configuration_table(GUID_B), nullptr);
}

TEST_F(TableLookupTest, WorksOnTheFirmwaresTables) {
    FakeFirmware fw;
    zimg::system_table = fw.system_table();
    fw.set_configuration_table(GUID_A, &x);
    EXPECT_EQ(zimg::find_configuration_table(GUID_A), &x);
    EXPECT_EQ(zimg::find_configuration_table(GUID_B), nullptr);
}

// ---- Random bytes ----

class RandomBytesTest : public StubTest {};

TEST_F(RandomBytesTest, NoProtocolIsNotFoundAndTheBufferIsUntouched) {
    uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(zimg::efi_get_random_bytes(sizeof(buffer), buffer), EFI_NOT_FOUND);
    // A firmware that finds the protocol but hands out no interface has no generator either.
    fw.install(nullptr, EFI_RNG_PROTOCOL::guid, nullptr);
    EXPECT_EQ(zimg::efi_get_random_bytes(sizeof(buffer), buffer), EFI_NOT_FOUND);
    // Both requests got as far as the lookup, so the second was turned down for its null
    // interface.
    EXPECT_EQ(fw.calls("LocateProtocol"), 2u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[7], 8);
    EXPECT_EQ(fw.calls("RNG.GetRNG"), 0u);
}

TEST_F(RandomBytesTest, FillsTheBufferWithTheDefaultAlgorithm) {
    fakefw::FakeRng rng(fw);
    rng.push({EFI_SUCCESS, {0xC0, 0xC1, 0xC2, 0xC3}});
    uint8_t buffer[4] = {};
    ASSERT_EQ(zimg::efi_get_random_bytes(sizeof(buffer), buffer), EFI_SUCCESS);
    EXPECT_EQ(buffer[0], 0xC0);
    EXPECT_EQ(buffer[3], 0xC3);
    ASSERT_EQ(rng.calls().size(), 1u);
    EXPECT_TRUE(rng.calls()[0].default_algorithm);
    EXPECT_EQ(rng.calls()[0].length, 4u);
    // The driver writes straight into the caller's buffer, with no copy in between.
    EXPECT_EQ(rng.calls()[0].buffer, buffer);
}

TEST_F(RandomBytesTest, GetRngStatusComesBackUnchanged) {
    fakefw::FakeRng rng(fw);
    // The queued answers are used in order, one for each request.
    rng.push({EFI_NOT_READY, {}});
    rng.push({EFI_DEVICE_ERROR, {0xAA}});
    uint8_t buffer[8] = {};
    EXPECT_EQ(zimg::efi_get_random_bytes(sizeof(buffer), buffer), EFI_NOT_READY);
    EXPECT_EQ(zimg::efi_get_random_bytes(sizeof(buffer), buffer), EFI_DEVICE_ERROR);
    // What the failing driver left stays in the buffer; the callers do not use it.
    EXPECT_EQ(buffer[0], 0xAA);
}

TEST_F(RandomBytesTest, ZeroBytesStillAskTheDriver) {
    fakefw::FakeRng rng(fw);
    uint8_t buffer[1] = {};
    // This driver refuses an empty request; its answer comes back as it is.
    EXPECT_EQ(zimg::efi_get_random_bytes(0, buffer), EFI_INVALID_PARAMETER);
    // The refused request is still recorded, which shows that a length of 0 is not answered before
    // reaching the driver.
    ASSERT_EQ(rng.calls().size(), 1u);
    EXPECT_EQ(rng.calls()[0].length, 0u);
    EXPECT_EQ(fw.calls("LocateProtocol"), 1u);
}

TEST_F(RandomBytesTest, EveryCallLooksTheProtocolUpAfresh) {
    uint8_t buffer[4];
    EXPECT_EQ(zimg::efi_get_random_bytes(sizeof(buffer), buffer), EFI_NOT_FOUND);
    // The protocol appears only after the first lookup failed; a remembered failure would break
    // the next call.
    fakefw::FakeRng rng(fw);
    EXPECT_EQ(zimg::efi_get_random_bytes(sizeof(buffer), buffer), EFI_SUCCESS);
    // The 1 counts from here, so it means the next lookup, the third in all.
    fw.fail("LocateProtocol", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(zimg::efi_get_random_bytes(sizeof(buffer), buffer), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.calls("LocateProtocol"), 3u);
    // Only the middle call reached the driver; the other two ended at the lookup.
    EXPECT_EQ(rng.calls().size(), 1u);
}

}  // namespace
