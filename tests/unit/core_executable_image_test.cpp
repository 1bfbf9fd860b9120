// Making the inflated image executable: the cache-maintenance skip rules and line count through
// the recording arch double, and both memory-attribute branches.
#include <gtest/gtest.h>

#include <tuple>

#include "arch/host/arch_double.h"
#include "arch/host/payload_double.h"
#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "core/executable_image.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_memory_attribute.h"
#include "stub_test.h"

namespace {

using zimg::arch_double::operation_kind;
using K = operation_kind;

// Checks prepare_image_for_execution by what it leaves behind: the register reads, cache
// operations and barriers recorded by the arch double, and the requests received by the fake
// Memory Attribute protocol. Each test first sets the register values and the code size, then
// makes the call and compares the records in order. The cache tests run without the protocol. The
// attribute tests start with IDC set, which removes the cleaning step and leaves the permission
// changes as the main subject.
constexpr uint64_t IDC = 1ull << 28;
// Places the data cache line size of CTR_EL0, given as the log2 of a count of 4-byte words: 4
// means 16 words, or 64 bytes.
constexpr uint64_t dminline(uint64_t log2_words) { return log2_words << 16; }
// Builds a CLIDR_EL1 value from three 3-bit fields, so each argument has to stay at or below 7.
// The arguments go from the lowest field to the highest.
constexpr uint64_t clidr(uint64_t louis, uint64_t loc, uint64_t louu) { return louis << 21 | loc << 24 | louu << 27; }

constexpr uint64_t BASE = 0x80000000;
// A multiple of 4096 and of every line size used below, so line counts divide evenly and the data
// region starts on a page boundary.
constexpr uint32_t CODE_SIZE = 0x2D90000;
constexpr uint64_t IMAGE_SIZE = 0x4BF0000;

class ExecutableImageTest : public StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        // Nothing is inflated here; the payload is set only to pass CODE_SIZE along. The array is
        // static so that its address stays valid after SetUp returns.
        static const uint8_t no_payload[4] = {};
        zimg::set_payload_for_test(no_payload, no_payload + 4, CODE_SIZE);
    }
};

// With lines at 0 the row expects no cleaning and line_size is not looked at. Every row with lines
// also has clidr_read set, which the test relies on when it indexes the records.
struct cache_case {
    const char* name;
    uint64_t ctr;
    uint64_t clidr;
    bool clidr_read;
    uint64_t lines;  // 0: no cleaning
    uint64_t line_size;
};

void PrintTo(const cache_case& c, std::ostream* os) { *os << c.name; }

class CacheTest : public ExecutableImageTest, public ::testing::WithParamInterface<cache_case> {};

TEST_P(CacheTest, CleansTheCodeRegionOnlyWhenTheRegistersAskForIt) {
    const cache_case& c = GetParam();
    zimg::arch_double::reset(c.ctr, c.clidr);
    zimg::prepare_image_for_execution(BASE, IMAGE_SIZE);

    // CTR_EL0 is read first in every row, because its IDC bit decides whether CLIDR_EL1 matters at
    // all.
    std::vector<operation_kind> expected = {K::read_ctr_el0};
    if (c.clidr_read) expected.push_back(K::read_clidr_el1);
    if (c.lines) {
        // The double records the whole cleaning loop as one entry with a count and a stride. The
        // barrier after it completes the cleaning before the instruction cache is invalidated.
        expected.push_back(K::dc_civac);
        expected.push_back(K::dsb_ish);
    }
    // These three are expected in every row, cleaning or not: even with IDC set, stale
    // instructions must be dropped and the pipeline resynchronised.
    for (K k : {K::ic_ialluis, K::dsb_ish, K::isb}) expected.push_back(k);
    // Fatal on a mismatch, because the index 2 below holds the cleaning run only if the two
    // register reads came before it.
    ASSERT_EQ(zimg::arch_double::kinds(), expected);

    if (c.lines) {
        const auto& run = zimg::arch_double::operations()[2];
        EXPECT_EQ(run.first_address, BASE);
        EXPECT_EQ(run.count, c.lines);
        EXPECT_EQ(run.stride, c.line_size);
        EXPECT_TRUE(run.evenly_spaced);
        // First address, count, even spacing and last address together show that the code region
        // is covered without a gap and that no line of the data region is touched.
        EXPECT_EQ(run.last_address, BASE + CODE_SIZE - c.line_size);
    }
    // No Memory Attribute protocol: silence.
    EXPECT_EQ(fw.console_lines(), "");
}

// Cleaning happens when IDC is clear, the level of coherence is not zero, and at least one of the
// two unification levels is not zero. So clidr(0, 1, 0) skips it, while clidr(1, 1, 0) and
// clidr(0, 2, 1) do not.
INSTANTIATE_TEST_SUITE_P(
    Registers, CacheTest,
    ::testing::Values(
        // IDC: no cleaning, and CLIDR_EL1 is not even read.
        cache_case{"IdcSet", IDC | dminline(4), clidr(1, 1, 1), false, 0, 0},
        cache_case{"NoCacheLevels", dminline(4), 0, true, 0, 0},
        cache_case{"NoLevelOfCoherence", dminline(4), clidr(0, 0, 1), true, 0, 0},
        cache_case{"NoLevelOfUnification", dminline(4), clidr(0, 1, 0), true, 0, 0},
        // 0x2D90000 bytes in 64-byte lines: 746,496 of them.
        cache_case{"InnerShareableUnification", dminline(4), clidr(1, 1, 0), true, 746496, 64},
        cache_case{"UniprocessorUnification", dminline(4), clidr(0, 2, 1), true, 746496, 64},
        cache_case{"SmallestLine16Bytes", dminline(2), clidr(1, 1, 1), true, CODE_SIZE / 16, 16},
        cache_case{"Line2KiB", dminline(9), clidr(1, 1, 1), true, CODE_SIZE / 2048, 2048},
        // DIC is not consulted.
        cache_case{"DicIgnored", (1ull << 29) | dminline(4), clidr(1, 1, 1), true, 746496, 64}),
    case_name<cache_case>);

// ---- Memory attributes ----

// A request as the model recorded it: member, base, length, attributes (given or answered), status.
using call = std::tuple<std::string, uint64_t, uint64_t, uint64_t, EFI_STATUS>;
// Flattens the model's records into tuples, so one comparison covers the order, the number and
// every field of the requests.
std::vector<call> requests(const fakefw::FakeMemoryAttribute& model) {
    std::vector<call> out;
    for (const auto& c : model.calls()) out.emplace_back(c.member, c.base, c.length, c.attributes, c.status);
    return out;
}

// Its value, 0x800000000000000f, is what the warning for a refused Get prints.
constexpr EFI_STATUS REFUSED = EFI_ACCESS_DENIED;
constexpr uint64_t DATA = BASE + CODE_SIZE;
constexpr uint64_t DATA_SIZE = IMAGE_SIZE - CODE_SIZE;

// The refusal covers the whole image, so it hits the first request of the named kind; a refused
// Set is therefore the read-only request on the code.
struct attribute_case {
    const char* name;
    uint64_t mapped_attributes;  // how the firmware mapped the image's pages
    const char* refused;         // member that refuses its request, or nullptr
    std::vector<call> expected;
    const char* expected_console;
};

void PrintTo(const attribute_case& c, std::ostream* os) { *os << c.name; }

class AttributeTest : public ExecutableImageTest, public ::testing::WithParamInterface<attribute_case> {
protected:
    void SetUp() override {
        ExecutableImageTest::SetUp();
        // With IDC set, only the CTR_EL0 read, the invalidation and its barriers remain of the
        // cache work.
        zimg::arch_double::reset(IDC, 0);
    }
};

TEST_P(AttributeTest, CodeEndsReadOnlyExecutableAndDataNonExecutable) {
    const attribute_case& c = GetParam();
    fakefw::FakeMemoryAttribute attributes(fw, c.mapped_attributes);
    if (c.refused) attributes.refuse(c.refused, BASE, IMAGE_SIZE, REFUSED);
    zimg::prepare_image_for_execution(BASE, IMAGE_SIZE);

    EXPECT_EQ(requests(attributes), c.expected);
    EXPECT_EQ(fw.console_lines(), c.expected_console);
    // Checks the resulting state at the first and last page of each region, which would expose a
    // boundary that is off by a page. After a refusal the pages may keep their old mapping, so
    // those rows rely on the request list.
    if (!c.refused) {
        EXPECT_EQ(attributes.at(BASE) & (EFI_MEMORY_RO | EFI_MEMORY_XP), EFI_MEMORY_RO);
        EXPECT_EQ(attributes.at(DATA - 4096) & (EFI_MEMORY_RO | EFI_MEMORY_XP), EFI_MEMORY_RO);
        EXPECT_EQ(attributes.at(DATA) & (EFI_MEMORY_RO | EFI_MEMORY_XP), EFI_MEMORY_XP);
        EXPECT_EQ(attributes.at(BASE + IMAGE_SIZE - 4096) & EFI_MEMORY_XP, EFI_MEMORY_XP);
    }
    EXPECT_EQ(fw.leak_report(), "");
}

// One Get on the whole image picks the branch by its XP bit. RO is set before XP is cleared, so
// code mapped non-executable does not become executable while still writable. A refused Get or a
// refused RO request ends the sequence; in the GetRefused row the recorded attributes are 0.
INSTANTIATE_TEST_SUITE_P(
    Branches, AttributeTest,
    ::testing::Values(
        // Mapped non-executable: the code gets RO, then loses XP; the data keeps its XP.
        attribute_case{"MappedNonExecutable",
                       EFI_MEMORY_XP,
                       nullptr,
                       {{"Get", BASE, IMAGE_SIZE, EFI_MEMORY_XP, EFI_SUCCESS},
                        {"Set", BASE, CODE_SIZE, EFI_MEMORY_RO, EFI_SUCCESS},
                        {"Clear", BASE, CODE_SIZE, EFI_MEMORY_XP, EFI_SUCCESS}},
                       ""},
        // Mapped executable: the code gets RO, the data gets XP.
        attribute_case{"MappedExecutable",
                       0,
                       nullptr,
                       {{"Get", BASE, IMAGE_SIZE, 0, EFI_SUCCESS},
                        {"Set", BASE, CODE_SIZE, EFI_MEMORY_RO, EFI_SUCCESS},
                        {"Set", DATA, DATA_SIZE, EFI_MEMORY_XP, EFI_SUCCESS}},
                       ""},
        // Only XP of the answer is looked at.
        attribute_case{"OnlyXpIsLookedAt",
                       EFI_MEMORY_RP,
                       nullptr,
                       {{"Get", BASE, IMAGE_SIZE, EFI_MEMORY_RP, EFI_SUCCESS},
                        {"Set", BASE, CODE_SIZE, EFI_MEMORY_RO, EFI_SUCCESS},
                        {"Set", DATA, DATA_SIZE, EFI_MEMORY_XP, EFI_SUCCESS}},
                       ""},
        attribute_case{"GetRefused",
                       EFI_MEMORY_XP,
                       "Get",
                       {{"Get", BASE, IMAGE_SIZE, 0, REFUSED}},
                       "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x800000000000000f\n"},
        // A refused RO request: one warning, no XP change in either direction.
        attribute_case{"ReadOnlyRefusedNonExecutable",
                       EFI_MEMORY_XP,
                       "Set",
                       {{"Get", BASE, IMAGE_SIZE, EFI_MEMORY_XP, EFI_SUCCESS},
                        {"Set", BASE, CODE_SIZE, EFI_MEMORY_RO, REFUSED}},
                       "EFI stub: WARNING: Failed to remap code region read-only\n"},
        attribute_case{"ReadOnlyRefusedExecutable",
                       0,
                       "Set",
                       {{"Get", BASE, IMAGE_SIZE, 0, EFI_SUCCESS}, {"Set", BASE, CODE_SIZE, EFI_MEMORY_RO, REFUSED}},
                       "EFI stub: WARNING: Failed to remap code region read-only\n"},
        attribute_case{"ClearXpRefused",
                       EFI_MEMORY_XP,
                       "Clear",
                       {{"Get", BASE, IMAGE_SIZE, EFI_MEMORY_XP, EFI_SUCCESS},
                        {"Set", BASE, CODE_SIZE, EFI_MEMORY_RO, EFI_SUCCESS},
                        {"Clear", BASE, CODE_SIZE, EFI_MEMORY_XP, REFUSED}},
                       "EFI stub: WARNING: Failed to remap code region executable\n"}),
    case_name<attribute_case>);

TEST_F(AttributeTest, RefusedDataXpWarns) {
    fakefw::FakeMemoryAttribute attributes(fw, 0);
    // Only the data range is refused, so the read-only request on the code succeeds and the third
    // request, XP on the data, fails. The code keeps its RO: nothing is rolled back.
    attributes.refuse("Set", DATA, DATA_SIZE, REFUSED);
    zimg::prepare_image_for_execution(BASE, IMAGE_SIZE);
    ASSERT_EQ(attributes.calls().size(), 3u);
    EXPECT_EQ(attributes.calls()[2].status, REFUSED);
    EXPECT_EQ(attributes.at(BASE), EFI_MEMORY_RO);
    EXPECT_EQ(attributes.at(DATA), 0u);  // the data stays executable
    EXPECT_EQ(fw.console_lines(), "EFI stub: WARNING: Failed to remap data region non-executable\n");
}

TEST_F(AttributeTest, AttributesFollowTheCacheMaintenance) {
    fakefw::FakeMemoryAttribute attributes(fw, 0);
    // The hook stores how many operations were recorded when Get arrives. An equal count at the
    // end means none came later, and the initial 0 would fail the comparison if the hook never
    // ran.
    size_t operations_at_get = 0;
    fw.before("MemoryAttribute.GetMemoryAttributes", 1,
              [&] { operations_at_get = zimg::arch_double::operations().size(); });
    zimg::prepare_image_for_execution(BASE, IMAGE_SIZE);
    EXPECT_EQ(operations_at_get, zimg::arch_double::operations().size());
    EXPECT_EQ(zimg::arch_double::operations().back().kind, K::isb);
}

TEST_F(AttributeTest, CodeSizeBeyondTheImageIsCutToTheImage) {
    fakefw::FakeMemoryAttribute attributes(fw, EFI_MEMORY_XP);
    // Replaces the IDC setting from SetUp, so that cleaning takes place and its length can be
    // checked.
    zimg::arch_double::reset(dminline(4), clidr(1, 1, 1));
    zimg::prepare_image_for_execution(BASE, 0x10000);
    // The code size is 0x2D90000 but the image has only 0x10000 bytes, so 1024 lines of 64 bytes
    // are cleaned.
    EXPECT_EQ(zimg::arch_double::operations()[2].count, 0x10000u / 64);
    // Code fills the whole image here, so the requests stop at its end and none is made for a data
    // region.
    EXPECT_EQ(requests(attributes), (std::vector<call>{{"Get", BASE, 0x10000, EFI_MEMORY_XP, EFI_SUCCESS},
                                                     {"Set", BASE, 0x10000, EFI_MEMORY_RO, EFI_SUCCESS},
                                                     {"Clear", BASE, 0x10000, EFI_MEMORY_XP, EFI_SUCCESS}}));
}

// An error other than a missing protocol is treated like its absence: one lookup, no retry and no
// warning.
TEST_F(ExecutableImageTest, LocateProtocolFailureIsSilent) {
    zimg::arch_double::reset(IDC, 0);
    fw.fail("LocateProtocol", 1, EFI_DEVICE_ERROR);
    zimg::prepare_image_for_execution(BASE, IMAGE_SIZE);
    EXPECT_EQ(fw.calls("LocateProtocol"), 1u);
    EXPECT_EQ(fw.console_lines(), "");
}

}  // namespace
