// The hand-off as a whole: the kernel's device tree from each source, the failure tails, the
// runtime virtual map and the jump into the kernel, on the fake firmware.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/host/kernel_branch_double.h"
#include "cmdline/options.h"
#include "core/entry.h"
#include "core/memory_map.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_file_system.h"
#include "firmware/fake_rng.h"
#include "handoff/device_tree.h"
#include "inputs/files.h"
#include "stub_test.h"

namespace {

using zimg::kernel_branch_double::outcome;

// The address handed to the hand-off as the kernel's entry point; the first test expects the
// branch to use it unchanged.
constexpr uint64_t kKernelBase = 0x40800000;
// Given to code, data and device regions alike, because the tests pick out runtime descriptors by
// the EFI_MEMORY_RUNTIME bit and not by memory type.
constexpr uint64_t kRuntime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
// 2 MiB in 4 KiB pages, so 512. The working tree keeps this size whatever the size of the source
// tree.
constexpr uint64_t kTreePages = 0x200000 / EFI_PAGE_SIZE;

// The failure tests expect this as the last console line, after a line naming the step that
// failed.
const std::string kFinalLine = "EFI stub: ERROR: Failed to update FDT and exit boot services\n";
// Comes before kFinalLine when a working tree was allocated but its contents could not be built
// from the source.
const std::string kConstructLine = "EFI stub: ERROR: Unable to construct new device tree.\n";

// A flattened tree made with libfdt, packed to its size.
std::vector<uint8_t> make_tree(const std::function<void(void*)>& edit, size_t room = 0x10000) {
    // The empty tree first claims the whole of `room`, which gives `edit` free space to insert
    // into. Packing must come before the resize: until then fdt_totalsize still reports `room`,
    // and the vector would keep its unused tail.
    std::vector<uint8_t> t(room);
    EXPECT_EQ(fdt_create_empty_tree(t.data(), static_cast<int>(room)), 0);
    edit(t.data());
    EXPECT_EQ(fdt_pack(t.data()), 0);
    t.resize(fdt_totalsize(t.data()));
    return t;
}

// A firmware tree with its own /chosen, three memory reservations and a device node.
std::vector<uint8_t> firmware_tree() {
    // The edits sit in a lambda returning void because the ASSERT macros return from the enclosing
    // function without a value; they would not compile directly in this function.
    return make_tree([](void* t) {
        // Reserves one page each at 0x90000000, 0x90010000 and 0x90020000, so that a count of zero
        // in the kernel's tree shows they were dropped.
        for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(fdt_add_mem_rsv(t, 0x90000000 + i * 0x10000, 0x1000), 0);
        const int chosen = fdt_add_subnode(t, 0, "chosen");
        ASSERT_EQ(fdt_setprop_string(t, chosen, "bootargs", "firmware args"), 0);
        ASSERT_EQ(fdt_setprop_u64(t, chosen, "kaslr-seed", 0x1122334455667788), 0);
        ASSERT_EQ(fdt_setprop_string(t, chosen, "stdout-path", "/pl011@9000000"), 0);
        // Added after /chosen is complete: libfdt inserts a new subnode ahead of its existing
        // siblings, which moves /chosen and makes the `chosen` offset stale.
        const int uart = fdt_add_subnode(t, 0, "pl011@9000000");
        ASSERT_EQ(fdt_setprop_string(t, uart, "compatible", "arm,pl011"), 0);
    });
}

// Device tree numbers are stored big-endian, whatever the host uses. be(48, 4) gives 00 00 00 30;
// the width chooses between one 32-bit cell (4) and two (8). A width above 8 would shift by more
// than the value has bits.
std::vector<uint8_t> be(uint64_t value, int width) {
    std::vector<uint8_t> out;
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// A property's bytes, and whether it exists.
struct Property {
    // Separates a missing property from one of zero length, since `bytes` is empty for both.
    bool present;
    std::vector<uint8_t> bytes;
};
// A missing node and a missing property give the same answer. The bytes are copied out, so the
// result stays valid after the tree is edited or released.
Property property(const void* tree, const char* path, const char* name) {
    const int node = fdt_path_offset(tree, path);
    if (node < 0) return {false, {}};
    // libfdt stores a negative error code here when the lookup fails, so the length is used only
    // after the null check below.
    int length = 0;
    const void* p = fdt_getprop(tree, node, name, &length);
    if (p == nullptr) return {false, {}};
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return {true, std::vector<uint8_t>(b, b + length)};
}
// String properties are stored with their terminator, so the expected bytes need the trailing NUL
// too.
std::vector<uint8_t> text_bytes(const std::string& s) {
    std::vector<uint8_t> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

TEST(DeviceTreeHelpers, PropertyNamesGoToTheLibraryWithTheirTerminator) {
    std::vector<uint8_t> tree(0x1000);
    ASSERT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
    const uint8_t value[2] = {0xab, 0xcd};
    // Only a length that ends at the name's NUL can be handed on as a C string.
    EXPECT_LT(zimg::fdt_setprop_namelen(tree.data(), 0, "model-x", 5, value, 2), 0);
    // The refused call must leave nothing behind: character 5 of "model-x" is '-', and writing
    // anyway could have created a property under the shortened name "model".
    EXPECT_FALSE(property(tree.data(), "/", "model").present);
    EXPECT_EQ(zimg::fdt_setprop_namelen(tree.data(), 0, "model", 5, value, 2), 0);
    EXPECT_EQ(property(tree.data(), "/", "model").bytes, (std::vector<uint8_t>{0xab, 0xcd}));
    // The bytes are read most significant first, giving 0x00200180. A plain load on a
    // little-endian host would give 0x80012000.
    const uint8_t totalsize[4] = {0x00, 0x20, 0x01, 0x80};
    EXPECT_EQ(zimg::read_big_endian_u32(totalsize), 0x00200180u);
}

// Shared fixture for the hand-off tests. A test prepares the fake firmware and the option flags,
// calls run(), then inspects the recorded kernel entry, the published map and the call log. What
// run() recorded decides which memory TearDown accepts as still allocated.
class HandOff : public StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        // The branch double and the cached pointer below live outside the fixture, so they are
        // cleared here to keep one test's values from reaching the next.
        zimg::kernel_branch_double::reset();
        zimg::cached_device_path_from_text = nullptr;
        fw.add_backed_memory(0x40000000, 0x1000);  // 16 MiB: the tree and any "dtb=" file
        // Leaves the backed memory in place and skips just the runtime regions. The flag therefore
        // has to be set before SetUp, which a derived fixture does in its constructor.
        if (!with_runtime_regions) return;
        // Regions of 64 KiB, 4 MiB and 4 KiB, deliberately not added in address order: the virtual
        // map test expects them sorted by physical address. The 4 MiB one is also large enough to
        // be placed on a 2 MiB boundary.
        fw.add_memory(0x43FF0000, 16, EfiRuntimeServicesCode, kRuntime);
        fw.add_memory(0x48000000, 1024, EfiRuntimeServicesData, kRuntime);
        fw.add_memory(0x09011000, 1, EfiMemoryMappedIO, kRuntime);
    }
    void TearDown() override {
        // Every test ends with the leak check: after the kernel was entered only what the
        // kernel and the firmware keep is left; after a failed hand-off nothing of it is.
        if (entered) expect_only_kernel_memory_left();
        // Has to follow the marking of the kernel's memory, or the working tree and the
        // runtime-map buffer would count as leaks. After a failed hand-off nothing was marked, so
        // a forgotten release shows up here; the failure tests rely on this.
        expect_no_leaks(false);
        zimg::cached_device_path_from_text = nullptr;
        StubTest::TearDown();
    }

    // Runs one hand-off and returns either when the kernel is entered or when the hand-off gives
    // up, with `status` holding the error in the second case. Flags, injected failures and hooks
    // must be in place before the call.
    outcome run(std::string command_line = "console=ttyAMA0 root=/dev/vda") {
        // The hand-off takes a writable char pointer, so the text is kept in a member that
        // outlives the call and is not a temporary.
        line = command_line;
        // Sampled before the hand-off because the hand-off can set this flag itself, after the
        // buffer was already allocated. Reading it afterwards would make TearDown expect no buffer
        // where one remains.
        runtime_map_expected = (zimg::no_virtual_map & 1) == 0;
        const outcome o = zimg::kernel_branch_double::run_until_kernel_entry([this] {
            return zimg::hand_off_to_kernel(fw.image_handle(), fw.loaded_image(), kKernelBase, line.data());
        });
        entered = o.entered_kernel;
        return o;
    }
    // Meaningful only after run() reported that the kernel was entered; the tree's address travels
    // in x0.
    const void* kernel_tree() const {
        return reinterpret_cast<const void*>(zimg::kernel_branch_double::last_entry().x0);
    }
    // Null when no map is in the configuration table, which is how the tests tell a failed capture
    // from a failed exit.
    zimg::memory_map_record* published() {
        return static_cast<zimg::memory_map_record*>(fw.configuration_table(zimg::MEMORY_MAP_TABLE_GUID));
    }
    // Needs a published map: the table pointer is used without a null check.
    std::vector<EFI_MEMORY_DESCRIPTOR> published_descriptors() {
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        zimg::memory_map_record* map = published();
        // Steps by the firmware's descriptor size, not by sizeof. The tests expect 48 bytes per
        // entry while the structure takes 40, so an array walk would misread everything after the
        // first entry.
        for (uint64_t o = 0; o < map->memory_map_size; o += map->descriptor_size) {
            EFI_MEMORY_DESCRIPTOR d;
            std::memcpy(&d, map->descriptors + o, sizeof d);
            out.push_back(d);
        }
        return out;
    }
    // Every service called from the first ExitBootServices on, in order.
    std::vector<std::string> calls_from_first_exit() const {
        const std::vector<std::string>& log = fw.call_log();
        // Empty when ExitBootServices was never called, because the search then ends at the end of
        // the log.
        return std::vector<std::string>(std::find(log.begin(), log.end(), "ExitBootServices"), log.end());
    }
    // The working tree, the runtime-map buffer and the published tables stay for the kernel and
    // the firmware.
    void expect_only_kernel_memory_left() {
        fw.keep_pages(zimg::kernel_branch_double::last_entry().x0, kTreePages);
        // Pool blocks of other types are not marked here. Loader-data blocks are counted as well
        // as kept, so a second forgotten one fails the check below and is not quietly accepted.
        unsigned loader_data_blocks = 0;
        for (const auto& block : fw.pool_blocks()) {
            if (block.type != EfiLoaderData) continue;
            fw.keep_pool(block.address);
            ++loader_data_blocks;
        }
        EXPECT_EQ(loader_data_blocks, runtime_map_expected ? 1u : 0u) << "the runtime-map buffer";
    }

    // Read once by SetUp; changing it in a test body has no effect.
    bool with_runtime_regions = true;
    bool runtime_map_expected = true;
    bool entered = false;
    std::string line;
};

TEST_F(HandOff, EntersTheKernelAtItsBaseWithTheTreeInTheFirstArgument) {
    const outcome o = run();
    ASSERT_TRUE(o.entered_kernel) << std::hex << o.status << "\n" << fw.console_lines();
    const auto& entry = zimg::kernel_branch_double::last_entry();
    // The arm64 boot protocol passes the device tree address in x0 and requires x1 to x3 to be
    // zero.
    EXPECT_EQ(entry.entry, kKernelBase);
    EXPECT_EQ(entry.x1, 0u);
    EXPECT_EQ(entry.x2, 0u);
    EXPECT_EQ(entry.x3, 0u);
    EXPECT_TRUE(fw.boot_services_exited());
    // The working tree: 2 MiB of loader data, 64 KiB aligned, still allocated for the kernel.
    EXPECT_EQ(entry.x0 % 0x10000, 0u);
    // Stops the test here if the tree was released, before the region pointer on the next line is
    // followed.
    ASSERT_TRUE(fw.pages_allocated(entry.x0, kTreePages));
    EXPECT_EQ(fw.region_at(entry.x0)->type, EfiLoaderData);
    // A successful boot is silent unless a test raises console_log_level; the progress lines are
    // checked at level 10.
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(HandOff, AnEmptyTreeCarriesCellSizesChosenAndTheMemoryMap) {
    ASSERT_TRUE(run("quiet root=/dev/vda").entered_kernel);
    const void* tree = kernel_tree();
    // Checked first, since the lookups below mean nothing on a malformed tree.
    ASSERT_EQ(fdt_check_header(tree), 0);
    // Two 32-bit cells each, so addresses and sizes in the generated tree are 64 bits wide.
    EXPECT_EQ(property(tree, "/", "#address-cells").bytes, be(2, 4));
    EXPECT_EQ(property(tree, "/", "#size-cells").bytes, be(2, 4));
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_EQ(property(tree, "/chosen", "bootargs").bytes, text_bytes("quiet root=/dev/vda"));
    EXPECT_EQ(property(tree, "/chosen", "vorna,uefi-system-table").bytes,
              be(reinterpret_cast<uint64_t>(fw.system_table()), 8));
    // The placeholders now hold the published map.
    zimg::memory_map_record* map = published();
    ASSERT_NE(map, nullptr);
    // Points at the descriptor array inside the record, not at the record itself, whose leading
    // fields are the stub's own bookkeeping.
    EXPECT_EQ(property(tree, "/chosen", "vorna,uefi-mmap-start").bytes,
              be(reinterpret_cast<uint64_t>(map->descriptors), 8));
    // Stored as one 32-bit cell although start addresses take 64 bits, hence the width of 4 here
    // and 8 above.
    EXPECT_EQ(property(tree, "/chosen", "vorna,uefi-mmap-size").bytes, be(map->memory_map_size, 4));
    EXPECT_EQ(property(tree, "/chosen", "vorna,uefi-mmap-desc-size").bytes, be(48, 4));
    EXPECT_EQ(property(tree, "/chosen", "vorna,uefi-mmap-desc-ver").bytes, be(1, 4));
    // Packed: the tree's size is what it uses, not the whole allocation.
    EXPECT_LT(fdt_totalsize(tree), 0x1000u);
    EXPECT_FALSE(property(tree, "/chosen", "kaslr-seed").present) << "no RNG protocol";
    EXPECT_EQ(fw.map_key(), fw.exit_keys().back()) << "the published map is the one the exit accepted";
}

struct SeedCase {
    const char* name;
    uint8_t kaslr_disabled;
    bool with_source;
};

// GoogleTest calls this to show a parameter in its output; without it a case appears as a dump of
// raw bytes.
void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.name; }

class HandOffSeed : public HandOff, public ::testing::WithParamInterface<SeedCase> {};

// Covers both settings of the flag with and without a source tree. With randomisation on, the seed
// is fetched and overwrites any earlier one; with it off, the RNG is not asked and the source's
// property passes through untouched.
TEST_P(HandOffSeed, ComesFromTheRngUnlessRandomisationIsOff) {
    const SeedCase& c = GetParam();
    fakefw::FakeRng rng(fw);
    // Differs from the seed in firmware_tree(), so finding 1 to 8 proves the replacement. The
    // bytes are compared in delivery order, which also rules out a byte swap on the way into the
    // tree.
    rng.push({EFI_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8}});
    zimg::kaslr_disabled = c.kaslr_disabled;
    if (c.with_source) fw.install_table_bytes(zimg::EFI_DTB_TABLE_GUID, firmware_tree());
    ASSERT_TRUE(run().entered_kernel);
    const Property seed = property(kernel_tree(), "/chosen", "kaslr-seed");
    if (!c.kaslr_disabled) {
        EXPECT_EQ(seed.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "as delivered, replacing the source's";
        // One request for exactly the eight bytes of the property; a second call would mean the
        // seed was drawn twice.
        ASSERT_EQ(rng.calls().size(), 1u);
        EXPECT_EQ(rng.calls()[0].length, 8u);
    } else {
        EXPECT_TRUE(rng.calls().empty());
        // A seed the source carried is not removed.
        EXPECT_EQ(seed.present, c.with_source);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOffSeed,
                         ::testing::Values(SeedCase{"Random", 0, false}, SeedCase{"RandomOverSource", 0, true},
                                           SeedCase{"NoKaslr", 1, false}, SeedCase{"NoKaslrKeepsSource", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandOff, AFailingRandomRequestLeavesNoSeedSilently) {
    fakefw::FakeRng rng(fw);
    // The failing answer still carries bytes. The status must decide, or these nines would end up
    // in the tree as a seed.
    rng.push({EFI_DEVICE_ERROR, {9, 9, 9, 9, 9, 9, 9, 9}});
    ASSERT_TRUE(run().entered_kernel);
    EXPECT_FALSE(property(kernel_tree(), "/chosen", "kaslr-seed").present);
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(HandOff, TheFirmwareTreeIsCopiedWithoutReservationsAndLeftAlone) {
    const std::vector<uint8_t> source = firmware_tree();
    const void* installed = fw.install_table_bytes(zimg::EFI_DTB_TABLE_GUID, source);
    // Lets the progress lines through, so the test can tell which source was chosen.
    zimg::console_log_level = 10;
    ASSERT_TRUE(run("root=/dev/vda2").entered_kernel);
    const void* tree = kernel_tree();
    // The kernel gets a copy. The edits that follow, such as the new bootargs, therefore cannot
    // reach the firmware's own tree, which is compared byte for byte below.
    EXPECT_NE(tree, installed);
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_EQ(property(tree, "/chosen", "bootargs").bytes, text_bytes("root=/dev/vda2"));
    EXPECT_EQ(property(tree, "/chosen", "stdout-path").bytes, text_bytes("/pl011@9000000")) << "chosen reused";
    EXPECT_EQ(property(tree, "/pl011@9000000", "compatible").bytes, text_bytes("arm,pl011"));
    EXPECT_FALSE(property(tree, "/", "#address-cells").present) << "only an empty tree gets cell sizes";
    EXPECT_EQ(0, std::memcmp(installed, source.data(), source.size())) << "the firmware's tree is not changed";
    EXPECT_EQ(fw.configuration_table(zimg::EFI_DTB_TABLE_GUID), installed);
    EXPECT_NE(fw.console_lines().find("EFI stub: Using DTB from configuration table\n"), std::string::npos);
    EXPECT_NE(fw.console_lines().find("EFI stub: Exiting boot services...\n"), std::string::npos);
}

// No property at all, as opposed to one holding an empty string.
TEST_F(HandOff, AnEmptyCommandLineWritesNoBootargs) {
    ASSERT_TRUE(run("").entered_kernel);
    EXPECT_FALSE(property(kernel_tree(), "/chosen", "bootargs").present);
}

// An empty command line skips the write and does not delete, so what the source carried stays in
// force.
TEST_F(HandOff, AnEmptyCommandLineKeepsTheSourcesBootargs) {
    fw.install_table_bytes(zimg::EFI_DTB_TABLE_GUID, firmware_tree());
    ASSERT_TRUE(run("").entered_kernel);
    EXPECT_EQ(property(kernel_tree(), "/chosen", "bootargs").bytes, text_bytes("firmware args"));
}

TEST_F(HandOff, AFirmwareTreeWithABadHeaderIsReplacedByAnEmptyOne) {
    std::vector<uint8_t> bad = firmware_tree();
    // Turns the first magic byte from 0xd0 into 0x2f; the rest of the tree stays well formed, so
    // the header check alone can reject it.
    bad[0] ^= 0xff;  // magic
    fw.install_table_bytes(zimg::EFI_DTB_TABLE_GUID, bad);
    zimg::console_log_level = 10;
    ASSERT_TRUE(run().entered_kernel);
    const std::string lines = fw.console_lines();
    const size_t invalid = lines.find("EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    ASSERT_NE(invalid, std::string::npos);
    EXPECT_LT(invalid, lines.find("EFI stub: Generating empty DTB\n"));
    // The cell sizes identify a generated tree, because firmware_tree() sets none.
    EXPECT_EQ(property(kernel_tree(), "/", "#address-cells").bytes, be(2, 4));
}

// Unlike a bad header, a tree that does not fit is not replaced by an empty one: the hand-off
// stops before ExitBootServices, while the firmware can still take over again.
TEST_F(HandOff, AFirmwareTreeLargerThanTheWorkingTreeEndsTheBoot) {
    const std::vector<uint8_t> big = make_tree(
        [](void* t) {
            // 0x240000 bytes exceed the 0x200000 of the working tree on their own; the room of
            // 0x300000 is needed to build it at all.
            std::vector<uint8_t> blob(0x240000, 0x42);
            ASSERT_EQ(fdt_setprop(t, 0, "blob", blob.data(), static_cast<int>(blob.size())), 0);
        },
        0x300000);
    const void* installed = fw.install_table_bytes(zimg::EFI_DTB_TABLE_GUID, big);
    const outcome o = run();
    ASSERT_FALSE(o.entered_kernel);
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_lines(), kConstructLine + kFinalLine);
    EXPECT_EQ(0, std::memcmp(installed, big.data(), big.size()));
    EXPECT_EQ(fw.calls("ExitBootServices"), 0u);
}

// Failure tails 0 and 1: nothing or only the runtime-map buffer to give back.
struct EarlyFailure {
    const char* name;
    const char* service;
    // Counts calls to the service from 1, so 1 fails the first call made by the hand-off.
    unsigned nth;
    EFI_STATUS injected;
    uint8_t no_virtual_map;
    std::string lines;
    // Kept apart from `injected` because the hand-off passes some errors through and turns others
    // into EFI_LOAD_ERROR.
    EFI_STATUS expected;
    int log_level = 5;
};

void PrintTo(const EarlyFailure& c, std::ostream* os) { *os << c.name; }

class HandOffEarlyFailure : public HandOff, public ::testing::WithParamInterface<EarlyFailure> {};

// The body checks the messages and the status; the release itself is checked by the leak check in
// TearDown, which runs with `entered` false.
TEST_P(HandOffEarlyFailure, LogsReleasesAndReturns) {
    const EarlyFailure& c = GetParam();
    zimg::no_virtual_map = c.no_virtual_map;
    zimg::console_log_level = c.log_level;
    fw.fail(c.service, c.nth, c.injected);
    const outcome o = run();
    ASSERT_FALSE(o.entered_kernel);
    EXPECT_EQ(o.status, c.expected);
    EXPECT_EQ(fw.console_lines(), c.lines + kFinalLine);
    EXPECT_TRUE(fw.bad_frees().empty());
}

// A size probe is meant to answer EFI_BUFFER_TOO_SMALL, so EFI_SUCCESS counts as a failure there.
// A failed pool request is returned as it is, while a missing working tree becomes EFI_LOAD_ERROR.
// That last failure is run with no_virtual_map 0 and 1, since the runtime-map buffer has to be
// given back only in the first case.
INSTANTIATE_TEST_SUITE_P(
    Tails, HandOffEarlyFailure,
    ::testing::Values(
        EarlyFailure{"ProbeAnswersSuccess", "GetMemoryMap", 1, EFI_SUCCESS, 0,
                     "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n", EFI_LOAD_ERROR},
        EarlyFailure{"RuntimeMapPoolFails", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, 0,
                     "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n", EFI_OUT_OF_RESOURCES},
        EarlyFailure{"NoWorkingTree", "AllocatePages", 1, EFI_OUT_OF_RESOURCES, 0,
                     "EFI stub: ERROR: Unable to allocate memory for new device tree.\n", EFI_LOAD_ERROR},
        EarlyFailure{"NoWorkingTreeWithoutVirtualMap", "AllocatePages", 1, EFI_OUT_OF_RESOURCES, 1,
                     "EFI stub: ERROR: Unable to allocate memory for new device tree.\n", EFI_LOAD_ERROR},
        // The exit is announced before the working tree is taken.
        EarlyFailure{"NoWorkingTreeAtInformationLevel", "AllocatePages", 1, EFI_OUT_OF_RESOURCES, 0,
                     "EFI stub: Generating empty DTB\nEFI stub: Exiting boot services...\n"
                     "EFI stub: ERROR: Unable to allocate memory for new device tree.\n",
                     EFI_LOAD_ERROR, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandOff, WithoutVirtualMapNoRuntimeMapIsAskedFor) {
    zimg::no_virtual_map = 1;
    ASSERT_TRUE(run().entered_kernel);
    // The only sizing calls are the final capture's: no runtime-map buffer was asked for.
    EXPECT_EQ(fw.calls("GetMemoryMap"), 2u);
    // Leaving out the virtual map also means no SetVirtualAddressMap call after the exit, not a
    // call with an empty map.
    EXPECT_TRUE(fw.virtual_map_calls().empty());
}

// Failure tail 4: the exit failed; the published map stays, everything else is given back.
struct ExitFailure {
    const char* name;
    // One status for each attempt to exit, in order. Attempts beyond the list are not failed, so a
    // hand-off that tried once too often would enter the kernel and fail the test.
    std::vector<EFI_STATUS> answers;
    EFI_STATUS second_map_read;  // EFI_SUCCESS: not failed
};

void PrintTo(const ExitFailure& c, std::ostream* os) { *os << c.name; }

class HandOffExitFailure : public HandOff, public ::testing::WithParamInterface<ExitFailure> {};

TEST_P(HandOffExitFailure, ReleasesTheTreeAndTheRuntimeMap) {
    const ExitFailure& c = GetParam();
    for (size_t i = 0; i < c.answers.size(); ++i) fw.fail("ExitBootServices", i + 1, c.answers[i]);
    // The fourth GetMemoryMap call: the runtime-map probe, the capture's sizing and reading calls,
    // then the read before the second exit attempt.
    if (c.second_map_read != EFI_SUCCESS) fw.fail("GetMemoryMap", 4, c.second_map_read);
    const outcome o = run();
    ASSERT_FALSE(o.entered_kernel);
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Exit boot services failed.\n" + kFinalLine);
    EXPECT_NE(published(), nullptr) << "the final map stays published";
    EXPECT_TRUE(fw.bad_frees().empty());
}

// EFI_DEVICE_ERROR ends the hand-off without a retry. EFI_INVALID_PARAMETER, the answer to a stale
// map key, earns one retry and no more. In the last case the retry's own read of the map fails, so
// no second exit is attempted.
INSTANTIATE_TEST_SUITE_P(
    Tail4, HandOffExitFailure,
    ::testing::Values(ExitFailure{"DeviceError", {EFI_DEVICE_ERROR}, EFI_SUCCESS},
                      ExitFailure{"InvalidParameterTwice", {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, EFI_SUCCESS},
                      ExitFailure{"RetryReadFails", {EFI_INVALID_PARAMETER}, EFI_BUFFER_TOO_SMALL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandOff, AFailedFinalCaptureLeavesNoMapPublished) {
    // GetMemoryMap calls: the runtime-map probe, then the capture's sizing and reading calls.
    fw.fail("GetMemoryMap", 3, EFI_BUFFER_TOO_SMALL);
    const outcome o = run();
    ASSERT_FALSE(o.entered_kernel);
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Exit boot services failed.\n" + kFinalLine);
    // The console output matches that of a refused exit; the missing table is what tells the two
    // apart.
    EXPECT_EQ(published(), nullptr);
}

// The three outcomes for the runtime descriptors of the published map.
TEST_F(HandOff, TheVirtualMapIsSetWithTheLayoutOfTheExit) {
    ASSERT_TRUE(run().entered_kernel);
    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    const auto& call = fw.virtual_map_calls()[0];
    EXPECT_EQ(call.descriptor_size, 48u);
    EXPECT_EQ(call.descriptor_version, 1u);
    ASSERT_EQ(call.memory_map_size, 3 * 48u);
    // Address order here: 0x09011000, 0x43FF0000, 0x48000000.
    const uint64_t expected[] = {0x20001000, 0x20010000, 0x20200000};
    // The offset within 64 KiB survives: 0x09011000 becomes 0x20001000, and 0x43FF0000 takes the
    // next 64 KiB slot at 0x20010000. That region ends at 0x20020000, but the 4 MiB one skips
    // ahead to the 2 MiB boundary at 0x20200000.
    std::vector<uint64_t> given;
    for (size_t i = 0; i < 3; ++i) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, call.map.data() + i * 48, sizeof d);
        given.push_back(d.VirtualStart);
    }
    EXPECT_EQ(given, std::vector<uint64_t>(std::begin(expected), std::end(expected)));
    // The kernel learns the virtual addresses from the published map, so these must match what the
    // firmware was given, in the same order.
    std::vector<uint64_t> published_runtime;
    for (const EFI_MEMORY_DESCRIPTOR& d : published_descriptors())
        if (d.Attribute & EFI_MEMORY_RUNTIME) published_runtime.push_back(d.VirtualStart);
    EXPECT_EQ(published_runtime, given);
}

TEST_F(HandOff, AFailedVirtualMapMarksEveryRuntimeDescriptorAllOnes) {
    // The kernel is entered all the same, because boot services are already gone and there is
    // nothing to return to.
    fw.set_virtual_address_map_status(EFI_UNSUPPORTED);
    ASSERT_TRUE(run().entered_kernel);
    EXPECT_EQ(fw.virtual_map_calls().size(), 1u);
    // Not reported: the console went with boot services.
    EXPECT_EQ(calls_from_first_exit(), (std::vector<std::string>{"ExitBootServices", "SetVirtualAddressMap"}));
    // All ones marks a runtime region without a usable virtual address. Descriptors of other
    // memory must stay at zero, so the marking may not run over the whole map.
    for (const EFI_MEMORY_DESCRIPTOR& d : published_descriptors()) {
        if (d.Attribute & EFI_MEMORY_RUNTIME)
            EXPECT_EQ(d.VirtualStart, ~0ull) << std::hex << d.PhysicalStart;
        else
            EXPECT_EQ(d.VirtualStart, 0u) << std::hex << d.PhysicalStart;
    }
}

TEST_F(HandOff, WithoutVirtualMapRuntimeDescriptorsKeepTheirPhysicalAddress) {
    zimg::no_virtual_map = 1;
    ASSERT_TRUE(run().entered_kernel);
    EXPECT_TRUE(fw.virtual_map_calls().empty());
    // With virtual equal to physical, the descriptors describe an identity mapping, and the
    // all-ones marker remains reserved for a call that failed.
    for (const EFI_MEMORY_DESCRIPTOR& d : published_descriptors()) {
        if (d.Attribute & EFI_MEMORY_RUNTIME) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    }
}

class HandOffWithoutRuntimeRegions : public HandOff {
protected:
    // Set in the constructor because GoogleTest runs SetUp right after construction, and SetUp
    // reads the flag.
    HandOffWithoutRuntimeRegions() { with_runtime_regions = false; }
};

// Having no runtime regions differs from switching the virtual map off: the call is still made,
// with zero bytes, and TearDown still expects the runtime-map buffer.
TEST_F(HandOffWithoutRuntimeRegions, TheVirtualMapIsEmpty) {
    ASSERT_TRUE(run().entered_kernel);
    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    EXPECT_EQ(fw.virtual_map_calls()[0].memory_map_size, 0u);
}

TEST_F(HandOff, AfterARetryTheVirtualMapIsTheSecondRunsLayout) {
    // A new runtime region appears before the first exit attempt, which is refused.
    unsigned copies_before_exit = 0;
    unsigned fills_before_exit = 0;
    // Runs inside the hand-off, just before the first exit attempt. It changes the memory map and
    // records how often the firmware's copy and fill services had been used by then; the counts
    // must be the same at the end.
    fw.before("ExitBootServices", 1, [&] {
        fw.add_memory(0x30000000, 16, EfiRuntimeServicesData, kRuntime);
        copies_before_exit = fw.calls("CopyMem");
        fills_before_exit = fw.calls("SetMem");
    });
    fw.fail("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    ASSERT_TRUE(run().entered_kernel);
    // Once the first exit was attempted only GetMemoryMap may be called: the second run of the
    // callback copies the descriptors and writes the properties without the firmware's CopyMem.
    EXPECT_EQ(calls_from_first_exit(), (std::vector<std::string>{"ExitBootServices", "GetMemoryMap",
                                                                  "ExitBootServices", "SetVirtualAddressMap"}));
    EXPECT_EQ(fw.calls("CopyMem"), copies_before_exit);
    EXPECT_EQ(fw.calls("SetMem"), fills_before_exit);
    ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
    const auto& call = fw.virtual_map_calls()[0];
    // Four entries of 48 bytes: the three from SetUp and the one added by the hook. Three would
    // mean that the layout of the refused attempt was used.
    ASSERT_EQ(call.memory_map_size, 4 * 48u);
    EFI_MEMORY_DESCRIPTOR second;
    // The second entry in address order. The new region at 0x30000000 follows 0x09011000 and takes
    // 0x20010000, the slot that 0x43FF0000 has when there is no retry, so the whole layout was
    // computed again.
    std::memcpy(&second, call.map.data() + 48, sizeof second);
    EXPECT_EQ(second.PhysicalStart, 0x30000000u);
    EXPECT_EQ(second.VirtualStart, 0x20010000u);
    // The properties in the tree have to follow the second capture as well, or the kernel would
    // read the map with an outdated size.
    EXPECT_EQ(property(kernel_tree(), "/chosen", "vorna,uefi-mmap-size").bytes, be(published()->memory_map_size, 4));
}

// A runtime-map buffer sized at the start of the hand-off that the final map outgrows: no
// virtual map for this boot rather than a partial one, and the kernel is still entered.
TEST_F(HandOff, RuntimeRegionsBeyondTheBufferGiveUpTheVirtualMap) {
    // Runtime regions appear after the buffer was sized: the working tree's allocation comes
    // between the size probe and the final capture.
    fw.before("AllocatePages", 1, [this] {
        // Eight separate 64 KiB regions, 1 MiB apart so that they do not adjoin. With the three
        // from SetUp this makes the eleven runtime descriptors counted below.
        for (uint64_t i = 0; i < 8; ++i) fw.add_memory(0x60000000 + i * 0x100000, 16, EfiRuntimeServicesData, kRuntime);
    });
    ASSERT_TRUE(run().entered_kernel);
    EXPECT_TRUE(fw.virtual_map_calls().empty());
    unsigned runtime = 0;
    for (const EFI_MEMORY_DESCRIPTOR& d : published_descriptors()) {
        if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
        // The same result as with the virtual map switched off: the descriptors that did fit are
        // not left with addresses the firmware was never told about.
        EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
        ++runtime;
    }
    EXPECT_EQ(runtime, 11u);
    // The hand-off set this itself. run() had already noted that a buffer was to be expected, so
    // TearDown still accounts for it.
    EXPECT_EQ(zimg::no_virtual_map, 1);
}

struct SecureBootCase {
    const char* name;
    // Raw contents of the variable. The two-byte value has the wrong length for a one-byte flag,
    // which makes the state impossible to determine.
    std::vector<uint8_t> secure_boot;
    std::string first_lines;
};

void PrintTo(const SecureBootCase& c, std::ostream* os) { *os << c.name; }

class HandOffSecureBoot : public HandOff, public ::testing::WithParamInterface<SecureBootCase> {};

TEST_P(HandOffSecureBoot, IgnoresDtbOnTheCommandLine) {
    const SecureBootCase& c = GetParam();
    zimg::kaslr_disabled = 1;  // no RNG lookup either: any protocol lookup would be the file's
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, c.secure_boot);
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
    // "xdtb=" is not the "dtb=" option but contains its text, and that is enough to trigger the
    // message about ignoring it.
    fw.set_load_options(u"root=/dev/vda xdtb=board.dtb");
    ASSERT_TRUE(run("root=/dev/vda xdtb=board.dtb").entered_kernel);
    EXPECT_EQ(fw.console_lines(), c.first_lines + "EFI stub: ERROR: Ignoring DTB from command line.\n");
    EXPECT_EQ(fw.calls("LocateProtocol") + fw.calls("HandleProtocol"), 0u) << "no file is looked for";
    // With no source tree installed, ignoring the option leads to a generated tree and not to a
    // failed boot.
    EXPECT_EQ(property(kernel_tree(), "/", "#address-cells").bytes, be(2, 4));
}

// An undetermined state is treated like an enabled one: the extra line is printed, and the option
// is ignored just the same.
INSTANTIATE_TEST_SUITE_P(
    States, HandOffSecureBoot,
    ::testing::Values(SecureBootCase{"Enabled", {1}, ""},
                      SecureBootCase{"Unknown", {1, 0}, "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a "dtb=" option there is nothing to ignore or load, so the firmware's tree is used and
// no line is printed.
TEST_F(HandOff, SecureBootOffWithoutDtbOptionUsesTheFirmwareTreeSilently) {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
    fw.set_load_options(u"root=/dev/vda");
    fw.install_table_bytes(zimg::EFI_DTB_TABLE_GUID, firmware_tree());
    ASSERT_TRUE(run().entered_kernel);
    EXPECT_EQ(fw.console_lines(), "");
    EXPECT_TRUE(property(kernel_tree(), "/pl011@9000000", "compatible").present);
}

// "dtb=" files, read from the volume the image was loaded from while Secure Boot is off.
class HandOffDtbFile : public HandOff {
protected:
    void SetUp() override {
        HandOff::SetUp();
        // The file is looked up through the device the image came from, so that handle has to name
        // the fake volume.
        fw.loaded_image()->DeviceHandle = volume.handle();
        fw.set_load_options(u"dtb=board.dtb root=/dev/vda");
        // Installed beside the file on purpose: it shows that the file wins when it is good, and
        // that a bad or missing file ends the boot without falling back to this tree.
        fw.install_table_bytes(zimg::EFI_DTB_TABLE_GUID, firmware_tree());
    }
    // Loader-data pages still taken, in pages.
    uint64_t loader_data_pages() const {
        uint64_t pages = 0;
        for (const auto& run : fw.allocated_pages())
            if (run.type == EfiLoaderData) pages += run.pages;
        return pages;
    }
    fakefw::FakeVolume volume{fw};
};

// Shares no node with firmware_tree(), so a single lookup of /board or /pl011@9000000 tells which
// source was used. Its one reservation shows that files lose theirs as well.
std::vector<uint8_t> board_tree() {
    return make_tree([](void* t) {
        ASSERT_EQ(fdt_add_mem_rsv(t, 0x88000000, 0x100000), 0);
        const int board = fdt_add_subnode(t, 0, "board");
        ASSERT_EQ(fdt_setprop_string(t, board, "model", "from the file"), 0);
    });
}

TEST_F(HandOffDtbFile, AFileTakesPrecedenceOverTheFirmwareTree) {
    volume.add_file(u"board.dtb", board_tree());
    zimg::console_log_level = 10;
    ASSERT_TRUE(run().entered_kernel) << fw.console_lines();
    const void* tree = kernel_tree();
    EXPECT_EQ(property(tree, "/board", "model").bytes, text_bytes("from the file"));
    EXPECT_FALSE(property(tree, "/pl011@9000000", "compatible").present);
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_NE(fw.console_lines().find("EFI stub: Using DTB from command line\n"), std::string::npos);
    // The file's pages stay allocated beside the working tree when the kernel is entered.
    EXPECT_EQ(loader_data_pages(), kTreePages + 16);
    // TearDown keeps just the working tree, so the pages of the file have to be marked here or the
    // leak check would report them. The 16 pages counted above are 64 KiB, far more than this
    // small file holds.
    for (const auto& run : fw.allocated_pages()) fw.keep_pages(run.start, run.pages);
}

struct BadFile {
    const char* name;
    bool bad_magic;
    size_t cut;  // bytes cut off the end of the file
    std::string first_line;
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class HandOffBadDtbFile : public HandOffDtbFile, public ::testing::WithParamInterface<BadFile> {};

TEST_P(HandOffBadDtbFile, EndsTheBootAndReleasesTheTreeAndTheFile) {
    const BadFile& c = GetParam();
    std::vector<uint8_t> file = board_tree();
    // Flips the lowest bit of the last magic byte, 0xed to 0xec, leaving the length intact so that
    // this case cannot be taken for a truncated file.
    if (c.bad_magic) file[3] ^= 0x01;
    // The header still states the full size, so cutting 8 bytes makes the tree claim more than was
    // read. A cut of 0 changes nothing.
    file.resize(file.size() - c.cut);
    volume.add_file(u"board.dtb", file);
    const outcome o = run();
    ASSERT_FALSE(o.entered_kernel);
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_lines(), c.first_line + kConstructLine + kFinalLine);
    EXPECT_EQ(loader_data_pages(), 0u);
    EXPECT_TRUE(fw.bad_frees().empty());
    // Given back in the reverse order of taking: the working tree, the file, the runtime map.
    std::vector<std::string> releases;
    for (const std::string& call : fw.call_log())
        if (call.rfind("Free", 0) == 0) releases.push_back(call);
    // Guards the step back of three from the end. Just the last three releases are compared, since
    // loading the file may free other things earlier.
    ASSERT_GE(releases.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(releases.end() - 3, releases.end()),
              (std::vector<std::string>{"FreePages", "FreePages", "FreePool"}));
    // The two page releases look the same in the call log, so their sizes are needed to tell the
    // order: 512 pages for the working tree first, then the file.
    std::vector<uint64_t> freed_pages;
    for (const auto& call : fw.page_calls())
        if (!call.allocate) freed_pages.push_back(call.pages);
    ASSERT_GE(freed_pages.size(), 2u);
    EXPECT_EQ(freed_pages[freed_pages.size() - 2], kTreePages);
}

INSTANTIATE_TEST_SUITE_P(
    Tail2, HandOffBadDtbFile,
    ::testing::Values(BadFile{"Truncated", false, 8, "EFI stub: ERROR: Truncated device tree! foo!\n"},
                      BadFile{"OneByteShort", false, 1, "EFI stub: ERROR: Truncated device tree! foo!\n"},
                      BadFile{"BadMagic", true, 0, "EFI stub: ERROR: Device Tree header not valid!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file is loaded before the working tree is allocated, so this failure has just the
// runtime-map buffer to return, and the line about constructing the tree does not appear.
TEST_F(HandOffDtbFile, AFileThatCannotBeLoadedEndsTheBoot) {
    // board.dtb is not on the volume.
    const outcome o = run();
    ASSERT_FALSE(o.entered_kernel);
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    const std::string lines = fw.console_lines();
    const std::string tail = "EFI stub: ERROR: Failed to load device tree!\n" + kFinalLine;
    // Keeps the subtraction below from wrapping around. Only the end of the output is compared,
    // because the file code may print lines of its own before it.
    ASSERT_GE(lines.size(), tail.size()) << lines;
    EXPECT_EQ(lines.substr(lines.size() - tail.size()), tail) << lines;
    EXPECT_EQ(fw.calls("AllocatePages"), 0u) << "no working tree was taken";
}

}  // namespace
