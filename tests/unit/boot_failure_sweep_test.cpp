// One whole boot on a firmware that offers every protocol the stub uses, run once undisturbed
// to list its firmware calls, then once for every call of that list with that one call failing
// (allocations with EFI_OUT_OF_RESOURCES, everything else with EFI_DEVICE_ERROR, and each
// ExitBootServices once more with EFI_INVALID_PARAMETER). Every run ends in the kernel or in a
// failure status handed back to the firmware with its boot services still there; a failure
// inside a step the boot can do without still ends in the kernel; afterwards only what the
// stub leaves for the kernel is still taken, nothing was given back twice, every table left
// installed points at memory still taken, and a failed boot has taken back its display record
// and its final memory map.
//
// CopyMem and SetMem are not swept: they return nothing, so the firmware has no way to refuse
// them.
#include <gtest/gtest.h>

#include <libfdt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "arch/host/kernel_branch_double.h"
#include "case_name.h"
#include "core/entry.h"
#include "core/memory_map.h"
#include "firmware/event_log.h"
#include "firmware/fake_file_system.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_graphics_output.h"
#include "firmware/fake_load_file2.h"
#include "firmware/fake_memory_attribute.h"
#include "firmware/fake_pci_io.h"
#include "firmware/fake_rng.h"
#include "firmware/fake_smbios.h"
#include "firmware/fake_tcg2.h"
#include "graphics/display_record.h"
#include "inputs/event_log.h"
#include "inputs/files.h"
#include "inputs/initrd.h"
#include "inputs/random_seed.h"
#include "payload_frame.h"
#include "stub_test.h"

namespace {

using zimg::kernel_branch_double::outcome;

constexpr uint64_t MEMORY = 0x40000000;
constexpr uint64_t MEMORY_PAGES = 0x8000;  // 128 MiB of backed memory
constexpr uint64_t IMAGE_SIZE = 0x40000;
constexpr uint64_t RUNTIME_START = 0x48000000;
constexpr uint64_t RUNTIME = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
constexpr uint64_t TREE_PAGES = 0x200;       // the kernel's 2 MiB device tree
constexpr uint64_t GRANULE_PAGES = 16;       // files and the initial RAM disk take 64 KiB granules
// Options that bring every step in: a "dtb=" file, the list of graphics modes with its wait for
// a key, the PCI quiesce, and the information lines. The initial RAM disk comes from Load File 2.
const char16_t LOAD_OPTIONS[] = u"dtb=board.dtb video=efifb:list efi=debug,disable_early_pci_dma root=/dev/vda";

std::vector<uint8_t> empty_tree() {
    std::vector<uint8_t> tree(0x1000);
    (void)fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size()));
    (void)fdt_pack(tree.data());
    tree.resize(fdt_totalsize(tree.data()));
    return tree;
}

// The firmware of the sweep: memory with two runtime regions, and every protocol and variable
// the boot reads.
struct platform {
    explicit platform(fakefw::FakeFirmware& fw)
        : rng(fw),
          tcg2(fw),
          gop(fw, {{640, 480}, {800, 600}}, 1),
          initrd(fw, std::vector<uint8_t>(0x3000, 0x5a)),
          smbios(fw),
          memory_attribute(fw, EFI_MEMORY_XP),
          bridge(fw, {.bus = 1, .class_code = 0x060400}),
          volume(fw),
          device_path_from_text(fw) {
        fw.add_backed_memory(MEMORY, MEMORY_PAGES);
        fw.add_memory(RUNTIME_START, 16, EfiRuntimeServicesCode, RUNTIME);
        fw.add_memory(RUNTIME_START + 0x10000, 16, EfiRuntimeServicesData, RUNTIME);
        fakefw::ScriptedEventLog log;
        namespace ev = fakefw::event_log;
        log.bytes = ev::concat({ev::spec_id_event({{0x000b, 32}})}, &log.last_entry_offset);
        tcg2.set_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
        gop.mark_console_out();
        fw.push_key(u'x', 0, 20000000);  // two seconds into the wait
        smbios.add_processor("eMAG 8180");  // a processor that takes a virtual map
        bridge.set_command(EFI_PCI_COMMAND_BUS_MASTER | EFI_PCI_COMMAND_MEMORY_SPACE);
        volume.add_file(u"board.dtb", dtb_file);
        fw.loaded_image()->DeviceHandle = volume.handle();
        fw.set_variable(u"RandomSeed", zimg::RANDOM_SEED_TABLE_GUID,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        std::vector<uint8_t>(32, 0x3c));
        fw.set_load_options(LOAD_OPTIONS);
    }

    const std::vector<uint8_t> dtb_file = empty_tree();
    const std::vector<uint8_t> payload = make_payload(make_image(IMAGE_SIZE), IMAGE_SIZE);
    fakefw::FakeRng rng;
    fakefw::FakeTcg2 tcg2;
    fakefw::FakeGop gop;
    fakefw::FakeLoadFile2 initrd;
    fakefw::FakeSmbios smbios;
    fakefw::FakeMemoryAttribute memory_attribute;
    fakefw::FakePciDevice bridge;
    fakefw::FakeVolume volume;
    fakefw::FakeDevicePathFromText device_path_from_text;
};

// The stub's state as a freshly loaded image has it, then the entry, up to the kernel.
outcome boot(fakefw::FakeFirmware& fw, const platform& firmware) {
    reset_option_flags();
    zimg::system_table = nullptr;
    zimg::cached_device_path_from_text = nullptr;
    reset_entry_state(firmware.payload);
    return run_entry(fw);
}

// The undisturbed boot's calls, listed by a boot of its own on a firmware of its own.
const std::vector<std::string>& undisturbed_calls() {
    static const std::vector<std::string> calls = [] {
        fakefw::FakeFirmware fw;
        const platform firmware(fw);
        (void)boot(fw, firmware);
        reset_option_flags();
        zimg::system_table = nullptr;
        zimg::cached_device_path_from_text = nullptr;
        return fw.call_log();
    }();
    return calls;
}

bool is_allocation(const std::string& service) { return service == "AllocatePool" || service == "AllocatePages"; }
// Calls that give something back: what the firmware refuses to take back stays with it.
bool is_release(const std::string& service) {
    return service == "FreePool" || service == "FreePages" || service == "File.Close" || service == "CloseEvent";
}

// The road of this boot, each step by the calls it opens with: a step begins at the first place
// after the opening of the step before where these services are called one after the other.
struct step {
    const char* name;
    std::vector<const char*> opening;
    bool optional;  // a failure inside is logged or passed over, and the kernel is entered
};

const step road[] = {
    {"loaded image", {"HandleProtocol"}, false},
    {"measurement of the load options", {"LocateProtocol", "AllocatePool", "TCG2.HashLogExtendEvent"}, true},
    {"command line", {"AllocatePool"}, false},
    {"inflation workspace", {"AllocatePages"}, false},
    {"placement seed", {"LocateProtocol", "RNG.GetRNG"}, true},
    {"placement and inflation", {"GetMemoryMap"}, false},
    {"memory attributes", {"LocateProtocol", "MemoryAttribute.GetMemoryAttributes"}, true},
    {"platform check", {"LocateProtocol", "Smbios.GetNext"}, true},
    {"display record and graphics", {"AllocatePool", "InstallConfigurationTable", "LocateHandleBuffer"}, true},
    {"event log", {"LocateProtocol", "TCG2.GetEventLog"}, true},
    {"initial RAM disk", {"LocateDevicePath"}, true},
    {"random seed", {"LocateProtocol", "GetVariable"}, true},
    {"memory-reservation entry", {"AllocatePool", "InstallConfigurationTable"}, true},
    {"device tree", {"GetMemoryMap"}, false},
    {"kaslr-seed", {"LocateProtocol", "RNG.GetRNG"}, true},
    {"PCI DMA quiesce", {"LocateHandleBuffer", "HandleProtocol", "PciIo.GetLocation"}, true},
    {"final memory map and exit", {"GetMemoryMap"}, false},
    {"virtual address map", {"SetVirtualAddressMap"}, true},
};

// Where each step of the road begins in a call log; SIZE_MAX from the first step not found on.
std::vector<size_t> step_starts(const std::vector<std::string>& calls) {
    std::vector<size_t> starts(std::size(road), SIZE_MAX);
    size_t from = 0;
    for (size_t k = 0; k < std::size(road); ++k) {
        const std::vector<const char*>& opening = road[k].opening;
        for (size_t i = from; i + opening.size() <= calls.size(); ++i) {
            if (std::equal(opening.begin(), opening.end(), calls.begin() + static_cast<ptrdiff_t>(i))) {
                starts[k] = i;
                break;
            }
        }
        if (starts[k] == SIZE_MAX) break;
        from = starts[k] + opening.size();
    }
    return starts;
}

const step& step_of(size_t index) {
    const std::vector<size_t> starts = step_starts(undisturbed_calls());
    size_t k = 0;
    while (k + 1 < starts.size() && starts[k + 1] <= index) ++k;
    return road[k];
}

class BootFailureSweep : public StubTest {
protected:
    void TearDown() override {
        zimg::cached_device_path_from_text = nullptr;
        StubTest::TearDown();
    }

    outcome run() {
        const outcome o = boot(fw, firmware);
        if (o.entered_kernel) entry = zimg::kernel_branch_double::last_entry();
        return o;
    }

    // What is still taken beyond what the stub leaves for the kernel: the published tables and
    // the initial RAM disk's pages, and once the kernel is entered its image, its device tree,
    // the "dtb=" file's pages, the command line and the runtime-map buffer.
    std::string leaks(const outcome& o) {
        const auto* initrd =
            static_cast<const zimg::initrd_table*>(fw.configuration_table(zimg::VORNA_EFI_INITRD_MEDIA_GUID));
        if (initrd != nullptr)
            fw.keep_pages(initrd->initrd_address, (initrd->initrd_size + 0xFFFF) / 0x10000 * GRANULE_PAGES);
        if (o.entered_kernel) {
            fw.keep_pages(entry.entry, IMAGE_SIZE / EFI_PAGE_SIZE);
            fw.keep_pages(entry.x0, TREE_PAGES);
            for (const auto& run : fw.allocated_pages()) {
                const uint64_t end = run.start + run.pages * EFI_PAGE_SIZE;
                for (uint64_t at = (run.start + 0xFFFF) & ~0xFFFFull; at < end; at += 0x10000)
                    if (at != entry.x0 && holds(at, firmware.dtb_file)) fw.keep_pages(at, GRANULE_PAGES);
            }
            const std::string text = fakefw::to_utf8(LOAD_OPTIONS);
            const std::vector<uint8_t> line(text.c_str(), text.c_str() + text.size() + 1);
            for (const auto& block : fw.pool_blocks()) {
                const bool command_line = block.size >= line.size() && holds(address(block), line);
                // The runtime map begins with the descriptor of the first runtime region.
                const auto* first = static_cast<const EFI_MEMORY_DESCRIPTOR*>(block.address);
                const bool runtime_map = block.size >= sizeof(*first) && first->PhysicalStart == RUNTIME_START;
                if (block.type == EfiLoaderData && (command_line || runtime_map)) fw.keep_pool(block.address);
            }
        }
        return fw.leak_report(false);
    }
    // A failed boot has withdrawn its display record, and its final memory map unless the
    // firmware was asked to leave boot services with that map: after a refused exit the map
    // stays published. Whether the tables left point at memory still taken is the leak check's.
    std::string records_left(const outcome& o) const {
        if (o.entered_kernel) return "";
        std::string left;
        if (fw.has_configuration_table(zimg::DISPLAY_RECORD_TABLE_GUID)) left += "the display record\n";
        if (fw.calls("ExitBootServices") == 0 && fw.has_configuration_table(zimg::MEMORY_MAP_TABLE_GUID))
            left += "the memory-map record\n";
        return left;
    }
    static uint64_t address(const fakefw::FakeFirmware::PoolBlock& block) {
        return reinterpret_cast<uint64_t>(block.address);
    }
    static bool holds(uint64_t at, const std::vector<uint8_t>& bytes) {
        return std::memcmp(reinterpret_cast<const void*>(at), bytes.data(), bytes.size()) == 0;
    }

    platform firmware{fw};
    zimg::kernel_branch_double::kernel_entry entry{};
};

TEST_F(BootFailureSweep, UndisturbedBootTakesEveryStepIntoTheKernel) {
    const outcome o = run();
    ASSERT_TRUE(o.entered_kernel) << std::hex << o.status << "\n" << fw.console_lines();
    EXPECT_EQ(fw.call_log(), undisturbed_calls()) << "the boot that listed the calls is this one";
    const std::vector<size_t> starts = step_starts(fw.call_log());
    for (size_t k = 0; k < std::size(road); ++k) EXPECT_NE(starts[k], SIZE_MAX) << road[k].name << " not found";
    // Each step did its work, so a failure swept through it meets the step at work.
    EXPECT_EQ(firmware.tcg2.events().size(), 2u) << "load options and initial RAM disk measured";
    EXPECT_FALSE(firmware.memory_attribute.calls().empty());
    EXPECT_EQ(fw.keys_left(), 0u) << "the key ended the wait of the mode list";
    for (const EFI_GUID& guid : {zimg::DISPLAY_RECORD_TABLE_GUID, zimg::EVENT_LOG_TABLE_GUID,
                                 zimg::VORNA_EFI_INITRD_MEDIA_GUID, zimg::RANDOM_SEED_TABLE_GUID,
                                 zimg::MEMORY_MAP_TABLE_GUID})
        EXPECT_TRUE(fw.has_configuration_table(guid));
    EXPECT_EQ(fw.variable(u"RandomSeed", zimg::RANDOM_SEED_TABLE_GUID), nullptr) << "the seed variable was used";
    EXPECT_NE(fw.console_lines().find("EFI stub: Using DTB from command line\n"), std::string::npos);
    EXPECT_EQ(firmware.bridge.command() & EFI_PCI_COMMAND_BUS_MASTER, 0);
    EXPECT_EQ(fw.virtual_map_calls().size(), 1u);
    EXPECT_EQ(leaks(o), "");
}

// One row per call of the undisturbed boot.
struct failing_call {
    char name[64];     // the test's name: the call's index, its service and a non-default status
    unsigned index;    // in the undisturbed boot's call log
    char service[48];
    unsigned nth;      // the call is the nth of its service
    EFI_STATUS status;
};

void PrintTo(const failing_call& c, std::ostream* os) { *os << c.name; }

std::vector<failing_call> failing_calls() {
    const std::vector<std::string>& calls = undisturbed_calls();
    std::vector<failing_call> rows;
    auto add = [&](unsigned index, EFI_STATUS status, const char* suffix) {
        failing_call row{};
        row.index = index;
        snprintf(row.service, sizeof(row.service), "%s", calls[index].c_str());
        row.nth = static_cast<unsigned>(std::count(calls.begin(), calls.begin() + index + 1, calls[index]));
        row.status = status;
        snprintf(row.name, sizeof(row.name), "Call%03u_%s%s", index, row.service, suffix);
        rows.push_back(row);
    };
    for (unsigned i = 0; i < calls.size(); ++i)
        add(i, is_allocation(calls[i]) ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR, "");
    // The one status that makes the exit try again.
    for (unsigned i = 0; i < calls.size(); ++i)
        if (calls[i] == "ExitBootServices") add(i, EFI_INVALID_PARAMETER, "_InvalidParameter");
    return rows;
}

class BootFailureSweepCall : public BootFailureSweep, public ::testing::WithParamInterface<failing_call> {};

TEST_P(BootFailureSweepCall, EndsInTheKernelOrInAFailureStatus) {
    const failing_call& c = GetParam();
    const step& s = step_of(c.index);
    SCOPED_TRACE(std::string("call ") + std::to_string(c.index) + ", " + c.service + " #" + std::to_string(c.nth) +
                 ", in the step: " + s.name);
    fw.fail(c.service, c.nth, c.status);
    const outcome o = run();
    ASSERT_GT(fw.call_log().size(), c.index);
    ASSERT_EQ(fw.call_log()[c.index], c.service) << "the failure fell on another call";

    if (o.entered_kernel) {
        EXPECT_TRUE(fw.boot_services_exited());
    } else {
        EXPECT_TRUE(EFI_ERROR(o.status)) << std::hex << "returned 0x" << o.status << " without entering the kernel";
        EXPECT_FALSE(fw.boot_services_exited()) << "returned to a firmware without boot services";
    }
    // The console and the release of a buffer are never reasons to stop a boot either, and a
    // refused map key makes the exit try once more.
    const bool refused_map_key = std::strcmp(c.service, "ExitBootServices") == 0 && c.status == EFI_INVALID_PARAMETER;
    if (s.optional || std::strcmp(c.service, "ConOut.OutputString") == 0 || is_release(c.service) || refused_map_key)
        EXPECT_TRUE(o.entered_kernel) << std::hex << "returned 0x" << o.status << "\n" << fw.console_lines();

    EXPECT_EQ(records_left(o), "") << "still published after the failed boot";

    const std::string left = leaks(o);
    if (is_release(c.service)) {
        // One block, run of pages, open file or event.
        EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1) << "only what the firmware refused to take back:\n"
                                                                  << left;
    } else {
        EXPECT_EQ(left, "");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, BootFailureSweepCall, ::testing::ValuesIn(failing_calls()),
                         case_name<failing_call>);

}  // namespace
