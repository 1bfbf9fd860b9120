// Memory-map capture and page allocation on the fake firmware.
#include <gtest/gtest.h>

#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "core/memory_map.h"
#include "firmware/fake_firmware.h"
#include "stub_test.h"

namespace {

// Fixture for the memory map and page tests. It reduces the recorded firmware calls to the three
// values that the tests compare.
class PagesTest : public StubTest {
protected:
    // The AllocatePages/FreePages calls made by the code under test, as {allocate, address, pages}.
    struct page_call {
        bool allocate;
        uint64_t address;  // the limit passed to an allocation, the start of a release
        uint64_t pages;
        // The defaulted comparison lets whole vectors of calls be compared with a single
        // EXPECT_EQ, so the order counts as well.
        bool operator==(const page_call&) const = default;
    };
    std::vector<page_call> page_calls() const {
        std::vector<page_call> out;
        for (const auto& c : fw.page_calls()) out.push_back({c.allocate, c.address, c.pages});
        return out;
    }
};

// Over-allocation and trimming: the firmware's answer is forced, the calls are compared exactly.
struct trim_case {
    // One forced firmware answer with the exact calls that must follow from it.
    const char* name;
    uint64_t size;
    uint64_t highest;
    uint64_t alignment;
    EFI_MEMORY_TYPE type;
    uint64_t answer;  // where the firmware puts the over-allocation
    uint64_t expected_address;
    // In call order: the spare pages before the aligned block, then those behind it. A side with
    // no spare pages has no entry.
    std::vector<std::pair<uint64_t, uint64_t>> expected_frees;  // {start, pages}
    uint64_t expected_limit;
    uint64_t expected_pages;
};

void PrintTo(const trim_case& c, std::ostream* os) { *os << c.name; }

class TrimTest : public PagesTest, public ::testing::WithParamInterface<trim_case> {};

TEST_P(TrimTest, KeepsExactlyTheAlignedBlock) {
    const trim_case& c = GetParam();
    // 1 GiB from 0x7E000000 to 0xBE000000, which covers the forced answers of the table.
    fw.add_memory(0x7E000000, 0x40000);
    fw.place_next_allocation(c.answer);

    uint64_t address = 0xDEAD;
    ASSERT_EQ(zimg::allocate_and_trim_pages(c.size, &address, c.highest, c.alignment, c.type), EFI_SUCCESS);
    EXPECT_EQ(address, c.expected_address);

    // The full sequence: one allocation, recorded with its limit, then the trims. An extra call or
    // a different order fails.
    std::vector<page_call> expected = {{true, c.expected_limit, c.expected_pages}};
    for (auto [start, pages] : c.expected_frees) expected.push_back({false, start, pages});
    EXPECT_EQ(page_calls(), expected);
    // Empty trims are not asked for at all (the firmware refuses a release of 0 pages).
    EXPECT_EQ(fw.calls("FreePages"), c.expected_frees.size());
    ASSERT_EQ(fw.page_calls().front().result, c.answer);
    EXPECT_EQ(fw.page_calls().front().memory_type, c.type);
    EXPECT_EQ(fw.page_calls().front().alloc_type, AllocateMaxAddress);

    // What must remain is the size rounded up to 64 KiB: 95,960 becomes 0x20000, which is 32
    // pages.
    const uint64_t rounded = zimg::align_up(c.size, 0x10000);
    if (rounded != 0) {
        ASSERT_EQ(fw.allocated_pages().size(), 1u);
        EXPECT_EQ(fw.allocated_pages()[0].start, c.expected_address);
        EXPECT_EQ(fw.allocated_pages()[0].pages, rounded / 4096);
    }
    // With size 0 the spare pages have all gone back, so nothing may stay allocated.
    EXPECT_TRUE(fw.allocated_pages().empty() == (rounded == 0));
    // Frees by the original size and relies on free_pages_rounded to round it the same way as the
    // allocation did.
    zimg::free_pages_rounded(c.size, address);
    EXPECT_EQ(fw.leak_report(), "");
}

// The request is the rounded size plus one alignment less a page: 32 + 16 - 1 = 47. In HeadAndTail
// the answer 0x80003000 lies 13 pages below 0x80010000, so 13 go back in front, 32 stay and 47 -
// 13 - 32 = 2 go back behind. For 2 MiB the spare is 511 pages, and an answer one page past a
// boundary uses them up in front.
INSTANTIATE_TEST_SUITE_P(
    Trimming, TrimTest,
    ::testing::Values(
        // The workspace request: 95,960 bytes become 32 pages, 15 spare pages ride along.
        trim_case{"HeadAndTail", 95960, ~0ull, 0x10000, EfiLoaderData, 0x80003000, 0x80010000,
                  {{0x80003000, 13}, {0x80030000, 2}}, 0xFFFFFFFFFFFF, 47},
        trim_case{"AlignedAnswerTailOnly", 95960, ~0ull, 0x10000, EfiLoaderData, 0x80010000, 0x80010000,
                  {{0x80030000, 15}}, 0xFFFFFFFFFFFF, 47},
        trim_case{"OnePageOffHeadOnly", 95960, ~0ull, 0x10000, EfiLoaderData, 0x80001000, 0x80010000,
                  {{0x80001000, 15}}, 0xFFFFFFFFFFFF, 47},
        trim_case{"TwoMegabyteAlignment", 0x4BF0000, ~0ull, 0x200000, EfiLoaderCode, 0x7E001000, 0x7E200000,
                  {{0x7E001000, 511}}, 0xFFFFFFFFFFFF, 19440 + 511},
        trim_case{"SmallAlignmentIsRaised", 1, ~0ull, 0x1000, EfiLoaderData, 0x7E000000, 0x7E000000,
                  {{0x7E010000, 15}}, 0xFFFFFFFFFFFF, 16 + 15},
        trim_case{"SizeZeroTakesAndReturnsTheSpare", 0, ~0ull, 0x10000, EfiLoaderData, 0x7E000000, 0x7E000000,
                  {{0x7E000000, 15}}, 0xFFFFFFFFFFFF, 15}),
    case_name<trim_case>);

TEST_F(PagesTest, LimitIsTheLastByteBelowTheHighestAlignmentBoundary) {
    fw.add_memory(0x10000000, 0x1000);
    // The highest address plus one is rounded down to the alignment, and the limit is the byte
    // before that. 0x12345679 goes down to 0x12340000 for 64 KiB and to 0x12200000 for 2 MiB.
    for (auto [alignment, limit] : {std::pair<uint64_t, uint64_t>{0x10000, 0x1233FFFF}, {0x200000, 0x121FFFFF}}) {
        // The call list keeps growing over the rounds, so the index of this round's allocation is
        // taken before the call.
        const size_t mark = fw.page_calls().size();
        uint64_t address = 0;
        ASSERT_EQ(zimg::allocate_and_trim_pages(0x10000, &address, 0x12345678, alignment, EfiLoaderData), EFI_SUCCESS);
        EXPECT_EQ(fw.page_calls()[mark].address, limit);
        EXPECT_EQ(address % alignment, 0u);
        // The last byte of the block may lie at the highest address but not beyond it.
        EXPECT_LE(address + 0x10000 - 1, 0x12345678u);
        zimg::free_pages_rounded(0x10000, address);
        EXPECT_EQ(fw.leak_report(), "");
    }
}

TEST_F(PagesTest, HighestAboveTwoToTheFortyEightIsCapped) {
    fw.add_memory(0x80000000, 0x1000);
    uint64_t address = 0;
    // 2^60 is asked for, and the limit that reaches the firmware is the last byte below 2^48.
    ASSERT_EQ(zimg::allocate_and_trim_pages(0x10000, &address, 0x1000000000000000, 0x10000, EfiLoaderData),
              EFI_SUCCESS);
    EXPECT_EQ(fw.page_calls().front().address, 0xFFFFFFFFFFFFu);
    zimg::free_pages_rounded(0x10000, address);

    ASSERT_EQ(zimg::allocate_pages_below(0x10000, &address, 0x1000000000000000), EFI_SUCCESS);
    // The second allocation is followed by one trim, so its own entry is the last but one.
    EXPECT_EQ(fw.page_calls()[fw.page_calls().size() - 2].address, 0xFFFFFFFFFFFFu);
    zimg::free_pages_rounded(0x10000, address);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(PagesTest, AllocationFailureLeavesTheAddressAlone) {
    fw.add_memory(0x80000000, 0x1000);
    fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    // A marker value that would show any write on the failure path.
    uint64_t address = 0x1234;
    EXPECT_EQ(zimg::allocate_pages_below(0x10000, &address, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(fw.calls("FreePages"), 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(PagesTest, RefusedTrimKeepsTheSparePagesAndSucceeds) {
    fw.add_memory(0x80000000, 0x1000);
    // For 0x10000 bytes 31 pages are requested. From this address 13 lie before the aligned block
    // and 2 behind it, so both trims are needed.
    fw.place_next_allocation(0x80003000);
    // Hits the first trim, the 13 pages in front of the block.
    fw.fail("FreePages", 1, EFI_INVALID_PARAMETER);
    uint64_t address = 0;
    ASSERT_EQ(zimg::allocate_pages_below(0x10000, &address, ~0ull), EFI_SUCCESS);
    EXPECT_EQ(address, 0x80010000u);
    // The refusal does not stop the work: the 2 pages behind the block are still given back.
    EXPECT_EQ(fw.calls("FreePages"), 2u);
    EXPECT_TRUE(fw.pages_allocated(0x80003000, 13));
    zimg::free_pages_rounded(0x10000, address);
    // Tells the fake that these pages are expected to stay, so that the report covers the rest.
    fw.keep_pages(0x80003000, 13);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(PagesTest, HighestBelowTheFirstBoundaryFindsNothing) {
    // There is memory at address 0, so the failure below comes from the limit and not from a lack
    // of pages.
    fw.add_memory(0x0, 0x1000);
    uint64_t address = 0x1234;
    // 0x8000 rounded down to 64 KiB is 0. The last byte below that would wrap around to the top of
    // the address space, so the case has to end before the firmware is asked.
    EXPECT_EQ(zimg::allocate_and_trim_pages(0x1000, &address, 0x8000, 0x10000, EfiLoaderData), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(fw.calls("AllocatePages"), 0u);
}

TEST_F(PagesTest, SizeThatWouldRoundToNothingIsRefused) {
    fw.add_memory(0x80000000, 0x1000);
    uint64_t address = 0x1234;
    // Rounding this size up to 64 KiB wraps past 2^64 to 0. Since size 0 is a valid request that
    // succeeds, the overflow has to be caught or a huge request would seem to work.
    EXPECT_EQ(zimg::allocate_pages_below(~0ull - 0x100, &address, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(fw.calls("AllocatePages"), 0u);
}

TEST_F(PagesTest, FreeRoundsUpToWholeSixtyFourKilobytes) {
    fw.add_memory(0x80000000, 0x1000);
    uint64_t address = 0;
    ASSERT_EQ(zimg::allocate_pages_below(1, &address, ~0ull), EFI_SUCCESS);
    // Marks where the list stands after the allocation and its trims, so the releases below can be
    // told from them.
    const size_t before = fw.page_calls().size();
    // Size 0 rounds to 0 pages and must make no firmware call.
    zimg::free_pages_rounded(0, address);
    EXPECT_EQ(fw.page_calls().size(), before);
    zimg::free_pages_rounded(1, address);
    ASSERT_EQ(fw.page_calls().size(), before + 1);
    EXPECT_EQ(fw.page_calls().back().address, address);
    // One byte still means 64 KiB, the same 16 pages that the allocation kept.
    EXPECT_EQ(fw.page_calls().back().pages, 16u);
    EXPECT_EQ(fw.leak_report(), "");
}

// ---- capture_memory_map ----

TEST_F(PagesTest, PrivateCaptureHoldsTheMapWithThirtyTwoSpareDescriptors) {
    fw.add_memory(0x80000000, 0x1000);
    // A different memory type gives the map a second kind of descriptor, which is looked up by its
    // offset further down.
    fw.add_memory(0x90000000, 0x1000, EfiLoaderData);
    const size_t descriptors = fw.memory_map().size();

    zimg::memory_map_record* map = nullptr;
    ASSERT_EQ(zimg::capture_memory_map(&map, false), EFI_SUCCESS);
    ASSERT_NE(map, nullptr);
    // The firmware reports 48 bytes per descriptor, more than the 40 of the C struct. Stepping
    // through the map by sizeof would drift off, so descriptor_size has to be used.
    EXPECT_EQ(map->descriptor_size, 48u);
    EXPECT_EQ(map->descriptor_version, 1u);
    EXPECT_EQ(map->memory_map_size, descriptors * 48);
    // The spare room is there because the pool allocation for the map can itself add descriptors
    // before the map is read. It counts towards the capacity, not the map size.
    EXPECT_EQ(map->buffer_capacity, (descriptors + 32) * 48);
    EXPECT_EQ(map->map_key, fw.map_key());
    const auto* block = fw.pool_block(map);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, EfiLoaderData);
    // The record has 0x28 bytes of its own fields in front, and the descriptors follow in the same
    // block.
    EXPECT_EQ(block->size, 0x28 + map->buffer_capacity);
    EXPECT_FALSE(fw.has_configuration_table(zimg::MEMORY_MAP_TABLE_GUID));

    const auto* first = zimg::memory_map_descriptor(map, 0);
    EXPECT_EQ(first->PhysicalStart, 0x80000000u);
    EXPECT_EQ(first->NumberOfPages, 0x1000u);
    // The second argument is an offset in bytes and not an index, so 48 means the second
    // descriptor.
    EXPECT_EQ(zimg::memory_map_descriptor(map, 48)->Type, EfiLoaderData);

    // A private capture belongs to the caller, who frees it as one block.
    fw.boot_services()->FreePool(map);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(PagesTest, PublishedCaptureIsInstalledBeforeTheMapIsRead) {
    fw.add_memory(0x80000000, 0x1000);
    // Makes the installation change the map. A key read before it would be out of date, and
    // ExitBootServices refuses an outdated key.
    fw.set_table_install_changes_map(true);
    zimg::memory_map_record* map = nullptr;
    ASSERT_EQ(zimg::capture_memory_map(&map, true), EFI_SUCCESS);
    EXPECT_EQ(fw.configuration_table(zimg::MEMORY_MAP_TABLE_GUID), map);
    // A published map has to outlive boot services, so its type differs from the EfiLoaderData of
    // a private one.
    EXPECT_EQ(fw.pool_block(map)->type, EfiACPIReclaimMemory);
    // The key read afterwards already accounts for the installation.
    EXPECT_EQ(map->map_key, fw.map_key());
    // Sizing call, buffer, installation, then the real read. Installing after the read would make
    // the key stale.
    EXPECT_EQ(fw.call_log(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                                       "GetMemoryMap"}));
    fw.keep_pool(map);  // published for the kernel
    EXPECT_EQ(fw.leak_report(), "");
}

struct capture_failure {
    const char* name;
    const char* service;
    // GetMemoryMap is called twice: 1 is the sizing call, 2 the one that reads the map.
    unsigned nth;
    EFI_STATUS injected;
    bool install;
    // Kept apart from the injected status because a failed sizing call is reported as
    // EFI_LOAD_ERROR, whatever the firmware said.
    EFI_STATUS expected;
};

void PrintTo(const capture_failure& c, std::ostream* os) { *os << c.name; }

class CaptureFailureTest : public PagesTest, public ::testing::WithParamInterface<capture_failure> {};

TEST_P(CaptureFailureTest, LeavesNothingBehind) {
    const capture_failure& c = GetParam();
    fw.add_memory(0x80000000, 0x1000);
    fw.fail(c.service, c.nth, c.injected);
    // A recognisable address that is compared but never followed. It shows that the output stays
    // untouched on failure.
    zimg::memory_map_record* map = reinterpret_cast<zimg::memory_map_record*>(0x1234);
    EXPECT_EQ(zimg::capture_memory_map(&map, c.install), c.expected);
    EXPECT_EQ(map, reinterpret_cast<zimg::memory_map_record*>(0x1234));
    EXPECT_FALSE(fw.has_configuration_table(zimg::MEMORY_MAP_TABLE_GUID));
    // The table is removed before its block goes back, so it never names freed pool.
    if (fw.calls("FreePool") != 0) EXPECT_EQ(fw.call_log().back(), "FreePool");
    EXPECT_EQ(fw.leak_report(), "");
}

// Sizing is expected to end with buffer too small, so both success and a device error there become
// EFI_LOAD_ERROR. Failures of the later steps are passed on unchanged.
INSTANTIATE_TEST_SUITE_P(
    Capture, CaptureFailureTest,
    ::testing::Values(
        // A firmware that answers a zero-size request with success gives no size to work with.
        capture_failure{"SizingCallSucceeds", "GetMemoryMap", 1, EFI_SUCCESS, false, EFI_LOAD_ERROR},
        capture_failure{"SizingCallFails", "GetMemoryMap", 1, EFI_DEVICE_ERROR, true, EFI_LOAD_ERROR},
        capture_failure{"PoolRefused", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, true, EFI_OUT_OF_RESOURCES},
        capture_failure{"InstallRefused", "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, true,
                        EFI_OUT_OF_RESOURCES},
        capture_failure{"ReadingCallFailsPrivate", "GetMemoryMap", 2, EFI_DEVICE_ERROR, false, EFI_DEVICE_ERROR},
        capture_failure{"ReadingCallFailsInstalled", "GetMemoryMap", 2, EFI_DEVICE_ERROR, true, EFI_DEVICE_ERROR}),
    case_name<capture_failure>);

TEST_F(PagesTest, MapGrowingByMoreThanTheSpareRoomFailsOnce) {
    fw.add_memory(0x80000000, 0x1000);
    // The map grows between sizing and reading. The single pages lie 0x20000 apart and alternate
    // in type, so they stay 40 separate descriptors, more than the 32 spare ones.
    fw.before("GetMemoryMap", 2, [this] {
        for (uint64_t i = 0; i < 40; ++i) fw.add_memory(0x100000000 + i * 0x20000, 1, i % 2 ? EfiLoaderData : EfiBootServicesData);
    });
    zimg::memory_map_record* map = nullptr;
    EXPECT_EQ(zimg::capture_memory_map(&map, true), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(map, nullptr);
    // Two calls mean that the capture gives up and does not try again with a larger buffer.
    EXPECT_EQ(fw.calls("GetMemoryMap"), 2u);
    EXPECT_FALSE(fw.has_configuration_table(zimg::MEMORY_MAP_TABLE_GUID));
    EXPECT_EQ(fw.leak_report(), "");
}

// ---- allocate_lowest_fitting_pages and the eligibility rule ----

TEST_F(PagesTest, LowestFittingPagesWalkTheMapAndSkipWhatDoesNotFit) {
    fw.add_memory(0x40000000, 0x100, EfiLoaderData);                          // wrong type
    fw.add_memory(0x50000000, 0x100, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE);
    fw.add_memory(0x60000000, 0x8);                                            // too small
    // The region ends at 0x70019000 and its first 64 KiB boundary is 0x70010000. That leaves 9
    // pages where 16 are needed, although the region as a whole has 24.
    fw.add_memory(0x70001000, 0x18);                                           // no aligned fit
    fw.add_memory(0x78000000, 0x10);                                           // exact fit
    fw.add_memory(0x80000000, 0x100);
    uint64_t address = 0;
    ASSERT_EQ(zimg::allocate_lowest_fitting_pages(0x10000, 0x10000, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0x78000000u);
    // The place is chosen from the map and then requested by its exact address, unlike the
    // trimming path, which gives the firmware a limit.
    EXPECT_EQ(fw.page_calls().back().alloc_type, AllocateAddress);
    EXPECT_EQ(fw.page_calls().back().memory_type, EfiLoaderData);
    zimg::free_pages_rounded(0x10000, address);

    // A lowest address moves the candidate up inside a region.
    ASSERT_EQ(zimg::allocate_lowest_fitting_pages(0x10000, 0x10000, &address, 0x80008000), EFI_SUCCESS);
    EXPECT_EQ(address, 0x80010000u);
    zimg::free_pages_rounded(0x10000, address);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(PagesTest, LowestFittingPagesGoOnAfterARefusalAndEndNotFound) {
    fw.add_memory(0x80000000, 0x100);
    fw.add_memory(0x90000000, 0x100);
    // The firmware may refuse an address that its own map showed as free, so a refusal must not
    // end the search.
    fw.fail("AllocatePages", 1, EFI_NOT_FOUND);
    uint64_t address = 0;
    // An alignment of 0 is accepted here.
    ASSERT_EQ(zimg::allocate_lowest_fitting_pages(0x10000, 0, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0x90000000u);
    zimg::free_pages_rounded(0x10000, address);

    // Now both regions are refused, so the walk reaches the end of the map and reports not found.
    fw.fail_always("AllocatePages", EFI_NOT_FOUND);
    address = 0x1234;
    EXPECT_EQ(zimg::allocate_lowest_fitting_pages(0x10000, 0, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(PagesTest, LowestFittingPagesPassOnACaptureFailure) {
    fw.add_memory(0x80000000, 0x100);
    // The pool call belongs to the capture of the memory map, which comes before any page is
    // requested.
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    uint64_t address = 0;
    // The status of the capture comes through as it is, so the caller can tell it from
    // EFI_NOT_FOUND, which means that no region would do.
    EXPECT_EQ(zimg::allocate_lowest_fitting_pages(0x10000, 0, &address, 0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(PagesTest, SoftReservedMemoryIsSkippedUnlessNoSoftReserve) {
    // Conventional memory whose attribute marks it as specific purpose. The type alone would make
    // it eligible.
    EFI_MEMORY_DESCRIPTOR soft{EfiConventionalMemory, 0x80000000, 0, 0x100, EFI_MEMORY_WB | EFI_MEMORY_SP};
    EXPECT_TRUE(zimg::should_skip_soft_reserved_memory());
    EXPECT_FALSE(zimg::descriptor_is_eligible(&soft));
    // The switch is a global that is read at each call, so the same descriptor now gets the
    // opposite answer.
    zimg::no_soft_reserve = 1;
    EXPECT_FALSE(zimg::should_skip_soft_reserved_memory());
    EXPECT_TRUE(zimg::descriptor_is_eligible(&soft));
    // Hot-pluggable memory stays out either way.
    EFI_MEMORY_DESCRIPTOR hot{EfiConventionalMemory, 0x80000000, 0, 0x100, EFI_MEMORY_SP | EFI_MEMORY_HOT_PLUGGABLE};
    EXPECT_FALSE(zimg::descriptor_is_eligible(&hot));
}

}  // namespace
