// Kernel placement on a symbolic memory map: slot counting, the seed's mapping onto the slots,
// the mirrored-memory preference and the one allocation at the chosen slot.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "core/memory_map.h"
#include "core/placement.h"
#include "firmware/fake_firmware.h"
#include "stub_test.h"

namespace {

using fakefw::FakeFirmware;

constexpr uint64_t IMAGE_SIZE = 0x4BF0000;  // 19,440 pages, already a multiple of 64 KiB
// The limit is inclusive. In the cut cases the last slot is 0xFFFFFB410000, and 0xFFFFFB410000 +
// 0x4BF0000 - 1 is exactly this value.
constexpr uint64_t HIGHEST = 0xFFFFFFFFFFFF;
// Write-back stays set beside the mirror bit, so a mirrored region differs from the default one in
// that single bit.
constexpr uint64_t MORE_RELIABLE = EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE;

constexpr uint64_t AS_MODELLED = ~0ull;

struct region {
    uint64_t start;
    uint64_t pages;
    EFI_MEMORY_TYPE type = EfiConventionalMemory;
    uint64_t attribute = EFI_MEMORY_WB;
    // The page count the firmware reports for the region when it differs from the one the model
    // holds: counts no model region can have, 0 or one running past 2^64.
    uint64_t reported_pages = AS_MODELLED;
};

// The cases fill this positionally, so a new field belongs at the end with a default. Inserted
// earlier, it would shift the values of the existing cases, often without a compile error.
struct placement_case {
    const char* name;
    std::vector<region> map;
    uint64_t alignment;
    uint32_t seed;
    EFI_STATUS expected_status;
    // On any other expected status this value is ignored, and the test checks instead that the
    // caller's address was left alone.
    uint64_t expected_address;  // when EFI_SUCCESS
    bool reversed_map = false;  // the firmware lists the regions from the highest address down
    bool no_soft_reserve = false;
    uint64_t size = IMAGE_SIZE;
};

// gtest finds this by argument-dependent lookup and prints the name instead of a dump of the
// structure's bytes.
void PrintTo(const placement_case& c, std::ostream* os) { *os << c.name; }

// Reports the model's map with its descriptors in reverse order, and with the page counts of
// the regions that give reported_pages.
FakeFirmware* reporting_firmware;
bool reversed_report;
std::vector<region> reported_regions;
EFI_STATUS EFIAPI reporting_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize,
                                           UINT32* dver) {
    EFI_STATUS status = reporting_firmware->get_memory_map(size, map, key, dsize, dver);
    if (status != EFI_SUCCESS) return status;
    const uint64_t count = *size / *dsize;
    auto* bytes = reinterpret_cast<uint8_t*>(map);
    if (reversed_report)
        for (uint64_t i = 0; i < count / 2; ++i)
            std::swap_ranges(bytes + i * *dsize, bytes + (i + 1) * *dsize, bytes + (count - 1 - i) * *dsize);
    for (uint64_t i = 0; i < count; ++i) {
        auto* descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(bytes + i * *dsize);
        for (const region& r : reported_regions)
            if (r.start == descriptor->PhysicalStart && r.reported_pages != AS_MODELLED)
                descriptor->NumberOfPages = r.reported_pages;
    }
    return status;
}

class PlacementTest : public StubTest, public ::testing::WithParamInterface<placement_case> {};

// The slot count is (region - image) / alignment + 1: (0x10000000 - 0x4BF0000) / 0x10000 + 1 =
// 0xB41 + 1 = 2,882.
const region R0{0x80000000, 0x10000};   // 256 MiB
const region R1{0x100000000, 0x40000};  // 1 GiB

TEST_P(PlacementTest, TakesTheSlotTheSeedNames) {
    const placement_case& c = GetParam();
    for (const region& r : c.map) fw.add_memory(r.start, r.pages, r.type, r.attribute);
    reporting_firmware = &fw;
    reversed_report = c.reversed_map;
    reported_regions = c.map;
    fw.boot_services()->GetMemoryMap = reporting_get_memory_map;
    zimg::no_soft_reserve = c.no_soft_reserve;

    uint64_t address = 0x1234;
    const EFI_STATUS status =
        zimg::allocate_pages_at_random_slot(c.size, c.alignment, &address, c.seed, EfiLoaderCode, 0, HIGHEST);
    ASSERT_EQ(status, c.expected_status);
    const uint64_t pages = zimg::align_up(c.size, 0x10000) / 4096;
    if (status == EFI_SUCCESS) {
        EXPECT_EQ(address, c.expected_address);
        // One allocation, at the slot, of the image's own pages and type.
        ASSERT_EQ(fw.page_calls().size(), 1u);
        EXPECT_EQ(fw.page_calls()[0].alloc_type, AllocateAddress);
        EXPECT_EQ(fw.page_calls()[0].memory_type, EfiLoaderCode);
        EXPECT_EQ(fw.page_calls()[0].pages, pages);
        EXPECT_TRUE(fw.pages_allocated(address, pages));
        zimg::free_pages_rounded(c.size, address);
    } else {
        EXPECT_EQ(address, 0x1234u);
        EXPECT_EQ(fw.calls("AllocatePages"), 0u);
    }
    // The private map copy is gone on every path.
    EXPECT_EQ(fw.leak_report(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Slots, PlacementTest,
    ::testing::Values(
        // R0 offers 2,882 slots at 64 KiB, R1 15,170: 18,052 in all.
        placement_case{"Seed0FirstSlotOfR0", {R0, R1}, 0x10000, 0, EFI_SUCCESS, 0x80000000},
        placement_case{"SeedHalfSlot6144OfR1", {R0, R1}, 0x10000, 0x80000000, EFI_SUCCESS, 0x118000000},
        placement_case{"SeedAllOnesLastSlotOfR1", {R0, R1}, 0x10000, 0xFFFFFFFF, EFI_SUCCESS, 0x13B410000},
        // Target 2,881 is the last slot of R0, 2,882 the first of R1 (seed = ceil(k * 2^32 / n)).
        placement_case{"LastSlotOfR0", {R0, R1}, 0x10000, 685453179, EFI_SUCCESS, 0x8B410000},
        placement_case{"FirstSlotOfR1", {R0, R1}, 0x10000, 685691101, EFI_SUCCESS, 0x100000000},
        // "nokaslr": 91 + 475 slots of 2 MiB.
        placement_case{"TwoMegabyteLastSlot", {R0, R1}, 0x200000, 0xFFFFFFFF, EFI_SUCCESS, 0x13B400000},
        placement_case{"TwoMegabyteFirstSlot", {R0, R1}, 0x200000, 0, EFI_SUCCESS, 0x80000000},
        placement_case{"AlignmentBelow64KIsRaised", {R0, R1}, 0x1000, 0xFFFFFFFF, EFI_SUCCESS, 0x13B410000},
        // Target 18,052 / 4,096 = 4: counted in 64 KiB slots, not 4 KiB ones.
        placement_case{"SeedOverRaisedAlignment", {R0, R1}, 0x1000, 0x100000, EFI_SUCCESS, 0x80040000},
        // One mirrored slot outweighs thousands of others.
        placement_case{"MirroredOnlySlot",
                       {R0, region{0xC0000000, 19440, EfiConventionalMemory, MORE_RELIABLE}, R1},
                       0x10000, 0, EFI_SUCCESS, 0xC0000000},
        placement_case{"MirroredLastSlotInMapOrder",
                       {region{0x40000000, 0x8000, EfiConventionalMemory, MORE_RELIABLE}, R0,
                        region{0xC0000000, 0x8000, EfiConventionalMemory, MORE_RELIABLE}, R1},
                       0x10000, 0xFFFFFFFF, EFI_SUCCESS, 0xC8000000 - IMAGE_SIZE},
        // A mirrored region too small for the image offers nothing, so all memory counts.
        placement_case{"MirroredWithoutSlotIsIgnored",
                       {R0, region{0xC0000000, 19439, EfiConventionalMemory, MORE_RELIABLE}, R1}, 0x10000,
                       0xFFFFFFFF, EFI_SUCCESS, 0x13B410000},
        placement_case{"ExactFitOneSlot", {region{0x80000000, 19440}}, 0x10000, 0xFFFFFFFF, EFI_SUCCESS, 0x80000000},
        placement_case{"OnePageShortNoSlot", {region{0x80000000, 19439}}, 0x10000, 0, EFI_OUT_OF_RESOURCES, 0},
        placement_case{"RegionAtZeroStartsAtTheAlignment", {region{0, 0x10000}}, 0x10000, 0, EFI_SUCCESS, 0x10000},
        placement_case{"RegionAtZeroTwoMegabytes", {region{0, 0x10000}}, 0x200000, 0, EFI_SUCCESS, 0x200000},
        // Cut at 2^48 - 1: 31,554 slots, the last at 0xFFFFFB410000.
        placement_case{"CutAtTwoToTheFortyEight", {region{0xFFFF80000000, 0x100000}}, 0x10000, 0xFFFFFFFF,
                       EFI_SUCCESS, 0xFFFFFB410000},
        placement_case{"CutAtTwoToTheFortyEightFirst", {region{0xFFFF80000000, 0x100000}}, 0x10000, 0, EFI_SUCCESS,
                       0xFFFF80000000},
        placement_case{"EntirelyAboveTheCut", {region{0x1000000000000, 0x100000}}, 0x10000, 0, EFI_OUT_OF_RESOURCES,
                       0},
        // A region whose end lies past 2^64 is cut at the highest address like any other, not
        // where its end wraps to.
        placement_case{"RunsPastTwoToTheSixtyFour",
                       {region{0xFFFF80000000, 0x100000, EfiConventionalMemory, EFI_MEMORY_WB, 0xFFFF000090000}},
                       0x10000, 0xFFFFFFFF, EFI_SUCCESS, 0xFFFFFB410000},
        // An empty region at 0 has no last byte: it offers nothing, rather than every slot up
        // to the highest address.
        placement_case{"EmptyRegionAtZero", {region{0, 16, EfiConventionalMemory, EFI_MEMORY_WB, 0}, R0, R1}, 0x10000,
                       0x80000000, EFI_SUCCESS, 0x118000000},
        // Map order, not address order: the last region listed is R0.
        placement_case{"MapOrderNotAddressOrder", {R0, R1}, 0x10000, 0xFFFFFFFF, EFI_SUCCESS, 0x8B410000, true},
        placement_case{"MapOrderSeed0", {R0, R1}, 0x10000, 0, EFI_SUCCESS, 0x100000000, true},
        // Ineligible memory never offers a slot, however large.
        placement_case{"HotPluggable", {region{0x80000000, 0x40000, EfiConventionalMemory,
                                               EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE}},
                       0x10000, 0, EFI_OUT_OF_RESOURCES, 0},
        placement_case{"SoftReserved", {region{0x80000000, 0x40000, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_SP}},
                       0x10000, 0, EFI_OUT_OF_RESOURCES, 0},
        placement_case{"SoftReservedWithNoSoftReserve",
                       {region{0x80000000, 0x40000, EfiConventionalMemory, EFI_MEMORY_WB | EFI_MEMORY_SP}}, 0x10000, 0,
                       EFI_SUCCESS, 0x80000000, false, true},
        placement_case{"LoaderData", {region{0x80000000, 0x40000, EfiLoaderData}}, 0x10000, 0, EFI_OUT_OF_RESOURCES,
                       0},
        placement_case{"BootServicesData", {region{0x80000000, 0x40000, EfiBootServicesData}}, 0x10000, 0,
                       EFI_OUT_OF_RESOURCES, 0},
        placement_case{"IneligibleBetweenEligible",
                       {R0, region{0xA0000000, 0x40000, EfiBootServicesData}, R1}, 0x10000, 0xFFFFFFFF, EFI_SUCCESS,
                       0x13B410000},
        // The size is rounded up to 64 KiB before the slots are counted: 0x10001 bytes would fit
        // at 0x80010000 too, 0x20000 only at the start.
        placement_case{"SizeRoundedUp", {region{0x80000000, 0x21}}, 0x10000, 0xFFFFFFFF, EFI_SUCCESS, 0x80000000,
                       false, false, 0x10001}),
    case_name<placement_case>);

// Both regions are eligible and large enough, so a failure in these tests comes from the injected
// fault or the altered map and not from a lack of memory.
class PlacementFailureTest : public StubTest {
protected:
    void SetUp() override {
        // The override hides the base version, so the base fixture has to be set up explicitly,
        // and before memory is added to it.
        StubTest::SetUp();
        fw.add_memory(R0.start, R0.pages);
        fw.add_memory(R1.start, R1.pages);
    }
};

// Seed 0 names the slot at 0x80000000. When the firmware refuses it, the status goes back to the
// caller and no other slot is tried, although thousands remain.
TEST_F(PlacementFailureTest, RefusedSlotEndsThePlacementWithThatStatus) {
    fw.fail("AllocatePages", 1, EFI_NOT_FOUND);
    uint64_t address = 0x1234;
    EXPECT_EQ(zimg::allocate_pages_at_random_slot(IMAGE_SIZE, 0x10000, &address, 0, EfiLoaderCode, 0, HIGHEST),
              EFI_NOT_FOUND);
    EXPECT_EQ(fw.calls("AllocatePages"), 1u);
    EXPECT_EQ(address, 0x1234u);
    // The map copy must also be released on this path, where the failure comes after the map was
    // read.
    EXPECT_EQ(fw.leak_report(), "");
}

// Two ways of not getting the map: the pool refuses the buffer, and its status is passed on, or
// the sizing call itself misbehaves, which has no error of its own to pass on.
TEST_F(PlacementFailureTest, MapNotTakenPassesItsStatusOn) {
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    uint64_t address = 0x1234;
    EXPECT_EQ(zimg::allocate_pages_at_random_slot(IMAGE_SIZE, 0x10000, &address, 0, EfiLoaderCode, 0, HIGHEST),
              EFI_OUT_OF_RESOURCES);
    // The injected result is a success. A sizing call is expected to fail with
    // EFI_BUFFER_TOO_SMALL, so an answer of success gives no usable size and becomes
    // EFI_LOAD_ERROR.
    fw.fail("GetMemoryMap", 1, EFI_SUCCESS);
    EXPECT_EQ(zimg::allocate_pages_at_random_slot(IMAGE_SIZE, 0x10000, &address, 0, EfiLoaderCode, 0, HIGHEST),
              EFI_LOAD_ERROR);
    EXPECT_EQ(address, 0x1234u);
    EXPECT_EQ(fw.calls("AllocatePages"), 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

// A firmware whose reading call reports an empty map, descriptors laid out closer than a
// descriptor's own 40 bytes, or a descriptor size of 0.
enum class broken_map { empty, short_descriptors, zero_descriptor_size };
broken_map broken;
EFI_STATUS EFIAPI broken_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize,
                                        UINT32* dver) {
    const EFI_STATUS status = reporting_firmware->get_memory_map(size, map, key, dsize, dver);
    if (broken == broken_map::zero_descriptor_size) *dsize = 0;
    if (status == EFI_SUCCESS && broken == broken_map::empty) *size = 0;
    return status;
}

// A walk over the map that never advances would run until the test runner's limit; the test
// ends at once instead, with a message.
extern "C" void walk_did_not_finish(int) {
    static const char message[] = "a walk over the memory map did not finish\n";
    (void)!write(STDERR_FILENO, message, sizeof(message) - 1);
    _exit(1);
}
struct walk_watchdog {
    walk_watchdog() {
        signal(SIGALRM, walk_did_not_finish);
        alarm(10);
    }
    ~walk_watchdog() {
        alarm(0);
        signal(SIGALRM, SIG_DFL);
    }
};

TEST_F(PlacementFailureTest, EmptyOrShapelessMapOffersNoSlot) {
    reporting_firmware = &fw;
    fw.boot_services()->GetMemoryMap = broken_get_memory_map;
    const walk_watchdog watchdog;
    for (broken_map b : {broken_map::empty, broken_map::short_descriptors, broken_map::zero_descriptor_size}) {
        SCOPED_TRACE(static_cast<int>(b));
        broken = b;
        // Overlapping 40-byte descriptors at a 32-byte stride: each one's Attribute is the next
        // one's Type, so a walk that took them would find conventional memory.
        fw.set_descriptor_size(b == broken_map::short_descriptors ? 32 : 48);
        uint64_t address = 0x1234;
        EXPECT_EQ(zimg::allocate_pages_at_random_slot(IMAGE_SIZE, 0x10000, &address, 0, EfiLoaderCode, 0, HIGHEST),
                  EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(zimg::allocate_lowest_fitting_pages(0x10000, 0x10000, &address, 0), EFI_NOT_FOUND);
        EXPECT_EQ(address, 0x1234u);
    }
    EXPECT_EQ(fw.calls("AllocatePages"), 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

// R0 lies wholly below the lower bound, and R1 is cut from 1 GiB to its first 256 MiB. The highest
// seed then takes the last slot that ends within the bound, and seed 0 the first one at the lower
// bound.
TEST_F(PlacementFailureTest, LowestAndHighestBoundTheSlots) {
    uint64_t address = 0;
    // Nothing below 0x100000000 and nothing ending above 0x110000000 - 1.
    ASSERT_EQ(zimg::allocate_pages_at_random_slot(IMAGE_SIZE, 0x10000, &address, 0xFFFFFFFF, EfiLoaderCode,
                                                  0x100000000, 0x10FFFFFFF),
              EFI_SUCCESS);
    // This is 0x10B410000. Without the upper bound the same seed would reach 0x13B410000.
    EXPECT_EQ(address, 0x110000000 - IMAGE_SIZE);
    // Freed first so that the second placement sees R1 whole again, not split by this allocation.
    zimg::free_pages_rounded(IMAGE_SIZE, address);
    ASSERT_EQ(zimg::allocate_pages_at_random_slot(IMAGE_SIZE, 0x10000, &address, 0, EfiLoaderCode, 0x100000000,
                                                  0x10FFFFFFF),
              EFI_SUCCESS);
    EXPECT_EQ(address, 0x100000000u);
    zimg::free_pages_rounded(IMAGE_SIZE, address);
    EXPECT_EQ(fw.leak_report(), "");
}

}  // namespace
