// Memory copy and fill on both paths: through the firmware while Boot Services are there, byte
// loops once the system table no longer names them.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "core/entry.h"
#include "core/memory.h"

namespace {

struct firmware_call {
    char service;  // 'C' CopyMem, 'S' SetMem
    void* destination;
    const void* source;
    UINTN size;
    UINT8 value;
};
std::vector<firmware_call> firmware_calls;

// A zero count may come with null pointers, which libc's memmove and memset do not accept, so
// the recorders leave libc out of it.
void EFIAPI record_copy_mem(VOID* destination, const VOID* source, UINTN length) {
    firmware_calls.push_back({'C', destination, source, length, 0});
    if (length != 0) ::memmove(destination, source, length);
}

void EFIAPI record_set_mem(VOID* buffer, UINTN size, UINT8 value) {
    firmware_calls.push_back({'S', buffer, nullptr, size, value});
    if (size != 0) ::memset(buffer, value, size);
}

class memory_test : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        firmware_calls.clear();
        boot_services.CopyMem = record_copy_mem;
        boot_services.SetMem = record_set_mem;
        table.BootServices = with_firmware() ? &boot_services : nullptr;
        saved_table = zimg::system_table;
        zimg::system_table = &table;
    }
    void TearDown() override { zimg::system_table = saved_table; }
    bool with_firmware() const { return GetParam(); }

    EFI_BOOT_SERVICES boot_services{};
    EFI_SYSTEM_TABLE table{};
    EFI_SYSTEM_TABLE* saved_table = nullptr;
};

struct copy_case {
    const char* name;
    size_t destination;
    size_t source;
    size_t count;
};

const copy_case copy_cases[] = {
    {"disjoint", 12, 0, 8},
    {"destination two above source", 2, 0, 8},
    {"destination two below source", 0, 2, 8},
    {"destination one above source", 1, 0, 15},
    {"destination equal to source", 4, 4, 8},
    {"destination just past source", 8, 0, 8},
    {"count 0", 3, 0, 0},
};

TEST_P(memory_test, memmove_copies_overlapping_ranges_intact) {
    for (const copy_case& c : copy_cases) {
        firmware_calls.clear();
        unsigned char buffer[24];
        for (size_t i = 0; i < sizeof buffer; i++) buffer[i] = static_cast<unsigned char>(0xA0 + i);
        unsigned char expected[24];
        ::memcpy(expected, buffer, sizeof buffer);
        ::memmove(expected + c.destination, expected + c.source, c.count);

        EXPECT_EQ(zimg::memmove(buffer + c.destination, buffer + c.source, c.count), buffer + c.destination)
            << c.name;
        EXPECT_EQ(::memcmp(buffer, expected, sizeof buffer), 0) << c.name;
        if (with_firmware()) {
            // Every count, 0 included, goes to the firmware, which handles overlap itself.
            ASSERT_EQ(firmware_calls.size(), 1u) << c.name;
            EXPECT_EQ(firmware_calls[0].service, 'C');
            EXPECT_EQ(firmware_calls[0].destination, buffer + c.destination);
            EXPECT_EQ(firmware_calls[0].source, buffer + c.source);
            EXPECT_EQ(firmware_calls[0].size, c.count);
        } else {
            EXPECT_TRUE(firmware_calls.empty()) << c.name;
        }
    }
}

TEST_P(memory_test, memset_stores_the_low_byte_of_the_value) {
    for (size_t count : {0, 1, 7, 16}) {
        firmware_calls.clear();
        unsigned char buffer[20];
        ::memset(buffer, 0x11, sizeof buffer);
        EXPECT_EQ(zimg::memset(buffer + 2, 0x1FF, count), buffer + 2);
        for (size_t i = 0; i < sizeof buffer; i++) {
            const bool inside = i >= 2 && i < 2 + count;
            EXPECT_EQ(buffer[i], inside ? 0xFF : 0x11) << "count " << count << " byte " << i;
        }
        if (with_firmware()) {
            // SetMem takes buffer, size, value: the firmware's order, not the C library's.
            ASSERT_EQ(firmware_calls.size(), 1u);
            EXPECT_EQ(firmware_calls[0].service, 'S');
            EXPECT_EQ(firmware_calls[0].destination, buffer + 2);
            EXPECT_EQ(firmware_calls[0].size, count);
            EXPECT_EQ(firmware_calls[0].value, 0xFF);
        } else {
            EXPECT_TRUE(firmware_calls.empty());
        }
    }
}

// Without Boot Services a count of 0 touches nothing, not even the pointers' targets.
TEST_P(memory_test, count_zero_returns_the_destination) {
    EXPECT_EQ(zimg::memmove(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(zimg::memset(nullptr, 0, 0), nullptr);
    EXPECT_EQ(firmware_calls.size(), with_firmware() ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(paths, memory_test, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "firmware" : "byte_loops"; });

// The choice is made at every call: once the firmware has cleared its Boot Services pointer
// (a successful ExitBootServices) the very next copy uses the byte loop.
TEST(memory, decides_at_every_call) {
    EFI_BOOT_SERVICES boot_services{};
    boot_services.CopyMem = record_copy_mem;
    EFI_SYSTEM_TABLE table{};
    table.BootServices = &boot_services;
    EFI_SYSTEM_TABLE* saved = zimg::system_table;
    zimg::system_table = &table;
    firmware_calls.clear();
    char a[4] = "abc";
    char b[4] = {};
    (void)zimg::memmove(b, a, 4);
    table.BootServices = nullptr;
    (void)zimg::memmove(b, "xyz", 4);
    table.BootServices = &boot_services;
    (void)zimg::memmove(b, a, 2);
    zimg::system_table = saved;
    EXPECT_EQ(firmware_calls.size(), 2u);
    EXPECT_STREQ(b, "abz");
}

}  // namespace
