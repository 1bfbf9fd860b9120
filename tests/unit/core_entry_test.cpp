// The entry's road on the fake firmware: placement seed and alignment by case, and every failure
// row with nothing left allocated afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "arch/host/kernel_branch_double.h"
#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_rng.h"
#include "firmware/fake_smbios.h"
#include "payload_frame.h"
#include "stub_test.h"

namespace {

constexpr uint64_t MEMORY = 0x40000000;
constexpr uint64_t MEMORY_END = 0x48000000;   // 128 MiB of backed memory
constexpr uint64_t IMAGE_SIZE = 0x40000;      // 256 KiB kernel image
// The workspace is placed at the bottom, so the slots run from 0x40020000 to 0x47FC0000.
constexpr uint64_t FIRST_SLOT = MEMORY + 0x20000;
constexpr uint64_t LAST_SLOT_64K = MEMORY_END - IMAGE_SIZE;
constexpr uint64_t LAST_SLOT_2M = 0x47E00000;

class EntryTest : public StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        fw.add_backed_memory(MEMORY, (MEMORY_END - MEMORY) / 4096);
        fw.place_next_allocation(MEMORY);  // the workspace
        use_payload(make_payload(image, IMAGE_SIZE));
    }

    void use_payload(std::vector<uint8_t> bytes) {
        payload = std::move(bytes);
        reset_entry_state(payload);
    }
    // The placement seed 0x40000000, little-endian; a failing driver writes it too, and the
    // entry must not use it then.
    void install_rng(EFI_STATUS answer) {
        rng = std::make_unique<fakefw::FakeRng>(fw);
        rng->push({answer, {0x00, 0x00, 0x00, 0x40}});
    }

    zimg::kernel_branch_double::outcome run(const std::u16string& options) {
        fw.set_load_options(options);
        return run_entry(fw);
    }
    // A boot expected to fail before the kernel: its status.
    EFI_STATUS boot(const std::u16string& options) {
        const auto outcome = run(options);
        EXPECT_FALSE(outcome.entered_kernel);
        return outcome.status;
    }

    // Where the kernel image's pages were taken (0 when no placement allocation was made).
    uint64_t image_base() const {
        for (const auto& c : fw.page_calls())
            if (c.allocate && c.alloc_type == AllocateAddress && c.memory_type == EfiLoaderCode) return c.result;
        return 0;
    }
    bool contains(const std::string& line) const { return fw.console_lines().find(line) != std::string::npos; }

    std::unique_ptr<fakefw::FakeRng> rng;
    const std::vector<uint8_t> image = make_image(IMAGE_SIZE);
    std::vector<uint8_t> payload;
};

// ---- Placement seed and alignment by case ----

struct seed_case {
    const char* name;
    const char16_t* options;
    bool rng_present;
    EFI_STATUS rng_answer;
    uint64_t expected_base;
    uint8_t kaslr_disabled_after;
    const char* expected_line;  // the one seed line shown, nullptr for none
    unsigned expected_rng_calls;
};

// Every line the seed step may print; only a row's expected line may show.
constexpr const char* SEED_LINES[] = {
    "EFI stub: KASLR disabled on kernel command line\n",
    "EFI stub: EFI_RNG_PROTOCOL unavailable\n",
    "EFI stub: ERROR: efi_get_random_bytes() failed",
};

void PrintTo(const seed_case& c, std::ostream* os) { *os << c.name; }

class SeedTest : public EntryTest, public ::testing::WithParamInterface<seed_case> {};

TEST_P(SeedTest, PlacesInflatesAndEntersTheImage) {
    const seed_case& c = GetParam();
    if (c.rng_present) install_rng(c.rng_answer);
    // Random requests made for the placement, i.e. before its allocation (the second one,
    // after the workspace's); later steps ask the RNG for their own seeds.
    unsigned rng_calls_before_placement = ~0u;
    fw.before("AllocatePages", 2, [&] { rng_calls_before_placement = fw.calls("RNG.GetRNG"); });

    const auto outcome = run(c.options);
    ASSERT_TRUE(outcome.entered_kernel) << fw.console_lines();
    EXPECT_EQ(zimg::kernel_branch_double::last_entry().entry, c.expected_base);
    EXPECT_EQ(image_base(), c.expected_base);
    EXPECT_EQ(zimg::kaslr_disabled, c.kaslr_disabled_after);
    EXPECT_EQ(rng_calls_before_placement, c.expected_rng_calls);
    const bool debug = std::u16string_view(c.options).find(u"efi=debug") != std::u16string_view::npos;
    EXPECT_EQ(contains("EFI stub: Decompressing Vorna Kernel...\n"), debug) << fw.console_lines();
    if (c.expected_line != nullptr) EXPECT_TRUE(contains(c.expected_line)) << fw.console_lines();
    for (const char* line : SEED_LINES) {
        const bool expected = c.expected_line != nullptr && std::string(c.expected_line).rfind(line, 0) == 0;
        EXPECT_EQ(contains(line), expected) << line << " in:\n" << fw.console_lines();
    }
    // The image was inflated into its pages, which stay with the kernel.
    EXPECT_TRUE(fw.pages_allocated(c.expected_base, IMAGE_SIZE / 4096));
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(c.expected_base), image.data(), image.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeedTest,
    ::testing::Values(
        // (2,043 slots x 0x40000000) >> 32 = 510.
        seed_case{"RandomBytes", u"efi=debug", true, EFI_SUCCESS, FIRST_SLOT + 510 * 0x10000, 0, nullptr, 1},
        seed_case{"NoKaslrTakesTheLast2MiBSlot", u"nokaslr efi=debug", true, EFI_SUCCESS, LAST_SLOT_2M, 1,
                  "EFI stub: KASLR disabled on kernel command line\n", 0},
        // An information line: hidden at the default threshold.
        seed_case{"NoKaslrQuietByDefault", u"nokaslr", true, EFI_SUCCESS, LAST_SLOT_2M, 1, nullptr, 0},
        seed_case{"NoRngProtocol", u"efi=debug", false, EFI_SUCCESS, LAST_SLOT_64K, 1,
                  "EFI stub: EFI_RNG_PROTOCOL unavailable\n", 0},
        // The bytes the failing driver wrote are not used.
        seed_case{"RngFails", u"efi=debug", true, EFI_DEVICE_ERROR, LAST_SLOT_64K, 1,
                  "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\n", 1},
        // An error line: shown at the default threshold, the status in lower-case hexadecimal.
        seed_case{"RngFailsShownByDefault", u"", true, EFI_SECURITY_VIOLATION, LAST_SLOT_64K, 1,
                  "EFI stub: ERROR: efi_get_random_bytes() failed (0x800000000000001a)\n", 1}),
    case_name<seed_case>);

TEST_F(EntryTest, DefaultThresholdHidesTheInformationLines) {
    ASSERT_TRUE(run(u"").entered_kernel);
    EXPECT_EQ(image_base(), LAST_SLOT_64K);
    EXPECT_FALSE(contains("Decompressing"));
    EXPECT_FALSE(contains("EFI_RNG_PROTOCOL unavailable"));
}

TEST_F(EntryTest, SystemTableIsKeptFirst) {
    zimg::system_table = nullptr;
    fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED);
    (void)boot(u"");
    EXPECT_EQ(zimg::system_table, fw.system_table());
}

// ---- Failure rows ----

TEST_F(EntryTest, LoadedImageNotFound) {
    fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED);
    EXPECT_EQ(boot(u""), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to locate parent's loaded image protocol\n");
    EXPECT_EQ(fw.calls("AllocatePool"), 0u);
    EXPECT_EQ(fw.calls("AllocatePages"), 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(EntryTest, CommandLineNotObtained) {
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(boot(u"quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.calls("AllocatePages"), 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(EntryTest, WorkspaceNotObtained) {
    fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(boot(u""), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_lines(), "");
    EXPECT_EQ(fw.calls("AllocatePages"), 1u);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(EntryTest, NoSlotFits) {
    use_payload(make_payload(image, 0x10000000));  // 256 MiB does not fit in 128 MiB
    EXPECT_EQ(boot(u""), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to allocate memory\n");
    EXPECT_EQ(image_base(), 0u);
    // The workspace goes back first, then the command line: the last two calls.
    const auto& log = fw.call_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "FreePages");
    EXPECT_EQ(log[log.size() - 1], "FreePool");
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(EntryTest, ChosenSlotRefused) {
    fw.fail("AllocatePages", 2, EFI_NOT_FOUND);
    EXPECT_EQ(boot(u""), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to allocate memory\n");
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(EntryTest, PlacementMapNotTaken) {
    // The first GetMemoryMap is the placement's sizing call.
    fw.fail("GetMemoryMap", 1, EFI_SUCCESS);
    EXPECT_EQ(boot(u""), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to allocate memory\n");
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(EntryTest, CorruptPayload) {
    std::vector<uint8_t> bad = make_payload(image, IMAGE_SIZE);
    bad[bad.size() - 6] ^= 0x01;  // inside the frame's checksum
    use_payload(std::move(bad));
    EXPECT_EQ(boot(u""), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: ZSTD-decompression failed with status 22\n");
    EXPECT_EQ(image_base(), LAST_SLOT_64K);
    EXPECT_EQ(fw.leak_report(), "");
}

// The common boot path comes back; whatever status it brings is what the firmware gets.
struct return_case {
    const char* name;
    // Makes the hand-off fail; the SMBIOS protocol is there for a processor record.
    void (*refuse)(fakefw::FakeFirmware& fw, fakefw::FakeSmbios& smbios);
    EFI_STATUS expected;
    const char* line;  // the hand-off's report of the refusal
};

void PrintTo(const return_case& c, std::ostream* os) { *os << c.name; }

class CommonBootPathReturnTest : public EntryTest, public ::testing::WithParamInterface<return_case> {};

TEST_P(CommonBootPathReturnTest, ReleasesImageAndCommandLine) {
    const return_case& c = GetParam();
    fakefw::FakeSmbios smbios(fw);
    c.refuse(fw, smbios);
    const EFI_STATUS status = boot(u"");
    EXPECT_EQ(status, c.expected);
    EXPECT_TRUE(contains(c.line)) << fw.console_lines();
    // The kernel image's pages were taken and given back whole.
    const uint64_t base = image_base();
    ASSERT_NE(base, 0u);
    bool released = false;
    for (const auto& c : fw.page_calls())
        if (!c.allocate && c.address == base && c.pages == IMAGE_SIZE / 4096) released = true;
    EXPECT_TRUE(released);
    // Tables the optional steps published stay installed; nothing else is left.
    EXPECT_EQ(fw.leak_report(false), "");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CommonBootPathReturnTest,
    ::testing::Values(
        // The firmware refuses to end its boot services, the retry included: the hand-off gives up.
        return_case{"ExitBootServicesRefused",
                    [](fakefw::FakeFirmware& fw, fakefw::FakeSmbios&) {
                        fw.fail_always("ExitBootServices", EFI_INVALID_PARAMETER);
                    },
                    EFI_LOAD_ERROR, "EFI stub: ERROR: Exit boot services failed.\n"},
        // A processor on the virtual-map list makes the hand-off ask for a runtime-map buffer
        // (its pool request follows the third GetMemoryMap, the hand-off's size probe); the
        // refusal's own status comes back.
        return_case{"RuntimeMapBufferRefused",
                    [](fakefw::FakeFirmware& fw, fakefw::FakeSmbios& smbios) {
                        smbios.add_processor("eMAG 8180");
                        fw.before("GetMemoryMap", 3, [&fw] { fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); });
                    },
                    EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"}),
    case_name<return_case>);

}  // namespace
