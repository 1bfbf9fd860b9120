// The initial RAM disk: the loader's Load File 2 instance first, "initrd=" files only when
// there is none, the measurement, the published table, and what every failure gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "firmware/fake_file_system.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_load_file2.h"
#include "firmware/fake_tcg2.h"
#include "inputs/files.h"
#include "inputs/initrd.h"
#include "stub_test.h"

namespace {

using zimg::initrd_table;
using zimg::VORNA_EFI_INITRD_MEDIA_GUID;

// All bits set, so as a soft or hard limit it rules out no address.
constexpr uint64_t no_limit = ~0ull;
// With 0x1000 pages of 4 KiB the backed range ends at 0x40FFFFFF, so a test can set a hard limit
// inside it and still have memory on both sides.
constexpr EFI_PHYSICAL_ADDRESS memory_start = 0x40000000;
constexpr uint64_t memory_pages = 0x1000;  // 16 MiB

const char* const from_loader_line = "EFI stub: Loaded initrd from VORNA_EFI_INITRD_MEDIA_GUID device path\n";
const char* const from_files_line = "EFI stub: Loaded initrd from command line option\n";
const char* const measured_line = "EFI stub: Measured initrd data into PCR 9\n";

// The status is widened to 64 bits, and an EFI error has its top bit set, so EFI_LOAD_ERROR prints
// as 0x8000000000000001. Even with 16 digits the line takes 60 bytes with its terminator, which
// fits the buffer.
std::string failed_line(EFI_STATUS status) {
    char text[80];
    snprintf(text, sizeof(text), "EFI stub: ERROR: Failed to load initrd: 0x%llx\n",
             static_cast<unsigned long long>(status));
    return text;
}

// The record of the RAM disk's measurement: tag 0x8F3B22EC and "Vorna initrd" in PCR 9, not
// the load options' tag.
const std::vector<uint8_t> initrd_event_record = {
    0x27, 0x00, 0x00, 0x00,                          // Size 39
    0x0E, 0x00, 0x00, 0x00, 0x01, 0x00,              // HeaderSize, HeaderVersion
    0x09, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,  // PCR 9, EV_EVENT_TAG
    0xEC, 0x22, 0x3B, 0x8F, 0x0D, 0x00, 0x00, 0x00,  // taggedEventID, taggedEventDataSize
    'V',  'o',  'r',  'n',  'a',  ' ',  'i',  'n',  'i',  't',  'r',  'd',  0x00};

// Byte i is first + 3 * i cut to 8 bits, so pattern(3, 1) is 1, 4, 7 and pattern(5, 50) is 50, 53,
// 56, 59, 62. Different starting values let a test tell which source the published bytes came
// from.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i * 3);
    return bytes;
}

// Each test arranges a loader instance, files on the boot volume or injected failures, calls
// obtain(), then compares the published table, the pages still held and the exact console text.
// The boot volume is what the "initrd=" names resolve against, because SetUp puts its handle into
// the loaded image.
class initrd_test : public StubTest {
protected:
    initrd_test() : StubTest(10) {}
    void SetUp() override {
        StubTest::SetUp();
        // This pointer is global and outlives the fixture, so it is cleared before and after each
        // test to keep one test's value out of the next.
        zimg::cached_device_path_from_text = nullptr;
        fw.add_backed_memory(memory_start, memory_pages);
        fw.loaded_image()->DeviceHandle = boot.handle();
    }
    // Published pages must be marked as kept before the leak check, or every successful test would
    // report them. The size is rounded up to 64 KiB blocks of 16 pages: 5000 bytes give 1 block
    // and 16 pages. A size of 0 gives 0 pages, so a test that publishes an empty RAM disk has to
    // keep its pages itself.
    void TearDown() override {
        zimg::cached_device_path_from_text = nullptr;
        // A published table and its RAM disk belong to the kernel.
        if (const initrd_table* table = installed())
            fw.keep_pages(table->initrd_address, (table->initrd_size + 0xFFFF) / 0x10000 * 16);
        expect_no_leaks(false);
        StubTest::TearDown();
    }

    // The out pointer starts as the marker 0x1, which differs from both null and a real table, so
    // a test can see whether a call wrote to it at all. Only the hard limit can be varied; the
    // soft one stays unlimited.
    EFI_STATUS obtain(EFI_LOADED_IMAGE_PROTOCOL* image, uint64_t hard = no_limit) {
        out = reinterpret_cast<initrd_table*>(0x1);
        return zimg::obtain_initrd(image, no_limit, hard, &out);
    }
    EFI_STATUS obtain() { return obtain(fw.loaded_image()); }
    // Null when nothing is published under the GUID. ram_disk() dereferences the result unchecked,
    // so call it only once a table is known to exist.
    const initrd_table* installed() const {
        return static_cast<const initrd_table*>(fw.configuration_table(VORNA_EFI_INITRD_MEDIA_GUID));
    }
    std::vector<uint8_t> ram_disk() const {
        const auto* bytes = reinterpret_cast<const uint8_t*>(installed()->initrd_address);
        return std::vector<uint8_t>(bytes, bytes + installed()->initrd_size);
    }
    // Sums whole runs of pages, so 0 after a failure means that nothing was left allocated, not
    // even part of a block.
    uint64_t pages_held() const {
        uint64_t pages = 0;
        for (const auto& run : fw.allocated_pages()) pages += run.pages;
        return pages;
    }

    fakefw::FakeVolume boot{fw};
    initrd_table* out = nullptr;
};

// Both sources are available here, so success with an empty call log shows that the switch is
// tested before any firmware call, and that the out pointer is left as it was.
TEST_F(initrd_test, NoInitrdSwitchesEverythingOff) {
    fakefw::FakeLoadFile2 loader(fw, pattern(100, 1));
    fw.set_load_options(u"initrd=a noinitrd");
    boot.add_file(u"a", pattern(10, 1));
    zimg::no_initrd = 1;
    EXPECT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_TRUE(fw.call_log().empty());
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(out, reinterpret_cast<initrd_table*>(0x1));
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(initrd_test, NeitherSourceIsSilent) {
    fw.set_load_options(u"quiet");
    EXPECT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(initrd_test, LoaderRamDiskIsTheOnlySource) {
    fakefw::FakeTcg2 tcg2(fw);
    fakefw::FakeLoadFile2 loader(fw, pattern(5000, 7));
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    const uint64_t hard = memory_start + 0x800000 - 1;

    ASSERT_EQ(obtain(fw.loaded_image(), hard), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(out, installed());
    EXPECT_EQ(installed()->initrd_size, 5000u);
    EXPECT_EQ(installed()->initrd_address % 0x10000, 0u);
    EXPECT_LE(installed()->initrd_address + 0x10000 - 1, hard);
    EXPECT_EQ(ram_disk(), pattern(5000, 7));
    ASSERT_NE(fw.pool_block(installed()), nullptr);
    EXPECT_EQ(fw.pool_block(installed())->size, 16u);
    EXPECT_EQ(fw.pool_block(installed())->type, EfiLoaderData);
    EXPECT_EQ(fw.allocated_pages()[0].type, EfiLoaderData);
    EXPECT_TRUE(boot.opened().empty());  // the load options are not searched

    // A size probe, then the load, both on the path LocateDevicePath left: the end node.
    ASSERT_EQ(loader.calls().size(), 2u);
    const std::vector<uint8_t> end_node = {0x7f, 0xff, 0x04, 0x00};
    for (const auto& call : loader.calls()) {
        EXPECT_EQ(call.file_path, end_node);
        EXPECT_EQ(call.boot_policy, 0);
    }
    EXPECT_EQ(loader.calls()[0].size_in, 0u);
    EXPECT_EQ(loader.calls()[0].buffer, nullptr);
    ASSERT_EQ(tcg2.events().size(), 1u);
    EXPECT_EQ(tcg2.events()[0].data, installed()->initrd_address);
    EXPECT_EQ(tcg2.events()[0].data_size, 5000u);
    EXPECT_EQ(tcg2.events()[0].record, initrd_event_record);
    EXPECT_EQ(fw.console_lines(), std::string(from_loader_line) + measured_line);
}

TEST_F(initrd_test, DevicePathHandedToLocateDevicePathIsTheVendorMediaNode) {
    // The exact 24 bytes a loader's handle must carry.
    std::vector<uint8_t> seen;
    // The replacement below must convert to a plain function pointer, so its lambda cannot
    // capture. Static locals can be used without a capture, and they are set again on each run.
    static std::vector<uint8_t>* seen_path;
    static EFI_STATUS(EFIAPI * firmware_locate)(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*);
    seen_path = &seen;
    firmware_locate = fw.boot_services()->LocateDevicePath;
    // The path is copied before the call is forwarded, because LocateDevicePath moves *path on to
    // the part it did not match.
    fw.boot_services()->LocateDevicePath = [](const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                              EFI_HANDLE* handle) -> EFI_STATUS {
        const auto* bytes = reinterpret_cast<const uint8_t*>(*path);
        seen_path->assign(bytes, bytes + fakefw::device_path::size(*path));
        EXPECT_EQ(std::memcmp(guid, &EFI_LOAD_FILE2_PROTOCOL::guid, 16), 0);
        return firmware_locate(guid, path, handle);
    };
    // With no loader installed and a null image neither source applies, so the call succeeds after
    // this one lookup.
    EXPECT_EQ(obtain(nullptr), EFI_SUCCESS);
    const std::vector<uint8_t> expected = {0x04, 0x03, 0x14, 0x00, 0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                                           0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 0x04, 0x00};
    EXPECT_EQ(seen, expected);
}

// The handle does offer Load File 2, but under a different vendor GUID. Having the protocol is not
// enough; the device path has to match.
TEST_F(initrd_test, LoaderForAnotherGuidIsNotTheRamDisk) {
    const EFI_GUID other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    fakefw::FakeLoadFile2 loader(fw, pattern(100, 1), other);
    EXPECT_EQ(obtain(nullptr), EFI_SUCCESS);
    EXPECT_TRUE(loader.calls().empty());
    EXPECT_EQ(installed(), nullptr);
}

struct probe_case {
    const char* name;
    EFI_STATUS probe;
    bool size_written;  // the probe writes the RAM disk's size before it answers
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// probe_case; otherwise failures print raw bytes.
void PrintTo(const probe_case& c, std::ostream* os) { *os << c.name; }

const probe_case probe_cases[] = {
    {"success", EFI_SUCCESS, false},
    // With the size in hand the pages could be taken and the load would succeed.
    {"success with the size", EFI_SUCCESS, true},
    {"device error", EFI_DEVICE_ERROR, false},
    {"not found", EFI_NOT_FOUND, false},
};

class initrd_probe_test : public initrd_test, public ::testing::WithParamInterface<probe_case> {};

TEST_P(initrd_probe_test, AnythingButBufferTooSmallIsALoadError) {
    fakefw::FakeLoadFile2 loader(fw, pattern(100, 1));
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    if (GetParam().size_written)
        fw.fail_and_write("LoadFile2.LoadFile", 1, GetParam().probe);
    else
        fw.fail("LoadFile2.LoadFile", 1, GetParam().probe);
    EXPECT_EQ(obtain(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_lines(), failed_line(EFI_LOAD_ERROR));
    EXPECT_TRUE(boot.opened().empty());  // never falls back to the files
    EXPECT_EQ(out, reinterpret_cast<initrd_table*>(0x1));
    EXPECT_EQ(installed(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(answers, initrd_probe_test, ::testing::ValuesIn(probe_cases),
                         case_name<probe_case>);

// EFI_NOT_FOUND from the page allocation is treated as if there were no loader instance. Only the
// first allocation is made to fail, so the one for the file succeeds. The single loader call is
// the probe; the load itself never happened.
TEST_F(initrd_test, NoPagesForTheLoaderRamDiskFallsBackToTheFiles) {
    fakefw::FakeLoadFile2 loader(fw, pattern(100, 1));
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    fw.fail("AllocatePages", 1, EFI_NOT_FOUND);
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(ram_disk(), pattern(10, 1));
    EXPECT_EQ(loader.calls().size(), 1u);
    EXPECT_EQ(fw.console_lines(), from_files_line);
}

// Same setup as the test before, but a status other than EFI_NOT_FOUND ends the search and is
// returned unchanged.
TEST_F(initrd_test, OtherPageFailureForTheLoaderRamDiskIsFinal) {
    fakefw::FakeLoadFile2 loader(fw, pattern(100, 1));
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(obtain(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(boot.opened().empty());
    EXPECT_EQ(fw.console_lines(), failed_line(EFI_OUT_OF_RESOURCES));
}

// The device path was found, yet the handle does not give out the protocol. That also counts as no
// loader, and no call reaches it.
TEST_F(initrd_test, MissingLoadFileOnTheHandleFallsBackToTheFiles) {
    fakefw::FakeLoadFile2 loader(fw, pattern(100, 1));
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    fw.fail("HandleProtocol", 1, EFI_NOT_FOUND);
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(ram_disk(), pattern(10, 1));
    EXPECT_TRUE(loader.calls().empty());
}

TEST_F(initrd_test, LoadFileFoundWithoutAnInterfaceFallsBackToTheFiles) {
    const EFI_HANDLE handle = fw.install(nullptr, EFI_LOAD_FILE2_PROTOCOL::guid, nullptr);
    fw.set_device_path(handle,
                       fakefw::device_path::path({fakefw::device_path::vendor_media(fakefw::kInitrdMediaGuid)}));
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(ram_disk(), pattern(10, 1));
    EXPECT_EQ(fw.console_lines(), from_files_line);
}

// Only EFI_NOT_FOUND from the lookup means "no loader"; any other error must not be hidden by
// loading the files instead.
TEST_F(initrd_test, LocateDevicePathErrorIsFinal) {
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    fw.fail("LocateDevicePath", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(obtain(), EFI_DEVICE_ERROR);
    EXPECT_TRUE(boot.opened().empty());
    EXPECT_EQ(fw.console_lines(), failed_line(EFI_DEVICE_ERROR));
}

struct failing_load_case {
    const char* name;
    std::optional<UINTN> size_after_failure;
};
void PrintTo(const failing_load_case& c, std::ostream* os) { *os << c.name; }

const failing_load_case failing_load_cases[] = {
    {"size left as probed", std::nullopt},
    {"size rewritten to 0", 0},
    {"size rewritten past the pages", 0x100000},
};

class initrd_failing_load_test : public initrd_test, public ::testing::WithParamInterface<failing_load_case> {};

TEST_P(initrd_failing_load_test, GivesThePagesBackWithTheSizeTheyWereTakenFor) {
    fakefw::FakeLoadFile2 loader(fw, pattern(100, 1));
    loader.load_status = EFI_DEVICE_ERROR;
    loader.size_after_failed_load = GetParam().size_after_failure;
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    EXPECT_EQ(obtain(), EFI_LOAD_ERROR);
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_TRUE(boot.opened().empty());
    EXPECT_EQ(fw.console_lines(), failed_line(EFI_LOAD_ERROR));
}

INSTANTIATE_TEST_SUITE_P(sizes, initrd_failing_load_test, ::testing::ValuesIn(failing_load_cases),
                         case_name<failing_load_case>);

TEST_F(initrd_test, LoadClaimingMoreThanTheProbeIsALoadError) {
    // The probe asked for 10 bytes; a load that then reports 100 would publish memory that is
    // not the RAM disk's.
    fakefw::FakeLoadFile2 loader(fw, pattern(100, 1));
    // Pages come in 64 KiB blocks, so 100 bytes would still fit the block taken for 10. The load
    // is refused by comparing sizes, not because it overruns the pages.
    loader.reported_size = 10;
    EXPECT_EQ(obtain(), EFI_LOAD_ERROR);
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(installed(), nullptr);
}

// The probe reports 100 bytes and the load then delivers none. A loader's empty answer is still
// published, unlike an empty file, which counts as no RAM disk.
TEST_F(initrd_test, EmptyLoadPublishesASizeOfZeroWithoutMeasuring) {
    fakefw::FakeTcg2 tcg2(fw);
    fakefw::FakeLoadFile2 loader(fw, {});
    loader.reported_size = 100;
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->initrd_size, 0u);
    EXPECT_TRUE(tcg2.events().empty());
    EXPECT_EQ(fw.console_lines(), from_loader_line);
    // The pages taken for the probed size stay with the table.
    EXPECT_EQ(pages_held(), 16u);
    // TearDown works out 0 pages from the published size of 0, so without this line the 16 pages
    // would be reported as a leak.
    fw.keep_pages(installed()->initrd_address, 16);
}

// The loaded size is 0 here, so the pages can only be returned by the size they were allocated
// for. Freeing by the loaded size would leave all 16 behind.
TEST_F(initrd_test, EmptyLoadThatCannotBePublishedGivesBackThePagesItTook) {
    fakefw::FakeLoadFile2 loader(fw, {});
    loader.reported_size = 100;
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(obtain(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pages_held(), 0u);
}

TEST_F(initrd_test, FilesAreLoadedBackToBackAndMeasuredAsOne) {
    fakefw::FakeTcg2 tcg2(fw);
    fw.set_load_options(u"initrd=a initrd=b");
    boot.add_file(u"a", pattern(3, 1));
    boot.add_file(u"b", pattern(5, 50));
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(installed()->initrd_size, 8u);
    EXPECT_EQ(installed()->initrd_address % 0x10000, 0u);
    std::vector<uint8_t> expected = pattern(3, 1);
    const std::vector<uint8_t> b = pattern(5, 50);
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(ram_disk(), expected);
    ASSERT_EQ(tcg2.events().size(), 1u);
    EXPECT_EQ(tcg2.events()[0].data, installed()->initrd_address);
    EXPECT_EQ(tcg2.events()[0].data_size, 8u);
    EXPECT_EQ(tcg2.events()[0].record, initrd_event_record);
    EXPECT_EQ(fw.console_lines(), std::string(from_files_line) + measured_line);
}

// A total of 0 bytes from the files ends like having no source: success, no table, no event and no
// message.
TEST_F(initrd_test, OnlyAnEmptyFileMeansNoRamDisk) {
    fakefw::FakeTcg2 tcg2(fw);
    fw.set_load_options(u"initrd=empty");
    boot.add_file(u"empty", {});
    EXPECT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(tcg2.events().empty());
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(initrd_test, NoMeasurementProtocolStillPublishes) {
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_NE(installed(), nullptr);
    EXPECT_EQ(fw.console_lines(), from_files_line);
}

// Measurement is best effort. Its error changes neither the result nor the table, and only the
// missing success line is checked.
TEST_F(initrd_test, FailedMeasurementStillPublishes) {
    fakefw::FakeTcg2 tcg2(fw);
    tcg2.extend_status = EFI_DEVICE_ERROR;
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_NE(installed(), nullptr);
    EXPECT_EQ(fw.console_lines().find(measured_line), std::string::npos);
}

// The load options hang off the loaded image, so without one the files step is skipped altogether.
// No loader is installed either, which leaves nothing to publish.
TEST_F(initrd_test, NullLoadedImageNeverTouchesTheLoadOptions) {
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    EXPECT_EQ(zimg::obtain_initrd(nullptr, no_limit, no_limit, nullptr), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(boot.opened().empty());
    EXPECT_EQ(fw.calls("LocateProtocol"), 0u);
}

TEST_F(initrd_test, NullTableOutIsAllowed) {
    fakefw::FakeLoadFile2 loader(fw, pattern(10, 1));
    EXPECT_EQ(zimg::obtain_initrd(fw.loaded_image(), no_limit, no_limit, nullptr), EFI_SUCCESS);
    EXPECT_NE(installed(), nullptr);
}

// The order is load, measure, allocate the table, install. A failure in the last step returns both
// allocations, but the event already logged stays, and so do the two success lines ahead of the
// error.
TEST_F(initrd_test, FailedInstallationGivesBackTableAndPages) {
    fakefw::FakeTcg2 tcg2(fw);
    fakefw::FakeLoadFile2 loader(fw, pattern(100, 1));
    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(obtain(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(tcg2.events().size(), 1u);  // measured before the failure
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_EQ(out, reinterpret_cast<initrd_table*>(0x1));
    EXPECT_EQ(fw.console_lines(), std::string(from_loader_line) + measured_line + failed_line(EFI_OUT_OF_RESOURCES));
}

// No measurement protocol is installed here, so the error follows directly on the line for the
// files.
TEST_F(initrd_test, FailedTableAllocationGivesBackThePages) {
    fw.set_load_options(u"initrd=a");
    boot.add_file(u"a", pattern(10, 1));
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(obtain(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(fw.console_lines(), std::string(from_files_line) + failed_line(EFI_OUT_OF_RESOURCES));
}

// Two lines are expected: the files step names the file, then the caller adds the status. A
// missing file is an error, whereas a volume without a file system, as in the next test, is not.
TEST_F(initrd_test, FileFailureIsReportedOnTopOfItsOwnMessage) {
    fw.set_load_options(u"initrd=missing");
    EXPECT_EQ(obtain(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_lines(),
              "EFI stub: ERROR: Failed to open file: missing\n" + failed_line(EFI_NOT_FOUND));
    EXPECT_EQ(installed(), nullptr);
}

TEST_F(initrd_test, UnsupportedFilesMeanNoRamDisk) {
    // The stub's own volume has no file system: the files step's own message, then nothing.
    fw.set_load_options(u"initrd=a");
    // Replaces the boot volume's handle from SetUp with one that carries no file system.
    fw.loaded_image()->DeviceHandle = fw.new_handle();
    EXPECT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to handle fs_proto\n");
}

}  // namespace
