// The common boot path: the runtime-properties check, the memory-reservation entry and what a
// failed hand-off leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arch/host/kernel_branch_double.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_graphics_output.h"
#include "firmware/fake_load_file2.h"
#include "firmware/fake_rng.h"
#include "firmware/fake_tcg2.h"
#include "firmware/fake_smbios.h"
#include "firmware/guid_text.h"
#include "graphics/display_record.h"
#include "handoff/common_boot_path.h"
#include "inputs/initrd.h"
#include "stub_test.h"

namespace {

using zimg::kernel_branch_double::outcome;

// Lies 8 MiB into the backed memory that SetUp creates at 0x40000000. Tests that call run()
// without an argument use this base.
constexpr uint64_t kKernelBase = 0x40800000;
const EFI_GUID kMemreserveGuid = fakefw::guid_from_text("888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2");
const EFI_GUID kRtPropertiesGuid = fakefw::guid_from_text("EB66918A-7EEF-402A-842E-931D21C38AE9");

// A processor whose version string puts the machine on the virtual-map list.
void listed_processor(fakefw::FakeSmbios& smbios) { smbios.add_processor("eMAG 8180"); }

// EFI_RT_PROPERTIES_TABLE: Version 1, Length 8, RuntimeServicesSupported.
std::vector<uint8_t> rt_properties(uint32_t supported) {
    // The fields are stored little-endian: two 16-bit values, then the 32-bit mask with its low
    // byte first. For example, 0x3F7F becomes the bytes 7F 3F 00 00.
    return {1, 0, 8, 0, static_cast<uint8_t>(supported), static_cast<uint8_t>(supported >> 8),
            static_cast<uint8_t>(supported >> 16), static_cast<uint8_t>(supported >> 24)};
}

// Fixture for one or more runs of the common boot path against the fake firmware. A run ends
// either at the recorded kernel entry or with a returned status, and TearDown needs to know which,
// because a boot that reached the kernel rightly leaves more memory behind.
class CommonBootPath : public StubTest {
protected:
    // The counts are in 4 KiB pages: 16 MiB of ordinary memory from 0x40000000, and a 64 KiB
    // runtime-services region ending at 0x44000000. The second carries EFI_MEMORY_RUNTIME, so the
    // memory map holds something for SetVirtualAddressMap to map.
    void SetUp() override {
        StubTest::SetUp();
        zimg::kernel_branch_double::reset();
        fw.add_backed_memory(0x40000000, 0x1000);
        fw.add_memory(0x43FF0000, 16, EfiRuntimeServicesCode, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    }
    // The initial RAM disk's size is rounded up to whole 64 KiB units of 16 pages each. The usual
    // 0x3000 bytes give (0x3000 + 0xFFFF) / 0x10000 = 1 unit, so 16 pages are excused. Everything
    // excused must be marked before the leak check runs.
    void TearDown() override {
        // What stays after the path: published tables, the initial RAM disk's pages, and after
        // the kernel was entered the working tree and the runtime-map buffer.
        if (const auto* initrd = static_cast<const zimg::initrd_table*>(fw.configuration_table(zimg::VORNA_EFI_INITRD_MEDIA_GUID)))
            fw.keep_pages(initrd->initrd_address, (initrd->initrd_size + 0xFFFF) / 0x10000 * 16);
        // x0 of the recorded entry is the device tree's address, so it is read only when the
        // kernel was entered. After a failed hand-off neither the tree nor the loader-data pools
        // are excused here, and a leftover that is not a published table counts as a leak.
        if (entered) {
            fw.keep_pages(zimg::kernel_branch_double::last_entry().x0, 0x200);
            for (const auto& block : fw.pool_blocks())
                if (block.type == EfiLoaderData) fw.keep_pool(block.address);
        }
        expect_no_leaks(false);
        StubTest::TearDown();
    }
    // Runs the path once and records whether it reached the kernel. A test that calls this several
    // times leaves TearDown with the result of the last run only.
    outcome run(uint64_t kernel_image_base = kKernelBase) {
        // The command line is a member because the path takes a writable pointer into it.
        // Assigning it anew gives each run the same text even if an earlier run changed the
        // buffer.
        line = "root=/dev/vda";
        const outcome o = zimg::kernel_branch_double::run_until_kernel_entry([this, kernel_image_base] {
            return zimg::run_common_boot_path(fw.image_handle(), fw.loaded_image(), kernel_image_base, line.data());
        });
        entered = o.entered_kernel;
        return o;
    }

    std::string line;
    bool entered = false;
};

// Checks the pool block behind the published pointer as well as the table entry, since the block's
// size and memory type are part of what the kernel is given.
TEST_F(CommonBootPath, ABootLeavesAnEmptyMemoryReservationEntry) {
    ASSERT_TRUE(run().entered_kernel) << fw.console_lines();
    const void* entry = fw.configuration_table(kMemreserveGuid);
    ASSERT_NE(entry, nullptr);
    const fakefw::FakeFirmware::PoolBlock* block = fw.pool_block(entry);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 16u);
    EXPECT_EQ(block->type, EfiLoaderData);
    const uint8_t zero[16] = {};
    EXPECT_EQ(0, std::memcmp(entry, zero, 16)) << "pool comes uncleared; all three fields are stored";
    EXPECT_EQ(fw.console_lines(), "");
}

// Each case injects two failures: one in making the entry, and one later in the hand-off. The
// later message proves that the path went on after the first failure.
TEST_F(CommonBootPath, AMissingEntryDoesNotStopTheBoot) {
    struct Case {
        const char* service;
        unsigned nth;
        std::string line;
    } const cases[] = {
        // Without a graphics output the display record takes the first allocation and the
        // first two installations (publishing and withdrawing); no event log, initial RAM disk
        // or random-seed source exists here.
        {"AllocatePool", 2, "EFI stub: ERROR: Failed to allocate memreserve entry!\n"},
        {"InstallConfigurationTable", 3, "EFI stub: ERROR: Failed to install memreserve config table!\n"},
    };
    // A failure's number counts from the fail call, not from the start of the test. That is why
    // the second case can name the third installation although the first case already made two.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        zimg::kernel_branch_double::reset();
        // A run on a machine without a listed processor sets this global to 1, so it is put back
        // before each case.
        zimg::no_virtual_map = 0;
        fw.clear_console();
        fw.fail(c.service, c.nth, EFI_OUT_OF_RESOURCES);
        const size_t blocks_before = fw.pool_blocks().size();
        // The hand-off is made to fail so that the firmware is still there afterwards.
        fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
        const outcome o = run();
        EXPECT_FALSE(o.entered_kernel);
        // The hand-off reports a failed page allocation as EFI_LOAD_ERROR, so this differs from
        // the injected EFI_OUT_OF_RESOURCES.
        EXPECT_EQ(o.status, EFI_LOAD_ERROR);
        const std::string lines = fw.console_lines();
        // rfind with position 0 matches only at the start of the text, so the entry's error has to
        // be the first thing printed.
        EXPECT_EQ(lines.rfind(c.line, 0), 0u) << lines;
        EXPECT_NE(lines.find("Unable to allocate memory for new device tree"), std::string::npos) << "hand-off reached";
        EXPECT_FALSE(fw.has_configuration_table(kMemreserveGuid));
        EXPECT_EQ(fw.pool_blocks().size(), blocks_before) << "the entry was given back";
    }
    EXPECT_EQ(fw.leak_report(), "");
}

// The two failures surface differently: the working tree's becomes EFI_LOAD_ERROR, while the
// runtime-map buffer's status comes back unchanged.
TEST_F(CommonBootPath, AFailedHandOffReturnsItsStatusAndKeepsThePublishedEntry) {
    struct Case {
        const char* service;
        unsigned nth;
        EFI_STATUS expected;
    } const cases[] = {
        {"AllocatePages", 1, EFI_LOAD_ERROR},       // the working tree
        {"AllocatePool", 3, EFI_OUT_OF_RESOURCES},  // the runtime-map buffer, after the display
                                                    // record's and the entry's
    };
    // The listed processor is needed for the second case. Without a virtual map no runtime-map
    // buffer is allocated, the third AllocatePool never happens and the injected failure would not
    // fire.
    fakefw::FakeSmbios smbios(fw);
    listed_processor(smbios);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        zimg::kernel_branch_double::reset();
        zimg::no_virtual_map = 0;
        fw.fail(c.service, c.nth, EFI_OUT_OF_RESOURCES);
        const outcome o = run();
        EXPECT_FALSE(o.entered_kernel);
        EXPECT_EQ(o.status, c.expected);
        EXPECT_TRUE(fw.has_configuration_table(kMemreserveGuid));
        EXPECT_EQ(fw.leak_report(false), "") << "only published tables remain";
        // That entry is left for whatever boots next; it is dropped here for the next case.
        fw.keep_pool(fw.configuration_table(kMemreserveGuid));
        // This comes after keep_pool, which finds the block through the table. Clearing the table
        // first would lose the pointer. With the entry gone, the next case's check can only be met
        // by a newly published one.
        fw.set_configuration_table(kMemreserveGuid, nullptr);
    }
}

// One row of the decision: the first four values are inputs and virtual_map is the expected
// result. The supported mask is ignored when table is false.
struct RtPropertiesCase {
    const char* name;
    bool listed;            // the platform check allows a virtual map
    uint8_t novamap;        // "efi=novamap" given
    bool table;             // EFI_RT_PROPERTIES_TABLE published
    uint32_t supported;     // its RuntimeServicesSupported
    bool virtual_map;       // SetVirtualAddressMap called
};

// googletest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const RtPropertiesCase& c, std::ostream* os) { *os << c.name; }

class CommonBootPathRtProperties : public CommonBootPath, public ::testing::WithParamInterface<RtPropertiesCase> {};

// A virtual map needs three things together: a listed processor, no novamap request, and a
// properties table that is either absent or has bit 0x80 set.
TEST_P(CommonBootPathRtProperties, DecidesTheVirtualMap) {
    const RtPropertiesCase& c = GetParam();
    fakefw::FakeSmbios smbios(fw);
    if (c.listed) listed_processor(smbios);
    // Sets the option's result directly, since the command line that run() passes holds no efi=
    // option.
    zimg::no_virtual_map = c.novamap;
    if (c.table) fw.install_table_bytes(kRtPropertiesGuid, rt_properties(c.supported));
    ASSERT_TRUE(run().entered_kernel) << fw.console_lines();
    EXPECT_EQ(fw.virtual_map_calls().size(), c.virtual_map ? 1u : 0u);
    // The path writes its decision back to this global, so it ends as 1 for every refusal,
    // whichever condition caused it.
    EXPECT_EQ(zimg::no_virtual_map, c.virtual_map ? 0 : 1);
    // Without a virtual map no runtime-map buffer is taken: the only loader-data pool is the
    // memory-reservation entry.
    unsigned loader_data = 0;
    for (const auto& block : fw.pool_blocks()) loader_data += block.type == EfiLoaderData;
    EXPECT_EQ(loader_data, c.virtual_map ? 2u : 1u);
}

// NoTable and NothingSupported both carry a mask of 0 but differ in outcome: a missing table
// leaves the map allowed, a present one without the bit forbids it. 0x3F7F has the bits around
// 0x80 set, which shows that no other bit can stand in for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommonBootPathRtProperties,
    ::testing::Values(RtPropertiesCase{"NoTable", true, 0, false, 0, true},
                      RtPropertiesCase{"BitSet", true, 0, true, 0x80, true},
                      RtPropertiesCase{"NothingSupported", true, 0, true, 0, false},
                      RtPropertiesCase{"EveryOtherBitSet", true, 0, true, 0x3F7F, false},
                      RtPropertiesCase{"NovamapStaysWithBitSet", true, 1, true, 0x80, false},
                      RtPropertiesCase{"UnlistedProcessor", false, 0, true, 0x80, false}),
    [](const auto& info) { return std::string(info.param.name); });

// hard_limit is exclusive: the kernel base rounded down to 1 GiB, plus 128 TiB. For 0x4087650000
// that is 0x4080000000 + 0x800000000000 = 0x804080000000. The second base is already aligned, so
// only the addition shows.
struct InitrdLimitCase {
    uint64_t kernel_image_base;
    uint64_t hard_limit;
};
void PrintTo(const InitrdLimitCase& c, std::ostream* os) { *os << std::hex << "base 0x" << c.kernel_image_base; }

class CommonBootPathInitrdLimit : public CommonBootPath, public ::testing::WithParamInterface<InitrdLimitCase> {};

TEST_P(CommonBootPathInitrdLimit, MayLieUpTo128TiBAboveTheKernelsGibibyte) {
    const InitrdLimitCase& c = GetParam();
    fakefw::FakeLoadFile2 initrd(fw, std::vector<uint8_t>(0x3000, 0x5a));
    // The first page allocation must succeed, because it is the initial RAM disk's and the one
    // examined below. Failing the second keeps the path from going on with a kernel base that has
    // no backed memory.
    fw.fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES);  // the working tree: the path returns
    EXPECT_EQ(run(c.kernel_image_base).status, EFI_LOAD_ERROR);
    ASSERT_FALSE(fw.page_calls().empty());
    const auto& call = fw.page_calls()[0];
    EXPECT_TRUE(call.allocate);
    EXPECT_EQ(call.alloc_type, AllocateMaxAddress);
    // The allocator's limit: the last byte below the highest 64 KiB boundary at or below it.
    EXPECT_EQ(call.address, c.hard_limit - 1);
    EXPECT_TRUE(fw.has_configuration_table(zimg::VORNA_EFI_INITRD_MEDIA_GUID)) << "left published";
}

INSTANTIATE_TEST_SUITE_P(Bases, CommonBootPathInitrdLimit,
                         ::testing::Values(InitrdLimitCase{0x4087650000, 0x804080000000},
                                           InitrdLimitCase{0x80000000, 0x800080000000}));

// Where each step shows in the firmware's call log.
size_t first_call(const fakefw::FakeFirmware& fw, const std::string& service) {
    // Returns the log's size when the service was never called, an index past the end that callers
    // must rule out before using it.
    const auto& log = fw.call_log();
    return static_cast<size_t>(std::find(log.begin(), log.end(), service) - log.begin());
}

TEST_F(CommonBootPath, RunsItsStepsInOrder) {
    fakefw::FakeSmbios smbios(fw);
    listed_processor(smbios);
    fakefw::FakeTcg2 tcg2(fw);
    fakefw::FakeLoadFile2 initrd(fw, std::vector<uint8_t>(0x3000, 0x5a));
    fakefw::FakeRng rng(fw);
    fakefw::FakeGop gop(fw, {{640, 480}}, 0);
    ASSERT_TRUE(run().entered_kernel) << fw.console_lines();
    const std::vector<std::string> steps = {
        "Smbios.GetNext",      // platform check
        "LocateHandleBuffer",  // graphics output
        "TCG2.GetEventLog",    // event log
        "LoadFile2.LoadFile",  // initial RAM disk
        "RNG.GetRNG",          // random seed
        "GetMemoryMap",        // the hand-off's runtime-map probe
        "ExitBootServices",
    };
    std::vector<size_t> positions;
    for (const std::string& step : steps) positions.push_back(first_call(fw, step));
    for (size_t i = 0; i < steps.size(); ++i) ASSERT_LT(positions[i], fw.call_log().size()) << steps[i];
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    // The runtime-properties check calls no service; the memory-reservation entry is what
    // comes directly before the hand-off.
    const auto& log = fw.call_log();
    const size_t hand_off = positions[steps.size() - 2];
    ASSERT_GE(hand_off, 2u);
    EXPECT_EQ(log[hand_off - 2], "AllocatePool");
    EXPECT_EQ(log[hand_off - 1], "InstallConfigurationTable");
    EXPECT_TRUE(fw.has_configuration_table(kMemreserveGuid));
}

// Fails the event log, the initial RAM disk and the random seed in one boot, then checks that the
// later steps still ran. As no initial RAM disk is published, TearDown excuses no pages for it,
// and any left behind would be reported.
TEST_F(CommonBootPath, FailingOptionalStepsDoNotStopTheBoot) {
    fakefw::FakeSmbios smbios(fw);
    listed_processor(smbios);
    fakefw::FakeTcg2 tcg2(fw);
    fw.fail_always("TCG2.GetEventLog", EFI_DEVICE_ERROR);
    fakefw::FakeLoadFile2 initrd(fw, std::vector<uint8_t>(0x3000, 0x5a));
    initrd.load_status = EFI_DEVICE_ERROR;
    fakefw::FakeRng rng(fw);
    fw.fail_always("RNG.GetRNG", EFI_DEVICE_ERROR);
    const outcome o = run();
    ASSERT_TRUE(o.entered_kernel) << fw.console_lines();
    EXPECT_FALSE(fw.has_configuration_table(zimg::VORNA_EFI_INITRD_MEDIA_GUID));
    EXPECT_TRUE(fw.has_configuration_table(kMemreserveGuid));
    EXPECT_EQ(fw.virtual_map_calls().size(), 1u);
}

const EFI_GUID kDisplayRecordGuid = fakefw::guid_from_text("E03FC20A-85DC-406E-B90E-4AB502371D95");

TEST_F(CommonBootPath, TheDisplayRecordStaysForTheKernelWhenTheGraphicsOutputWorks) {
    // The last argument is the current mode, counted from 0, so the record must show 800 by 600
    // and not the first mode's size.
    fakefw::FakeGop gop(fw, {{640, 480}, {800, 600}}, 1);
    ASSERT_TRUE(run().entered_kernel) << fw.console_lines();
    const auto* record = static_cast<const zimg::display_record*>(fw.configuration_table(kDisplayRecordGuid));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->width, 800);
    EXPECT_EQ(record->height, 600);
}

TEST_F(CommonBootPath, WithoutAGraphicsOutputTheKernelFindsNoDisplayRecord) {
    // The record is withdrawn before the hand-off begins.
    fw.before("GetMemoryMap", 1, [this] { EXPECT_FALSE(fw.has_configuration_table(kDisplayRecordGuid)); });
    ASSERT_TRUE(run().entered_kernel);
    EXPECT_EQ(fw.calls("LocateHandleBuffer"), 1u) << "the graphics output was looked for";
    EXPECT_FALSE(fw.has_configuration_table(kDisplayRecordGuid));
}

// A working graphics output is present on purpose: the zero lookups then come from the missing
// record and not from missing hardware.
TEST_F(CommonBootPath, NoDisplayRecordMeansNoGraphicsSetup) {
    fakefw::FakeGop gop(fw, {{640, 480}}, 0);
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);  // the display record's
    ASSERT_TRUE(run().entered_kernel);
    EXPECT_EQ(fw.calls("LocateHandleBuffer"), 0u);
    EXPECT_FALSE(fw.has_configuration_table(kDisplayRecordGuid));
}

// The graphics output works, so the record is still published when the hand-off fails and the path
// itself has to take it back. An empty bad_frees list shows that it was not freed twice.
TEST_F(CommonBootPath, AFailedHandOffWithdrawsTheDisplayRecordOnce) {
    fakefw::FakeGop gop(fw, {{640, 480}}, 0);
    fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);  // the working tree
    const outcome o = run();
    ASSERT_FALSE(o.entered_kernel);
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    EXPECT_FALSE(fw.has_configuration_table(kDisplayRecordGuid));
    EXPECT_TRUE(fw.bad_frees().empty());
    // Looks for the record's memory type instead of expecting no blocks at all, since the
    // published memory-reservation entry rightly remains as loader data.
    for (const auto& block : fw.pool_blocks()) EXPECT_NE(block.type, EfiACPIReclaimMemory) << "record freed";
}

}  // namespace
