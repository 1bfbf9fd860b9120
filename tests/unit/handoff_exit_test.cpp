// Leaving boot services: the published final map, the callback window and the single retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cmdline/options.h"
#include "core/entry.h"
#include "core/memory_map.h"
#include "firmware/fake_firmware.h"
#include "handoff/exit_boot_services.h"
#include "stub_test.h"
#include "zimg/protocols/pci_io.h"

namespace {

// What the callback saw on each run, and what it answers.
struct CallbackScript {
    // These are pointers to the live record, not copies. The retry refills the same record, so
    // anything read through maps[0] after the run shows the latest contents.
    std::vector<zimg::memory_map_record*> maps;
    // Copied during each run because the retry overwrites the record. Without the copy, the size
    // of the first map would be lost by the time a test compares the two.
    std::vector<uint64_t> sizes;
    std::vector<bool> installed;  // whether the map was published when the callback ran
    // Indexed by run. A run beyond the end of the list answers EFI_SUCCESS, so an empty list lets
    // every callback succeed.
    std::vector<EFI_STATUS> answers;
    zimg::exit_context* context = nullptr;
} script;

EFI_STATUS recording_callback(zimg::memory_map_record* map, zimg::exit_context* context) {
    script.maps.push_back(map);
    script.sizes.push_back(map->memory_map_size);
    script.installed.push_back(fakefw::FakeFirmware::current->configuration_table(zimg::MEMORY_MAP_TABLE_GUID) ==
                               map);
    script.context = context;
    // The push_back above has already counted this run, so size() - 1 is its zero-based index: the
    // first run uses answers[0].
    const size_t run = script.maps.size() - 1;
    return run < script.answers.size() ? script.answers[run] : EFI_SUCCESS;
}

class LeaveBootServices : public StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        // The script is shared by the whole test program because the callback is a plain function
        // with no test object to write to. Runs left over from an earlier test would otherwise be
        // counted in this one.
        script = {};
        fw.add_memory(0x40000000, 0x1000);
        fw.add_memory(0x43FF0000, 16, EfiRuntimeServicesCode, EFI_MEMORY_RUNTIME);
    }
    EFI_STATUS leave() { return zimg::leave_boot_services(fw.image_handle(), &context, recording_callback); }
    zimg::memory_map_record* published() {
        return static_cast<zimg::memory_map_record*>(fw.configuration_table(zimg::MEMORY_MAP_TABLE_GUID));
    }
    // The only memory left is the published record.
    void expect_only_the_published_record_left() {
        // A failed ASSERT in a helper returns from the helper only. It keeps the checks below from
        // using a null record, while the calling test carries on.
        ASSERT_NE(published(), nullptr);
        const fakefw::FakeFirmware::PoolBlock* block = fw.pool_block(published());
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->type, EfiACPIReclaimMemory);
        expect_no_leaks(false);
    }

    zimg::exit_context context{};
};

TEST_F(LeaveBootServices, FirstAttemptSucceeds) {
    ASSERT_EQ(leave(), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    ASSERT_EQ(script.maps.size(), 1u);
    EXPECT_EQ(script.context, &context);
    EXPECT_TRUE(script.installed[0]) << "published before the callback runs";
    EXPECT_EQ(published(), script.maps[0]);
    ASSERT_EQ(fw.exit_keys().size(), 1u);
    EXPECT_EQ(fw.exit_keys()[0], script.maps[0]->map_key);
    expect_only_the_published_record_left();
}

TEST_F(LeaveBootServices, OneChangedMapIsReadAgainIntoTheSameRecord) {
    // The firmware changes its map behind the caller's back and refuses the first key.
    fw.before("ExitBootServices", 1, [this] { fw.add_memory(0x50000000, 16, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME); });
    // Both actions are armed for the first call: the map grows by one region and the key is
    // refused. The second call has no failure scripted and goes through.
    fw.fail("ExitBootServices", 1, EFI_INVALID_PARAMETER);

    ASSERT_EQ(leave(), EFI_SUCCESS);

    ASSERT_EQ(script.maps.size(), 2u);
    EXPECT_EQ(script.maps[0], script.maps[1]);
    // One region was added, so the fresh map is longer by exactly one descriptor. The comparison
    // needs the copied sizes, as both map pointers refer to the same record.
    EXPECT_EQ(script.sizes[1], script.sizes[0] + fw.descriptor_size()) << "the record holds the fresh map";
    EXPECT_EQ(fw.calls("ExitBootServices"), 2u);
    ASSERT_FALSE(fw.exit_keys().empty());
    EXPECT_EQ(fw.exit_keys().back(), fw.map_key()) << "the retry passes the fresh key";
    EXPECT_EQ(script.maps[1]->map_key, fw.map_key());
    EXPECT_TRUE(fw.boot_services_exited());
    // Between the refused exit and the retry only GetMemoryMap is called.
    const std::vector<std::string>& log = fw.call_log();
    auto first_exit = std::find(log.begin(), log.end(), "ExitBootServices");
    ASSERT_NE(first_exit, log.end());
    // The slice runs to the end of the log, so it also shows that no logged call follows the
    // successful second exit.
    EXPECT_EQ(std::vector<std::string>(first_exit, log.end()),
              (std::vector<std::string>{"ExitBootServices", "GetMemoryMap", "ExitBootServices"}));
    expect_only_the_published_record_left();
}

TEST_F(LeaveBootServices, ThereIsNoThirdAttempt) {
    fw.fail("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    fw.fail("ExitBootServices", 2, EFI_INVALID_PARAMETER);
    // The status of the second refusal is handed back unchanged, and the callback has run once
    // before each of the two attempts.
    EXPECT_EQ(leave(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls("ExitBootServices"), 2u);
    EXPECT_EQ(script.maps.size(), 2u);
    EXPECT_FALSE(fw.boot_services_exited());
    expect_only_the_published_record_left();
}

TEST_F(LeaveBootServices, AnyOtherExitFailureIsReturnedWithoutRetry) {
    // Only EFI_INVALID_PARAMETER, the answer to a stale map key, leads to a retry in these tests.
    // A device error ends the hand-off after one callback and one exit call.
    fw.fail("ExitBootServices", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(leave(), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.calls("ExitBootServices"), 1u);
    EXPECT_EQ(script.maps.size(), 1u);
    expect_only_the_published_record_left();
}

struct LateFailure {
    const char* what;
    bool second_callback_fails;
    bool retry_read_fails;
    EFI_STATUS expected;
    unsigned regions_before_exit = 0;  // new map entries that appear before the first exit
};

// GoogleTest finds this overload through the argument's type and prints the text instead of the
// raw bytes of the struct.
void PrintTo(const LateFailure& c, std::ostream* os) { *os << c.what; }

class LeaveBootServicesLateFailure : public LeaveBootServices, public ::testing::WithParamInterface<LateFailure> {};

TEST_P(LeaveBootServicesLateFailure, KeepsTheRecordPublished) {
    const LateFailure& c = GetParam();
    fw.fail("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    if (c.second_callback_fails) script.answers = {EFI_SUCCESS, EFI_LOAD_ERROR};
    // The capture makes two GetMemoryMap calls; the third is the retry's.
    if (c.retry_read_fails) fw.fail("GetMemoryMap", 3, EFI_BUFFER_TOO_SMALL);
    fw.before("ExitBootServices", 1, [&] {
        for (uint64_t i = 0; i < c.regions_before_exit; ++i)
            fw.add_memory(0x60000000 + i * 0x20000, 1, EfiRuntimeServicesData, EFI_MEMORY_RUNTIME);
    });
    EXPECT_EQ(leave(), c.expected);
    EXPECT_EQ(fw.calls("ExitBootServices"), 1u);
    expect_only_the_published_record_left();
    // The kernel walks memory_map_size bytes of the published record: they are the descriptors
    // the last run of the callback saw, inside the record's buffer.
    const zimg::memory_map_record* map = published();
    ASSERT_NE(map, nullptr);
    EXPECT_LE(map->memory_map_size, map->buffer_capacity);
    EXPECT_EQ(map->memory_map_size, script.sizes.back());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeaveBootServicesLateFailure,
    ::testing::Values(LateFailure{"SecondCallback", true, false, EFI_LOAD_ERROR},
                      LateFailure{"RetryRead", false, true, EFI_BUFFER_TOO_SMALL},
                      // More entries than the record's spare room: the firmware answers with the
                      // size it would need.
                      LateFailure{"MapOutgrewTheRecord", false, false, EFI_BUFFER_TOO_SMALL, 40}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(LeaveBootServices, AFailingFirstCallbackWithdrawsTheRecord) {
    script.answers = {EFI_LOAD_ERROR};
    EXPECT_EQ(leave(), EFI_LOAD_ERROR);
    // The dividing line is the first exit call. A callback failure before it removes the table and
    // frees the record, while any failure after it leaves both in place.
    EXPECT_FALSE(fw.has_configuration_table(zimg::MEMORY_MAP_TABLE_GUID));
    EXPECT_EQ(fw.calls("ExitBootServices"), 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(LeaveBootServices, AFailedCaptureIsReturned) {
    // The capture needs this allocation for the record, so its failure comes before anything is
    // published and before the callback can run.
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(leave(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(script.maps.empty());
    EXPECT_EQ(fw.calls("ExitBootServices"), 0u);
    EXPECT_FALSE(fw.has_configuration_table(zimg::MEMORY_MAP_TABLE_GUID));
    EXPECT_EQ(fw.leak_report(), "");
}

class LeaveBootServicesQuiesce : public LeaveBootServices, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(LeaveBootServicesQuiesce, RunsFirstAndOnlyOnRequest) {
    const uint8_t requested = GetParam();
    zimg::pci_dma_quiesce_requested = requested;
    // No PCI device exists in this fixture, so a requested quiesce ends at its failed handle
    // lookup. Leaving boot services must succeed all the same.
    ASSERT_EQ(leave(), EFI_SUCCESS);
    const std::vector<std::string>& log = fw.call_log();
    auto locate = std::find(log.begin(), log.end(), "LocateHandleBuffer");
    if (requested) {
        ASSERT_NE(locate, log.end());
        // Both searches find the first occurrence, so the lookup has to come before the very first
        // read of the map, not merely before the exit.
        EXPECT_LT(locate - log.begin(), std::find(log.begin(), log.end(), "GetMemoryMap") - log.begin());
    } else {
        EXPECT_EQ(locate, log.end());
    }
}

INSTANTIATE_TEST_SUITE_P(Flag, LeaveBootServicesQuiesce, ::testing::Values(uint8_t{0}, uint8_t{1}));

}  // namespace
