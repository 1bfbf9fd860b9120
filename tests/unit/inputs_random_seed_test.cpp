// The random-seed table: RNG bytes, the consumed "RandomSeed" variable and an earlier stage's
// seed merged into one table, and what is wiped, freed and kept on every other outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_rng.h"
#include "inputs/random_seed.h"
#include "stub_test.h"

namespace {

using zimg::RANDOM_SEED_TABLE_GUID;
using zimg::random_seed_table;

// Used to create the variable. Its deletion is expected with attributes 0 and no data instead.
constexpr uint32_t seed_variable_attributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const char* const no_seed_line = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
const char* const no_memory_line = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
// There is no newline at the end, so in the expected console text this piece has to come last.
const char* const retaining_line = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Byte i is first + i cut to 8 bits, the same rising run that the fake RNG delivers from its
// fill_byte.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Tests set up any mix of RNG, variable and earlier table, run install_random_seed_table(), and
// compare the published seed with the size of its block. The two differ whenever room was reserved
// for a source that then gave nothing.
class random_seed_test : public StubTest {
protected:
    random_seed_test() : StubTest(10) {}
    void TearDown() override {
        expect_no_leaks(false);
        StubTest::TearDown();
    }

    void set_seed_variable(const std::vector<uint8_t>& bytes) {
        fw.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, seed_variable_attributes, bytes);
    }
    // An earlier stage's table in pool, as a loader leaves it.
    random_seed_table* install_earlier_table(uint32_t seed_size, uint32_t bytes_present) {
        void* block = nullptr;
        // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void.
        // The allocation does not count as an AllocatePool call, so failures injected into call 1
        // hit the code under test.
        EXPECT_EQ(fw.allocate_pool(EfiACPIReclaimMemory, 4 + bytes_present, &block), EFI_SUCCESS);
        auto* table = static_cast<random_seed_table*>(block);
        table->seed_size = seed_size;
        const std::vector<uint8_t> seed = pattern(bytes_present, 0xC0);
        std::copy(seed.begin(), seed.end(), table->seed_bytes);  // an empty seed has no data()
        fw.set_configuration_table(RANDOM_SEED_TABLE_GUID, table);
        return table;
    }
    const random_seed_table* installed() const {
        return static_cast<const random_seed_table*>(fw.configuration_table(RANDOM_SEED_TABLE_GUID));
    }
    // Reads as many bytes as the table claims, so it needs a published table whose size is
    // truthful.
    std::vector<uint8_t> installed_seed() const {
        const random_seed_table* table = installed();
        return std::vector<uint8_t>(table->seed_bytes, table->seed_bytes + table->seed_size);
    }
    // This is the capacity, size word included. It gives 0 when the table is not a live pool
    // block.
    uint64_t installed_block_size() const {
        const auto* block = fw.pool_block(installed());
        return block ? block->size : 0;
    }
};

// The block is 4 + 32 = 36 bytes, and one call for the raw algorithm is enough when it succeeds.
TEST_F(random_seed_test, RngBytesAlone) {
    fakefw::FakeRng rng(fw);
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->seed_size, 32u);
    EXPECT_EQ(installed_seed(), pattern(32, rng.fill_byte));
    EXPECT_EQ(installed_block_size(), 36u);
    EXPECT_EQ(fw.pool_block(installed())->type, EfiACPIReclaimMemory);
    ASSERT_EQ(rng.calls().size(), 1u);
    EXPECT_FALSE(rng.calls()[0].default_algorithm);
    EXPECT_EQ(std::memcmp(&rng.calls()[0].algorithm, &EFI_RNG_ALGORITHM_RAW, 16), 0);
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(random_seed_test, DefaultAlgorithmWhenRawIsUnsupported) {
    fakefw::FakeRng rng(fw);
    // With no algorithm on offer the raw request is refused as unsupported. The answer queued next
    // is therefore used by the second call, which names no algorithm.
    rng.algorithms.clear();
    rng.push({EFI_SUCCESS, pattern(32, 0x50)});
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_SUCCESS);
    ASSERT_EQ(rng.calls().size(), 2u);
    EXPECT_FALSE(rng.calls()[0].default_algorithm);
    EXPECT_TRUE(rng.calls()[1].default_algorithm);
    EXPECT_EQ(installed_seed(), pattern(32, 0x50));
}

// Room for 32 RNG bytes is reserved before the RNG is asked. When it fails, the variable's 64
// bytes start at offset 0 and the seed size is 64, while the block keeps its 4 + 32 + 64 = 100
// bytes. The 0x99 bytes must not show up in the seed.
TEST_F(random_seed_test, FailingRngLeavesRoomButTheVariableComesFirst) {
    fakefw::FakeRng rng(fw);
    rng.push({EFI_DEVICE_ERROR, pattern(32, 0x99)});  // a failing driver may leave bytes behind
    set_seed_variable(pattern(64, 1));
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(rng.calls().size(), 1u);  // only EFI_UNSUPPORTED is tried again
    EXPECT_EQ(installed_seed(), pattern(64, 1));
    EXPECT_EQ(installed_block_size(), 4u + 32 + 64);
    EXPECT_EQ(fw.variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID), nullptr);
}

// A seed may be used once only, so the variable has to be gone afterwards. The single SetVariable
// call has no attributes and no data, which is how UEFI deletes a variable.
TEST_F(random_seed_test, VariableAloneIsConsumed) {
    set_seed_variable(pattern(48, 7));
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_seed(), pattern(48, 7));
    EXPECT_EQ(installed_block_size(), 4u + 48);
    EXPECT_EQ(fw.variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID), nullptr);
    ASSERT_EQ(fw.set_variable_calls().size(), 1u);
    const auto& deletion = fw.set_variable_calls()[0];
    EXPECT_EQ(deletion.name, u"RandomSeed");
    EXPECT_TRUE(deletion.guid == fakefw::GuidKey(RANDOM_SEED_TABLE_GUID));
    EXPECT_EQ(deletion.attributes, 0u);
    EXPECT_TRUE(deletion.data.empty());
}

TEST_F(random_seed_test, RngThenVariableThenEarlierSeed) {
    fakefw::FakeRng rng(fw);
    set_seed_variable(pattern(8, 0x70));
    // 512 is the largest earlier seed that is still merged; the next test shows 513 being left
    // out.
    random_seed_table* earlier = install_earlier_table(512, 512);
    // Copied now, because the earlier block is wiped and freed during the call.
    const std::vector<uint8_t> earlier_seed(earlier->seed_bytes, earlier->seed_bytes + 512);
    // The earlier table is wiped before it is freed, and only once the new one is in place.
    bool wiped_before_free = false;
    // The hook runs just before the first FreePool, the last moment at which the old block can
    // still be read. By then the new table must be published, so that the firmware never points at
    // a wiped or freed seed.
    fw.before("FreePool", 1, [&] {
        EXPECT_NE(installed(), earlier);
        EXPECT_EQ(earlier->seed_size, 512u);  // its size word stays
        wiped_before_free = std::vector<uint8_t>(earlier->seed_bytes, earlier->seed_bytes + 512) ==
                            std::vector<uint8_t>(512, 0);
    });

    EXPECT_EQ(zimg::install_random_seed_table(), EFI_SUCCESS);
    std::vector<uint8_t> expected = pattern(32, rng.fill_byte);
    const std::vector<uint8_t> variable = pattern(8, 0x70);
    expected.insert(expected.end(), variable.begin(), variable.end());
    expected.insert(expected.end(), earlier_seed.begin(), earlier_seed.end());
    EXPECT_EQ(installed_seed(), expected);
    // 4 + 32 + 8 + 512 = 556 bytes, all of them used this time.
    EXPECT_EQ(installed_block_size(), 4u + 32 + 8 + 512);
    EXPECT_TRUE(wiped_before_free);
    // The pointer is dangling by now and serves only as a key for the lookup.
    EXPECT_EQ(fw.pool_block(earlier), nullptr);
}

TEST_F(random_seed_test, OversizedEarlierSeedIsReplacedNotMerged) {
    fakefw::FakeRng rng(fw);
    // Only 16 of the claimed 513 bytes exist, so copying or wiping by the claimed size would run
    // past the block.
    random_seed_table* earlier = install_earlier_table(513, 16);
    const std::vector<uint8_t> earlier_bytes(earlier->seed_bytes, earlier->seed_bytes + 16);
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_seed(), pattern(32, rng.fill_byte));
    EXPECT_EQ(installed_block_size(), 36u);
    // Neither wiped nor freed: it is no longer published, but it is not this stub's to free.
    ASSERT_NE(fw.pool_block(earlier), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(earlier->seed_bytes, earlier->seed_bytes + 16), earlier_bytes);
    // The block is deliberately still allocated, so it has to be excused before the leak check in
    // TearDown.
    fw.keep_pool(earlier);
}

// A size of 0 adds nothing to merge and is handled like an oversized one: the table is replaced
// but its block is left allocated.
TEST_F(random_seed_test, EmptyEarlierSeedIsReplacedNotFreed) {
    fakefw::FakeRng rng(fw);
    random_seed_table* earlier = install_earlier_table(0, 0);
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_block_size(), 36u);
    EXPECT_NE(fw.pool_block(earlier), nullptr);
    fw.keep_pool(earlier);
}

// An earlier table is not a source by itself. With neither RNG nor variable the call ends before
// allocating anything and prints nothing.
TEST_F(random_seed_test, NoSourceLeavesAnEarlierTableAlone) {
    random_seed_table* earlier = install_earlier_table(16, 16);
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(fw.calls("AllocatePool"), 0u);
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(random_seed_test, RngFoundWithoutAnInterfaceCountsAsAbsent) {
    (void)fw.install(fw.new_handle(), EFI_RNG_PROTOCOL::guid, nullptr);
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_NOT_FOUND);
    // The second run adds a variable, which shows that the null interface neither blocks the other
    // source nor reserves space.
    set_seed_variable(pattern(8, 3));
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed_seed(), pattern(8, 3));
    EXPECT_EQ(installed_block_size(), 4u + 8);  // no room for RNG bytes
    EXPECT_EQ(fw.console_lines(), "");
}

// The RNG exists, so a block is allocated, but no bytes arrive. The RNG's own status is returned,
// and the earlier seed must remain intact because it is still published.
TEST_F(random_seed_test, NothingGatheredKeepsTheEarlierTable) {
    fakefw::FakeRng rng(fw);
    rng.push({EFI_DEVICE_ERROR, {}});
    random_seed_table* earlier = install_earlier_table(16, 16);
    const std::vector<uint8_t> earlier_bytes(earlier->seed_bytes, earlier->seed_bytes + 16);
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_DEVICE_ERROR);
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(earlier->seed_size, 16u);
    EXPECT_EQ(std::vector<uint8_t>(earlier->seed_bytes, earlier->seed_bytes + 16), earlier_bytes);
    EXPECT_EQ(fw.console_lines(), std::string(no_seed_line) + retaining_line);
}

// The allocation comes before the RNG is asked, hence no RNG calls. The retaining message depends
// only on an earlier table being there, even one claiming 600 bytes, which is over the merge
// limit.
TEST_F(random_seed_test, AllocationFailureMentionsAnyEarlierTable) {
    fakefw::FakeRng rng(fw);
    random_seed_table* earlier = install_earlier_table(600, 16);  // would not have been merged
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(rng.calls().size(), 0u);
    EXPECT_EQ(fw.console_lines(), std::string(no_memory_line) + retaining_line);
}

TEST_F(random_seed_test, AllocationFailureWithoutEarlierTable) {
    fakefw::FakeRng rng(fw);
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_lines(), no_memory_line);
}

// The new block as it is handed to FreePool on the discard path.
std::vector<uint8_t> discarded_block;
EFI_STATUS(EFIAPI* firmware_free_pool)(void*);
// Copies the block before forwarding, since it cannot be read after the free. It is a plain
// function with global state because it takes the place of a firmware function pointer. A block
// the fake does not know is forwarded unrecorded.
EFI_STATUS EFIAPI record_free_pool(void* block) {
    if (const auto* info = fakefw::FakeFirmware::current->pool_block(block)) {
        const auto* bytes = static_cast<const uint8_t*>(block);
        discarded_block.assign(bytes, bytes + info->size);
    }
    return firmware_free_pool(block);
}

// A seed that cannot be deleted would turn up again at the next boot, so it is not used, and the
// error from SetVariable becomes the result.
TEST_F(random_seed_test, UndeletableVariableIsNeverUsed) {
    set_seed_variable(pattern(24, 0x40));
    fw.fail("SetVariable", 1, EFI_WRITE_PROTECTED);
    discarded_block.clear();
    // The original has to be saved before it is replaced, or the recorder would end up calling
    // itself.
    firmware_free_pool = fw.boot_services()->FreePool;
    fw.boot_services()->FreePool = record_free_pool;
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_WRITE_PROTECTED);
    EXPECT_EQ(installed(), nullptr);
    // The whole block is wiped before it goes back.
    EXPECT_EQ(discarded_block, std::vector<uint8_t>(4 + 24, 0));
    EXPECT_EQ(fw.console_lines(), no_seed_line);
}

// A variable store whose read of the seed reports more bytes than it holds.
EFI_STATUS(EFIAPI* firmware_get_variable)(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, void*);
EFI_STATUS EFIAPI over_reporting_read(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                      void* data) {
    const EFI_STATUS status = firmware_get_variable(name, guid, attributes, size, data);
    if (status == EFI_SUCCESS && data != nullptr) *size += 1000;
    return status;
}

struct variable_read_case {
    const char* name;
    const char* failing_service;  // nullptr: none fails
    unsigned nth;
    EFI_STATUS status;
    bool over_reporting;
    bool used;  // the variable's 24 bytes follow the RNG's and the variable is gone
};
void PrintTo(const variable_read_case& c, std::ostream* os) { *os << c.name; }

const variable_read_case variable_read_cases[] = {
    {"undeletable variable", "SetVariable", 1, EFI_WRITE_PROTECTED, false, false},
    {"failing read", "GetVariable", 2, EFI_DEVICE_ERROR, false, false},
    {"read reporting more than the probe", nullptr, 0, EFI_SUCCESS, true, true},
};

class random_seed_variable_read_test : public random_seed_test,
                                       public ::testing::WithParamInterface<variable_read_case> {};

TEST_P(random_seed_variable_read_test, CountsOnlyADeletedSeedAndNoMoreThanWasProbed) {
    const variable_read_case& c = GetParam();
    fakefw::FakeRng rng(fw);
    set_seed_variable(pattern(24, 0x40));
    if (c.failing_service != nullptr) fw.fail(c.failing_service, c.nth, c.status);
    if (c.over_reporting) {
        firmware_get_variable = fw.runtime_services()->GetVariable;
        fw.runtime_services()->GetVariable = over_reporting_read;
    }
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    ASSERT_EQ(installed()->seed_size, c.used ? 32u + 24 : 32u);
    EXPECT_EQ(installed_block_size(), 4u + 32 + 24);
    std::vector<uint8_t> expected = pattern(32, rng.fill_byte);
    const std::vector<uint8_t> variable = pattern(24, 0x40);
    if (c.used) expected.insert(expected.end(), variable.begin(), variable.end());
    EXPECT_EQ(installed_seed(), expected);
    // Bytes not counted are zero, not what the pool or a failed read left there.
    const uint8_t* behind = installed()->seed_bytes + 32;
    if (!c.used) EXPECT_EQ(std::vector<uint8_t>(behind, behind + 24), std::vector<uint8_t>(24, 0));
    // A seed that was not used stays for the next boot, and one that could not be read is
    // never deleted.
    EXPECT_EQ(fw.variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID) == nullptr, c.used);
}

INSTANTIATE_TEST_SUITE_P(reads, random_seed_variable_read_test, ::testing::ValuesIn(variable_read_cases),
                         case_name<variable_read_case>);

// Publishing is the last step that can fail. The earlier table may therefore be wiped only after
// it has succeeded.
TEST_F(random_seed_test, FailedInstallationDiscardsTheNewBlock) {
    fakefw::FakeRng rng(fw);
    random_seed_table* earlier = install_earlier_table(16, 16);
    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(zimg::install_random_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(installed(), earlier);
    EXPECT_EQ(earlier->seed_bytes[0], 0xC0);  // not wiped: it is still the published seed
    EXPECT_EQ(fw.console_lines(), std::string(no_seed_line) + retaining_line);
}

// A variable store that reports a seed too large for a signed 32-bit capacity.
uint64_t requested_pool_size;
EFI_STATUS(EFIAPI* firmware_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void**);
// Notes the size before forwarding, so it is known even though the allocation fails.
EFI_STATUS EFIAPI record_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** block) {
    requested_pool_size = size;
    return firmware_allocate_pool(type, size, block);
}
// Answers only the size query and never delivers data, so the run has to stop at the allocation.
EFI_STATUS EFIAPI huge_seed_probe(const CHAR16*, const EFI_GUID*, UINT32*, UINTN* size, void*) {
    *size = 0x7FFFFFF0;  // with the RNG's 32 bytes past 2^31 - 1
    return EFI_BUFFER_TOO_SMALL;
}

TEST_F(random_seed_test, CapacityPastInt32NeverWrapsToASmallBlock) {
    fakefw::FakeRng rng(fw);
    fw.runtime_services()->GetVariable = huge_seed_probe;
    firmware_allocate_pool = fw.boot_services()->AllocatePool;
    fw.boot_services()->AllocatePool = record_allocate_pool;
    requested_pool_size = 0;
    // The exact status comes from the pool allocator, so any failure will do.
    EXPECT_NE(zimg::install_random_seed_table(), EFI_SUCCESS);
    // 0x7FFFFFF0 + 32 is 0x80000010, which is negative as a signed 32-bit value. Widened to 64
    // bits with its sign it is at least 2^63, a size no allocator can serve. Widened without the
    // sign it would be about 2 GiB and fail this check.
    EXPECT_GE(requested_pool_size, 1ull << 63);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.console_lines(), no_memory_line);
}

}  // namespace
