// The fake firmware's own behaviour, and the protocol GUIDs against their registry text.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "firmware/fake_firmware.h"
#include "firmware/guid_text.h"
#include "zimg/protocols/cc_measurement.h"
#include "zimg/protocols/device_path.h"
#include "zimg/protocols/edid.h"
#include "zimg/protocols/graphics_output.h"
#include "zimg/protocols/load_file2.h"
#include "zimg/protocols/memory_attribute.h"
#include "zimg/protocols/pci_io.h"
#include "zimg/protocols/rng.h"
#include "zimg/protocols/simple_file_system.h"
#include "zimg/protocols/smbios.h"
#include "zimg/protocols/tcg2.h"

namespace {

// Exercises the fake UEFI firmware through its own service tables and then checks what it
// recorded. Most tests build a fresh FakeFirmware, give it memory, variables, tables or a device
// model, call services through the boot, runtime or system table, and compare statuses, outputs
// and call counts. Many close with leak_report(), which is empty when what was taken has been
// given back or declared kept, so the order of taking, keeping and releasing matters. The GUID
// tests at the head need no firmware and compare protocol constants with their text form.
struct GuidCase {
    const char* name;
    EFI_GUID guid;
    const char* text;
};

const GuidCase guid_cases[] = {
    {"loaded image", EFI_LOADED_IMAGE_PROTOCOL::guid, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
    {"rng", EFI_RNG_PROTOCOL::guid, "3152BCA5-EADE-433D-862E-C01CDC291F44"},
    {"rng raw", EFI_RNG_ALGORITHM_RAW, "E43176D7-B6E8-4827-B784-7FFDC4B68561"},
    {"tcg2", EFI_TCG2_PROTOCOL::guid, "607F766C-7455-42BE-930B-E4D76DB2720F"},
    {"tcg2 final events", EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1E2ED096-30E2-4254-BD89-863BBEF82325"},
    {"cc measurement", EFI_CC_MEASUREMENT_PROTOCOL::guid, "96751A3D-72F4-41A6-A794-ED5D0E67AE6B"},
    {"cc final events", EFI_CC_FINAL_EVENTS_TABLE_GUID, "DD4A4648-2DE7-4665-964D-21D9EF5FB446"},
    {"memory attribute", EFI_MEMORY_ATTRIBUTE_PROTOCOL::guid, "F4560CF6-40EC-4B4A-A192-BF1D57D0B189"},
    {"pci io", EFI_PCI_IO_PROTOCOL::guid, "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"},
    {"simple file system", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, "964E5B22-6459-11D2-8E39-00A0C969723B"},
    {"file info", EFI_FILE_INFO_ID, "09576E92-6D3F-11D2-8E39-00A0C969723B"},
    {"device path", EFI_DEVICE_PATH_PROTOCOL_GUID, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
    {"device path from text", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL::guid, "05C99A21-C70F-4AD2-8A5F-35DF3343F51E"},
    {"smbios", EFI_SMBIOS_PROTOCOL::guid, "03583FF6-CB36-4940-947E-B9B39F4AFAF7"},
    {"load file 2", EFI_LOAD_FILE2_PROTOCOL::guid, "4006C0C1-FCB3-403E-996D-4A6C8724E06D"},
    {"gop", EFI_GRAPHICS_OUTPUT_PROTOCOL::guid, "9042A9DE-23DC-4A38-96FB-7ADED080516A"},
    {"console out device", EFI_CONSOLE_OUT_DEVICE_GUID, "D3B36F2C-D551-11D4-9A46-0090273FC14D"},
    {"edid active", EFI_EDID_ACTIVE_PROTOCOL::guid, "BD8C1056-9F36-44EC-92A8-A6337F817986"},
    {"edid discovered", EFI_EDID_DISCOVERED_PROTOCOL::guid, "1C0C34F6-D380-41FA-A049-8AD06C1A66AA"},
};

// The check is an EXPECT, so one run lists every mismatch by name instead of ending at the first.
TEST(ProtocolGuids, MatchTheirRegistryText) {
    for (const GuidCase& c : guid_cases)
        EXPECT_TRUE(fakefw::same_guid(c.guid, fakefw::guid_from_text(c.text))) << c.name;
}

TEST(ProtocolGuids, TextFormIsStoredLittleEndianInTheFirstThreeFields) {
    // The in-memory form of a GUID whose bytes a kernel interface fixes.
    const EFI_GUID g = fakefw::guid_from_text("E03FC20A-85DC-406E-B90E-4AB502371D95");
    // The first three fields come out byte-swapped: E03FC20A is stored as 0a c2 3f e0, 85DC as dc
    // 85 and 406E as 6e 40. The last eight bytes keep the order of the text.
    const uint8_t expected[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                  0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
    EXPECT_EQ(0, memcmp(&g, expected, 16));
}

// ---- The model itself ----

using fakefw::FakeFirmware;

// The two GUIDs differ in their last byte alone, so a comparison that stops short would take one
// for the other.
constexpr EFI_GUID kTableA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kTableB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

TEST(FakeFirmwarePages, MaxAddressTakesTheHighestFitAtOrBelowTheLimitAndFreeingRestoresTheMap) {
    FakeFirmware fw;
    fw.add_memory(0x40000000, 0x100);   // 1 MiB
    fw.add_memory(0x80000000, 0x1000);  // 16 MiB
    EFI_BOOT_SERVICES* bs = fw.boot_services();

    // The limit is inclusive: the first byte past it is 0x80124000, and four pages (0x4000 bytes)
    // below that is 0x80120000.
    EFI_PHYSICAL_ADDRESS a = 0x80123fff;  // the last byte may be the limit itself
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &a), EFI_SUCCESS);
    EXPECT_EQ(a, 0x80120000u);
    // Without a limit the top page of the highest region is taken: 0x80000000 + 0x1000000 - 0x1000
    // = 0x80fff000.
    EFI_PHYSICAL_ADDRESS any = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &any), EFI_SUCCESS);
    EXPECT_EQ(any, 0x80fff000u);
    // The limit is the last byte of the lower region. That region holds 0x100 pages, one too few
    // for this request, and the upper region lies above the limit.
    EFI_PHYSICAL_ADDRESS low = 0x40100000 - 1;
    EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 0x101, &low), EFI_OUT_OF_RESOURCES);

    // This page is the second of the four at 0x80120000, so a request for exactly this address has
    // to be refused.
    EFI_PHYSICAL_ADDRESS taken = 0x80121000;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_NOT_FOUND);
    // The stray release is refused but also remembered, and it is the one line left in the report
    // at the end of the test.
    EXPECT_EQ(bs->FreePages(0x80000000, 1), EFI_NOT_FOUND);  // never allocated
    EXPECT_EQ(fw.bad_page_releases().size(), 1u);

    // Give back the head and the tail separately: the map is whole again afterwards.
    EXPECT_EQ(bs->FreePages(0x80120000, 1), EFI_SUCCESS);
    // Freeing the first page splits the allocation, and the other three pages must stay taken.
    EXPECT_TRUE(fw.pages_allocated(0x80121000, 3));
    EXPECT_EQ(bs->FreePages(0x80121000, 3), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(any, 1), EFI_SUCCESS);
    // Two entries mean that the freed pieces were merged with their free neighbours; without
    // merging, the upper region would still be in several parts.
    ASSERT_EQ(fw.memory_map().size(), 2u);
    EXPECT_EQ(fw.memory_map()[1].pages, 0x1000u);
    EXPECT_EQ(fw.leak_report(), "FreePages of 0x1 pages at 0x80000000, not allocated\n") << "only the stray release";
}

// A FreePages that gives nothing back is the caller's fault, found by the leak check as a bad
// FreePool is; a release the firmware was made to refuse is not.
struct page_release_case {
    const char* name;
    // Selects the case where the status comes from an injected failure and not from the state of
    // the map.
    bool refuse_first;  // the first release answers an injected EFI_DEVICE_ERROR
    // Releases run in order. Unused slots of the array are zero-filled, and an address of 0 tells
    // the loop to skip them.
    struct release {
        EFI_PHYSICAL_ADDRESS address;
        UINTN pages;
        EFI_STATUS status;
    } releases[3];
    // The whole leak report expected after the releases, compared as one string.
    const char* report;
};

// In WholeRangeAfterItsHead the first release frees page 0x80010000, so the four-page release that
// follows covers a free page and is refused as a whole; the three pages from 0x80011000 then go
// back normally. In Refused the pages stay allocated, so the report shows them as a leak of type
// 2, EfiLoaderData, and does not list the release.
const page_release_case page_release_cases[] = {
    {"FreedTwice", false, {{0x80010000, 4, EFI_SUCCESS}, {0x80010000, 4, EFI_NOT_FOUND}},
     "FreePages of 0x4 pages at 0x80010000, not allocated\n"},
    {"WholeRangeAfterItsHead", false,
     {{0x80010000, 1, EFI_SUCCESS}, {0x80010000, 4, EFI_NOT_FOUND}, {0x80011000, 3, EFI_SUCCESS}},
     "FreePages of 0x4 pages at 0x80010000, not allocated\n"},
    {"BeyondTheAllocation", false, {{0x80010000, 5, EFI_NOT_FOUND}, {0x80010000, 4, EFI_SUCCESS}},
     "FreePages of 0x5 pages at 0x80010000, not allocated\n"},
    {"Unaligned", false, {{0x80010800, 1, EFI_INVALID_PARAMETER}, {0x80010000, 4, EFI_SUCCESS}},
     "FreePages of 0x1 pages at 0x80010800, not allocated\n"},
    {"NoPages", false, {{0x80010000, 0, EFI_INVALID_PARAMETER}, {0x80010000, 4, EFI_SUCCESS}},
     "FreePages of 0x0 pages at 0x80010000, not allocated\n"},
    {"Refused", true, {{0x80010000, 4, EFI_DEVICE_ERROR}}, "0x4 pages at 0x80010000, type 2\n"},
};

TEST(FakeFirmwarePages, AReleaseThatGivesNothingBackIsListedByTheLeakCheck) {
    for (const page_release_case& c : page_release_cases) {
        SCOPED_TRACE(c.name);
        // A new firmware for each case keeps one case's stray releases and failure rules out of
        // the next one's report.
        FakeFirmware fw;
        fw.add_memory(0x80000000, 0x100);
        EFI_BOOT_SERVICES* bs = fw.boot_services();
        EFI_PHYSICAL_ADDRESS taken = 0x80010000;
        ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 4, &taken), EFI_SUCCESS);
        // The rule is set just before the releases, so it hits the first of them.
        if (c.refuse_first) fw.fail("FreePages", 1, EFI_DEVICE_ERROR);
        for (const auto& r : c.releases)
            if (r.address != 0) EXPECT_EQ(bs->FreePages(r.address, r.pages), r.status) << std::hex << r.address;
        EXPECT_EQ(fw.leak_report(), c.report);
    }
}

// Follows the usual sequence of a boot program: ask for the size, fetch the map, then leave boot
// services with the key of that map.
TEST(FakeFirmwarePages, GetMemoryMapSizesSplitsAndChangesItsKey) {
    FakeFirmware fw;
    fw.add_memory(0x80000000, 0x100);
    fw.add_memory(0x09000000, 1, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
    EFI_BOOT_SERVICES* bs = fw.boot_services();

    // With a size of 0 and no buffer the call can only report what it needs: two regions of 48
    // bytes each.
    UINTN size = 0, key = 0, dsize = 0;
    UINT32 dver = 0;
    ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &dsize, &dver), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * 48u);
    EXPECT_EQ(dsize, 48u);
    EXPECT_EQ(dver, 1u);

    // The block starts 0x10 pages into the region and is 0x10 pages long, so the 0x100 free pages
    // split into a head of 0x10, the allocation, and a tail of 0xe0.
    EFI_PHYSICAL_ADDRESS mid = 0x80010000;
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderCode, 0x10, &mid), EFI_SUCCESS);
    std::vector<uint8_t> buffer(10 * 48);
    size = buffer.size();
    UINTN key2 = 0;
    auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
    ASSERT_EQ(bs->GetMemoryMap(&size, map, &key2, &dsize, &dver), EFI_SUCCESS);
    // The map is ordered by address, which puts the MMIO entry first although it was added last.
    ASSERT_EQ(size, 4 * 48u);  // MMIO, free head, the allocation, free tail
    // Entries are found by the reported stride of 48 bytes and not by array indexing, since a
    // descriptor size may differ from sizeof the struct. Copying out also avoids any question of
    // alignment in the byte buffer.
    auto at = [&](size_t i) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, buffer.data() + i * 48, sizeof d);
        return d;
    };
    EXPECT_EQ(at(0).Type, EfiMemoryMappedIO);
    EXPECT_EQ(at(0).Attribute, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
    EXPECT_EQ(at(2).Type, EfiLoaderCode);
    EXPECT_EQ(at(2).PhysicalStart, 0x80010000u);
    EXPECT_EQ(at(2).NumberOfPages, 0x10u);
    EXPECT_EQ(at(3).NumberOfPages, 0xe0u);
    // The allocation changed the map after the first key was handed out, so that key must no
    // longer be accepted.
    EXPECT_NE(key2, key);

    // A refused exit leaves the boot services in place, so the caller can fetch a new map and try
    // again.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
    EXPECT_NE(fw.system_table()->BootServices, nullptr);
    // Without this the final report would list the 0x10 pages as a leak.
    fw.keep_pages(mid, 0x10);  // the kernel keeps it
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key2), EFI_SUCCESS);
    // A successful exit clears the boot services and console pointers in the system table, so
    // later use through the table meets a null pointer.
    EXPECT_EQ(fw.system_table()->BootServices, nullptr);
    EXPECT_EQ(fw.system_table()->ConOut, nullptr);
    EXPECT_EQ(fw.system_table()->ConIn, nullptr);
    EXPECT_EQ(fw.leak_report(), "");
}

// Memory added with add_backed_memory can be read and written by the test at the very addresses
// that AllocatePages returns.
TEST(FakeFirmwarePages, BackedMemoryIsWritableAtTheAddressesHandedOut) {
    FakeFirmware fw;
    fw.add_backed_memory(0x40000000, 0x100);
    EFI_PHYSICAL_ADDRESS a = 0;
    ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a), EFI_SUCCESS);
    auto* p = reinterpret_cast<uint8_t*>(a);
    // The fill is not zero, so code that expects cleared pages shows itself.
    EXPECT_EQ(p[0], 0xaf);  // handed out uncleared
    fw.boot_services()->SetMem(p, 0x2000, 0x5a);
    // Two pages are 0x2000 bytes, which makes 0x1fff the last byte that SetMem had to reach.
    EXPECT_EQ(p[0x1fff], 0x5a);
    EXPECT_EQ(fw.calls("SetMem"), 1u);
    EXPECT_TRUE(fw.is_backed(a, 0x2000));
    EXPECT_EQ(fw.boot_services()->FreePages(a, 2), EFI_SUCCESS);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST(FakeFirmwarePool, LeakCheckListsWhatIsLeftAndStrayFrees) {
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 24, &a), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiACPIReclaimMemory, 100, &b), EFI_SUCCESS);
    // The type asked for is kept with the block, and the report prints it as a number further
    // down.
    EXPECT_EQ(fw.pool_block(b)->type, EfiACPIReclaimMemory);
    // The refused request must leave a untouched, because the next line frees the first block
    // through it.
    EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
    // The second free is refused and remembered as a stray one, which is the "not a live block"
    // entry in the report.
    EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
    std::string report = fw.leak_report();
    // Block b is still live here: 100 bytes is 0x64, and EfiACPIReclaimMemory has the value 9.
    EXPECT_NE(report.find("of 0x64 bytes, type 9"), std::string::npos) << report;
    EXPECT_NE(report.find("not a live block"), std::string::npos) << report;
    EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
    EXPECT_EQ(fw.pool_blocks().size(), 0u);
    // The host heap may hand a freed address out again: the new block is still listed once.
    void* c = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 100, &c), EFI_SUCCESS);
    EXPECT_EQ(fw.pool_blocks().size(), 1u);
    EXPECT_EQ(bs->FreePool(c), EFI_SUCCESS);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// A block is exactly the size asked for, so that the sanitized suite reports a write even one
// byte past its end (a rounded-up block would hide up to 15). Only AddressSanitizer sees the
// block's bounds, so only the sanitized suite has this test.
TEST(FakeFirmwarePool, AWriteOneBytePastABlockIsReported) {
    // Sizes 1, 13 and 100 would grow if rounded up to 16, while 16 itself covers an exact fit.
    for (UINTN size : {UINTN{1}, UINTN{13}, UINTN{16}, UINTN{100}}) {
        FakeFirmware fw;
        void* p = nullptr;
        ASSERT_EQ(fw.boot_services()->AllocatePool(EfiLoaderData, size, &p), EFI_SUCCESS);
        // Blocks stay aligned to 16 bytes even though their sizes are not rounded.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        // volatile keeps the compiler from dropping stores whose values nobody reads.
        auto* bytes = static_cast<volatile uint8_t*>(p);
        bytes[size - 1] = 0x5a;
        // The write runs in a child process that the sanitizer ends, so the parent's block is
        // untouched and can still be freed below.
        EXPECT_DEATH(bytes[size] = 0x5a, "heap-buffer-overflow") << size << " bytes";
        EXPECT_EQ(fw.boot_services()->FreePool(p), EFI_SUCCESS);
    }
}
#endif
#endif

TEST(FakeFirmwareCalls, TheNthCallFailsAndOnlyThatOne) {
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    void* p[3] = {};
    // Failure rules go by the name of the service and by the number of the call, here the second
    // of three.
    fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[0]), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[1]), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(p[1], nullptr);  // an injected failure does nothing
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &p[2]), EFI_SUCCESS);
    EXPECT_EQ(fw.calls("AllocatePool"), 3u);
    // The first and third calls made blocks; the failed one left none behind.
    EXPECT_EQ(fw.pool_blocks().size(), 2u);

    // Counting restarts from the moment of the request.
    fw.fail("FreePool", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(bs->FreePool(p[0]), EFI_DEVICE_ERROR);
    // The injected failure did not release the block, so the same pointer is still valid and this
    // free succeeds. Nor does the failed attempt count as a stray free in the report at the end.
    EXPECT_EQ(bs->FreePool(p[0]), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePool(p[2]), EFI_SUCCESS);

    bool ran = false;
    // The hook runs at the chosen call even though the lookup itself then finds nothing.
    fw.before("LocateProtocol", 1, [&] { ran = true; });
    // Starts out non-null, so the check below shows that a failed lookup clears the output.
    void* iface = &ran;
    EXPECT_EQ(bs->LocateProtocol(&EFI_RNG_PROTOCOL::guid, nullptr, &iface), EFI_NOT_FOUND);
    EXPECT_EQ(iface, nullptr);
    EXPECT_TRUE(ran);
    // A service that the fake does not model answers EFI_UNSUPPORTED and has its name recorded, so
    // that a test can see it was called.
    EXPECT_EQ(bs->LoadImage(0, nullptr, nullptr, nullptr, 0, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.unsupported_calls(), std::vector<std::string>{"LoadImage"});
    EXPECT_EQ(fw.leak_report(), "");
}

TEST(FakeFirmwareCalls, AFailureAfterTheWorkLeavesTheOutputsWritten) {
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    int instance = 0;
    (void)fw.install(nullptr, EFI_RNG_PROTOCOL::guid, &instance);
    // Unlike fail, this lets the service do its work and then replaces the status, so the caller
    // sees an error together with a filled-in output.
    fw.fail_and_write("LocateProtocol", 2, EFI_DEVICE_ERROR);
    void* found[3] = {};
    EXPECT_EQ(bs->LocateProtocol(&EFI_RNG_PROTOCOL::guid, nullptr, &found[0]), EFI_SUCCESS);
    EXPECT_EQ(bs->LocateProtocol(&EFI_RNG_PROTOCOL::guid, nullptr, &found[1]), EFI_DEVICE_ERROR);
    // The pointer is set although the call reported an error; with plain fail it would have stayed
    // null.
    EXPECT_EQ(found[1], &instance);
    EXPECT_EQ(bs->LocateProtocol(&EFI_RNG_PROTOCOL::guid, nullptr, &found[2]), EFI_SUCCESS);
    EXPECT_EQ(fw.calls("LocateProtocol"), 3u);

    // A service that writes nothing cannot fail after writing: the rule is a mistake of the test.
    fw.fail_and_write("SetWatchdogTimer", 1, EFI_DEVICE_ERROR);
    // The macro wants exactly one failure that holds this text. The inner EXPECT_EQ therefore has
    // to pass, which means the call still returns the injected status while the fake reports the
    // misuse.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_DEVICE_ERROR),
                            "SetWatchdogTimer writes no outputs");
    EXPECT_EQ(fw.leak_report(), "");
}

TEST(FakeFirmwareTables, InstallReplaceAndRemove) {
    FakeFirmware fw;
    EFI_BOOT_SERVICES* bs = fw.boot_services();
    int x = 0, y = 0;
    EXPECT_EQ(bs->InstallConfigurationTable(&kTableA, &x), EFI_SUCCESS);
    EXPECT_EQ(bs->InstallConfigurationTable(&kTableB, &y), EFI_SUCCESS);
    // Installing under a GUID that is already present replaces the pointer in place: the count
    // stays at 2 and entry 0 now points at y.
    EXPECT_EQ(bs->InstallConfigurationTable(&kTableA, &y), EFI_SUCCESS);
    EFI_SYSTEM_TABLE* st = fw.system_table();
    ASSERT_EQ(st->NumberOfTableEntries, 2u);
    EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &y);
    // A null table removes the entry, and a second removal finds nothing.
    EXPECT_EQ(bs->InstallConfigurationTable(&kTableA, nullptr), EFI_SUCCESS);
    EXPECT_EQ(bs->InstallConfigurationTable(&kTableA, nullptr), EFI_NOT_FOUND);
    ASSERT_EQ(st->NumberOfTableEntries, 1u);
    // The remaining entry moves down to index 0, so the array has no gap.
    EXPECT_TRUE(fakefw::same_guid(st->ConfigurationTable[0].VendorGuid, kTableB));
}

// What a table installed through the service may point at, and what the leak check makes of it.
struct table_memory_case {
    const char* name;
    // Carries out the case and hands back the address that the report line has to name.
    void (*run)(FakeFirmware& fw, uint64_t* address);  // *address: what the table points at
    const char* fault;  // the end of the report's line; nullptr when the check is clean
};

// Returns the address as an integer, so that it can still be printed after the block is freed. It
// installs under kTableA, so a second call on the same firmware replaces the first table.
uint64_t installed_pool(FakeFirmware& fw) {
    void* block = nullptr;
    EXPECT_EQ(fw.boot_services()->AllocatePool(EfiACPIReclaimMemory, 64, &block), EFI_SUCCESS);
    EXPECT_EQ(fw.boot_services()->InstallConfigurationTable(&kTableA, block), EFI_SUCCESS);
    return reinterpret_cast<uint64_t>(block);
}

// The table sits 0x1800 bytes into two pages, at 0x80011800, and so lies in the second page and
// not at the start of the allocation.
uint64_t installed_pages(FakeFirmware& fw) {
    EFI_PHYSICAL_ADDRESS pages = 0x80010000;
    EXPECT_EQ(fw.boot_services()->AllocatePages(AllocateAddress, EfiACPIReclaimMemory, 2, &pages), EFI_SUCCESS);
    EXPECT_EQ(fw.boot_services()->InstallConfigurationTable(&kTableA, reinterpret_cast<void*>(pages + 0x1800)),
              EFI_SUCCESS);
    return pages + 0x1800;
}

void* as_pointer(uint64_t address) { return reinterpret_cast<void*>(address); }

int table_memory = 0;  // neither pool nor pages

// The cases set memory that is still taken, or was released after its table had gone, against
// memory released under a table that is still installed.
const table_memory_case table_memory_cases[] = {
    {"LivePool", [](FakeFirmware& fw, uint64_t* a) { *a = installed_pool(fw); }, nullptr},
    {"LivePages", [](FakeFirmware& fw, uint64_t* a) { *a = installed_pages(fw); }, nullptr},
    {"PoolWithdrawnThenFreed",
     [](FakeFirmware& fw, uint64_t* a) {
         *a = installed_pool(fw);
         // The order is what keeps this case clean: the table is withdrawn first and its memory
         // freed afterwards.
         EXPECT_EQ(fw.boot_services()->InstallConfigurationTable(&kTableA, nullptr), EFI_SUCCESS);
         EXPECT_EQ(fw.boot_services()->FreePool(as_pointer(*a)), EFI_SUCCESS);
     },
     nullptr},
    {"PoolReplacedThenFreed",
     [](FakeFirmware& fw, uint64_t* a) {
         // The second installation takes over the entry, so no table points at the first block
         // when it is freed.
         const uint64_t first = installed_pool(fw);
         *a = installed_pool(fw);
         EXPECT_EQ(fw.boot_services()->FreePool(as_pointer(first)), EFI_SUCCESS);
     },
     nullptr},
    {"PoolFreedWhileInstalled",
     [](FakeFirmware& fw, uint64_t* a) {
         *a = installed_pool(fw);
         EXPECT_EQ(fw.boot_services()->FreePool(as_pointer(*a)), EFI_SUCCESS);
         // The host heap may hand the same address out again; the table still dangles.
         void* again = nullptr;
         EXPECT_EQ(fw.boot_services()->AllocatePool(EfiACPIReclaimMemory, 64, &again), EFI_SUCCESS);
         // The new block is left allocated, so it is declared kept and the report holds the
         // table's line alone.
         fw.keep_pool(again);
     },
     ", which was given back while the table stayed installed\n"},
    {"PagesFreedWhileInstalled",
     [](FakeFirmware& fw, uint64_t* a) {
         *a = installed_pages(fw);
         // Freeing just the second page is enough, because the table's address 0x80011800 lies
         // inside it.
         EXPECT_EQ(fw.boot_services()->FreePages(0x80011000, 1), EFI_SUCCESS);
     },
     ", which was given back while the table stayed installed\n"},
    {"SetUpPoolFreedWhileInstalled",
     [](FakeFirmware& fw, uint64_t* a) {
         void* block = nullptr;
         EXPECT_EQ(fw.boot_services()->AllocatePool(EfiACPIReclaimMemory, 64, &block), EFI_SUCCESS);
         // The table is placed by the test and not through the service, yet freeing its pool block
         // is still noticed.
         fw.set_configuration_table(kTableA, block);
         EXPECT_EQ(fw.boot_services()->FreePool(block), EFI_SUCCESS);
         *a = reinterpret_cast<uint64_t>(block);
     },
     ", which was given back while the table stayed installed\n"},
    {"NeverTaken",
     [](FakeFirmware& fw, uint64_t* a) {
         // The service is held to pool or allocated pages, so a plain variable of the test is
         // reported.
         EXPECT_EQ(fw.boot_services()->InstallConfigurationTable(&kTableA, &table_memory), EFI_SUCCESS);
         *a = reinterpret_cast<uint64_t>(&table_memory);
     },
     ", neither a live pool block nor allocated pages\n"},
    {"SetUpOverTestMemory",
     [](FakeFirmware& fw, uint64_t* a) {
         // The same address is accepted when the test places the table itself, which lets tests
         // use their own static data.
         fw.set_configuration_table(kTableA, &table_memory);
         *a = reinterpret_cast<uint64_t>(&table_memory);
     },
     nullptr},
};

TEST(FakeFirmwareTables, ATableOverMemoryNoLongerTakenIsListedByTheLeakCheck) {
    for (const table_memory_case& c : table_memory_cases) {
        SCOPED_TRACE(c.name);
        FakeFirmware fw;
        fw.add_memory(0x80000000, 0x100);
        uint64_t address = 0;
        c.run(fw, &address);
        // Some cases leave pages allocated on purpose. Keeping the whole region stops them from
        // adding lines to the report.
        fw.keep_pages(0x80000000, 0x100);
        // Stays empty for the clean cases, so those demand an empty report.
        std::ostringstream expected;
        if (c.fault != nullptr)
            expected << "configuration table 11111111-2222-3333-0102-030405060708 over 0x" << std::hex << address
                     << c.fault;
        EXPECT_EQ(fw.leak_report(false), expected.str());
    }
}

// Covers the usual two-step read, the separation of names by vendor GUID, and deletion.
TEST(FakeFirmwareVariables, GetVariableReportsTheSizeNeededAndSetVariableDeletes) {
    FakeFirmware fw;
    fw.set_variable(u"RandomSeed", kTableA, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                    {1, 2, 3, 4, 5});
    EFI_RUNTIME_SERVICES* rt = fw.runtime_services();
    UINTN size = 0;
    UINT32 attrs = 0;
    // A size of 0 turns the call into a query, and it writes the five bytes needed into size.
    EXPECT_EQ(rt->GetVariable(u"RandomSeed", &kTableA, &attrs, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    uint8_t data[5] = {};
    // The size from the query is passed back as the capacity. A null attributes pointer is
    // accepted.
    EXPECT_EQ(rt->GetVariable(u"RandomSeed", &kTableA, nullptr, &size, data), EFI_SUCCESS);
    EXPECT_EQ(data[4], 5);
    // The same name under another GUID is a different variable.
    EXPECT_EQ(rt->GetVariable(u"RandomSeed", &kTableB, nullptr, &size, data), EFI_NOT_FOUND);
    // Zero attributes and zero size delete the variable, so the second deletion finds nothing.
    EXPECT_EQ(rt->SetVariable(u"RandomSeed", &kTableA, 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.variable(u"RandomSeed", kTableA), nullptr);
    EXPECT_EQ(rt->SetVariable(u"RandomSeed", &kTableA, 0, 0, nullptr), EFI_NOT_FOUND);
}

TEST(FakeFirmwareProtocols, LocateDevicePathTakesTheLongestPrefixAndLeavesTheRest) {
    FakeFirmware fw;
    namespace dp = fakefw::device_path;
    const EFI_GUID vendor = kTableA;
    // Just the addresses matter here: they serve as two distinct interface pointers and are not
    // read as file systems.
    int fs_outer = 0, fs_inner = 0;
    EFI_HANDLE outer = fw.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &fs_outer);
    // This path is a prefix of the inner handle's path, so both handles match the wanted path and
    // the longer match has to win.
    fw.set_device_path(outer, dp::path({dp::vendor_media(vendor)}));
    EFI_HANDLE inner = fw.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &fs_inner);
    fw.set_device_path(inner, dp::path({dp::vendor_media(vendor), dp::node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
                                                                           std::vector<uint8_t>(38, 7))}));
    std::vector<uint8_t> wanted = dp::path({dp::vendor_media(vendor),
                                            dp::node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(38, 7)),
                                            dp::file_path(u"\\initrd.img")});
    // The call moves this pointer forward, while wanted keeps the full path for the offset check.
    auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(wanted.data());
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(fw.boot_services()->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &path, &found),
              EFI_SUCCESS);
    EXPECT_EQ(found, inner);
    // The matched part is the vendor node of 20 bytes (a 4-byte header and a 16-byte GUID) and the
    // hard drive node of 42 (a 4-byte header and 38 bytes of data). The rest starts at the file
    // path node.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(path), wanted.data() + 20 + 42);
    EXPECT_EQ(path->SubType, MEDIA_FILEPATH_DP);

    EFI_HANDLE* handles = nullptr;
    UINTN count = 0;
    ASSERT_EQ(fw.boot_services()->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, nullptr,
                                                     &count, &handles),
              EFI_SUCCESS);
    ASSERT_EQ(count, 2u);
    // Handles come back in the order in which they were installed.
    EXPECT_EQ(handles[0], outer);
    EXPECT_NE(fw.leak_report(), "");  // the handle buffer is pool the caller frees
    EXPECT_EQ(fw.boot_services()->FreePool(handles), EFI_SUCCESS);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST(FakeFirmwareEvents, WaitForEventEndsAtTheKeyOrTheTimerOnTheVirtualClock) {
    struct Case {
        uint64_t key_at;  // UINT64_MAX: no key
        UINTN index;
        uint64_t clock;
    };
    // Times are in units of 100 ns: a key at 3 s beats the 10 s timer, no key lets the timer end
    // the wait, and a key at time 0 ends it without moving the clock.
    const Case cases[] = {{30000000, 0, 30000000}, {UINT64_MAX, 1, 100000000}, {0, 0, 0}};
    for (const Case& c : cases) {
        FakeFirmware fw;
        if (c.key_at != UINT64_MAX) fw.push_key(u'x', 0, c.key_at);
        EFI_BOOT_SERVICES* bs = fw.boot_services();
        EFI_EVENT timer = nullptr;
        ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
        ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS);
        // The position in this list is what the index reports: 0 for the key and 1 for the timer.
        EFI_EVENT list[2] = {fw.system_table()->ConIn->WaitForKey, timer};
        // Starts at a value that is no position in the list, so a call that leaves it unwritten is
        // caught.
        UINTN index = 9;
        ASSERT_EQ(bs->WaitForEvent(2, list, &index), EFI_SUCCESS);
        EXPECT_EQ(index, c.index);
        // Waiting moves the virtual clock to the moment of the event, so the test takes no real
        // time.
        EXPECT_EQ(fw.now_100ns(), c.clock);
        EXPECT_NE(fw.leak_report(), "");  // the timer is still open
        EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
        EXPECT_EQ(fw.leak_report(), "");
    }
}

TEST(FakeFirmwareConsole, KeepsEachOutputStringCall) {
    FakeFirmware fw;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = fw.system_table()->ConOut;
    // The protocol takes a non-const CHAR16 pointer, hence the cast on a literal.
    out->OutputString(out, const_cast<CHAR16*>(u"EFI stub: "));
    out->OutputString(out, const_cast<CHAR16*>(u"caf\u00e9\r\n"));
    EXPECT_EQ(fw.console_pieces(), (std::vector<std::u16string>{u"EFI stub: ", u"caf\u00e9\r\n"}));
    // The text form joins the calls and converts to UTF-8, so U+00E9 becomes the bytes c3 a9. The
    // lines form also turns CR LF into LF.
    EXPECT_EQ(fw.console_text(), "EFI stub: caf\xc3\xa9\r\n");
    EXPECT_EQ(fw.console_lines(), "EFI stub: caf\xc3\xa9\n");
}

}  // namespace

#include "firmware/fake_rng.h"
#include "firmware/fake_tcg2.h"

namespace {

TEST(FakeFirmwareModels, RngWritesScriptedBytesEvenWhenItFails) {
    FakeFirmware fw;
    fakefw::FakeRng rng(fw);
    // Scripts one answer that pairs an error with two bytes of output, fewer than the four the
    // caller asks for.
    rng.push({EFI_DEVICE_ERROR, {0xaa, 0xbb}});
    EFI_RNG_PROTOCOL* p = nullptr;
    ASSERT_EQ(fw.boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL::guid, nullptr, reinterpret_cast<void**>(&p)),
              EFI_SUCCESS);
    uint8_t buf[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(p->GetRNG(p, nullptr, 4, buf), EFI_DEVICE_ERROR);
    EXPECT_EQ(buf[0], 0xaa);
    // The scripted bytes fill the first two places in spite of the error, and the rest keep their
    // earlier value.
    EXPECT_EQ(buf[2], 0xff);
    // With the script used up, the model answers with success and fills the buffer itself.
    EXPECT_EQ(p->GetRNG(p, nullptr, 4, buf), EFI_SUCCESS);
    EXPECT_EQ(buf[3], 0x13);
    ASSERT_EQ(rng.calls().size(), 2u);
    // A null algorithm pointer is recorded as a request for the default one.
    EXPECT_TRUE(rng.calls()[0].default_algorithm);
}

TEST(FakeFirmwareModels, Tcg2RecordsTheEventRecordBytes) {
    FakeFirmware fw;
    fakefw::FakeTcg2 tcg2(fw);
    uint8_t record[20] = {20, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0x5a, 0x5b};
    uint8_t data[3] = {1, 2, 3};
    EFI_TCG2_PROTOCOL* p = tcg2.protocol();
    EXPECT_EQ(p->HashLogExtendEvent(p, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data), 3,
                                    reinterpret_cast<EFI_TCG2_EVENT*>(record)),
              EFI_SUCCESS);
    ASSERT_EQ(tcg2.events().size(), 1u);
    // The model keeps the record byte for byte, so tests can check the exact layout that the
    // caller built.
    EXPECT_EQ(tcg2.events()[0].record, std::vector<uint8_t>(record, record + 20));
    EXPECT_EQ(tcg2.events()[0].data_size, 3u);
    // Calls to a model are counted by the firmware too, under the protocol's name and a dot.
    EXPECT_EQ(fw.calls("TCG2.HashLogExtendEvent"), 1u);
}

}  // namespace

#include "firmware/fake_file_system.h"
#include "firmware/fake_graphics_output.h"
#include "firmware/fake_load_file2.h"
#include "firmware/fake_pci_io.h"
#include "firmware/fake_smbios.h"

namespace {

TEST(FakeFirmwareModels, LoadFile2IsFoundOnItsVendorPathAndSizesFirst) {
    FakeFirmware fw;
    fakefw::FakeLoadFile2 initrd(fw, {1, 2, 3, 4, 5});
    // The path holds the vendor node alone. The match uses it up, and path is left at the end
    // node.
    std::vector<uint8_t> wanted = fakefw::device_path::path({fakefw::device_path::vendor_media(fakefw::kInitrdMediaGuid)});
    auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(wanted.data());
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(fw.boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL::guid, &path, &h), EFI_SUCCESS);
    EXPECT_EQ(h, initrd.handle());
    EXPECT_EQ(path->Type, END_DEVICE_PATH_TYPE);
    EFI_LOAD_FILE2_PROTOCOL* lf = initrd.protocol();
    UINTN size = 0;
    // Follows the same pattern as GetVariable: without a buffer the call reports the size, which
    // then serves as the capacity for the real load.
    EXPECT_EQ(lf->LoadFile(lf, path, 0, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    uint8_t buf[5] = {};
    EXPECT_EQ(lf->LoadFile(lf, path, 0, &size, buf), EFI_SUCCESS);
    EXPECT_EQ(buf[4], 5);
    // Index 1 is the second call. The model recorded the path as it was passed, which by then was
    // just the end node.
    EXPECT_EQ(initrd.calls()[1].file_path, fakefw::device_path::end());
}

TEST(FakeFirmwareModels, FilesReadInChunksAndReportTheirInfo) {
    FakeFirmware fw;
    fakefw::FakeVolume vol(fw);
    vol.add_file(u"\\EFI\\Initrd.img", std::vector<uint8_t>(10, 0x42));
    // Limits a read to four bytes, so a caller has to loop to get all ten: 4, 4 and 2.
    vol.read_chunk = 4;
    EFI_FILE_PROTOCOL* root = nullptr;
    ASSERT_EQ(vol.protocol()->OpenVolume(vol.protocol(), &root), EFI_SUCCESS);
    EFI_FILE_PROTOCOL* file = nullptr;
    EXPECT_EQ(root->Open(root, &file, const_cast<CHAR16*>(u"\\efi\\missing"), EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
    // The lookup ignores case: the file was added as \EFI\Initrd.img and is opened in lower case.
    ASSERT_EQ(root->Open(root, &file, const_cast<CHAR16*>(u"\\efi\\initrd.img"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    // The buffer is read as an EFI_FILE_INFO below, whose 64-bit fields need this alignment.
    alignas(8) uint8_t info[592];
    UINTN info_size = sizeof info;
    EFI_GUID id = EFI_FILE_INFO_ID;
    ASSERT_EQ(file->GetInfo(file, &id, &info_size, info), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO*>(info)->FileSize, 10u);
    uint8_t data[16];
    UINTN n = 16;
    EXPECT_EQ(file->Read(file, &n, data), EFI_SUCCESS);
    // n goes in as the capacity of 16 and comes back as the bytes read, cut to the chunk. A short
    // count is not an error.
    EXPECT_EQ(n, 4u);
    // Open files count as leaks until they are closed, and that goes for the root as well.
    EXPECT_NE(fw.leak_report(), "");
    EXPECT_EQ(file->Close(file), EFI_SUCCESS);
    EXPECT_EQ(root->Close(root), EFI_SUCCESS);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST(FakeFirmwareModels, PciConfigSpaceReadsClassAndWritesCommand) {
    FakeFirmware fw;
    fakefw::FakePciDevice bridge(fw, {.bus = 1, .class_code = 0x060400});
    bridge.set_command(0x0007);
    EFI_PCI_IO_PROTOCOL* p = bridge.protocol();
    uint16_t word = 0;
    // The class code fills the three bytes from 0x09 to 0x0b, lowest first. Reading a word at 0x0a
    // skips the low byte 00 and gives 04 then 06, which is 0x0604 in little-endian order.
    ASSERT_EQ(p->Pci.Read(p, EfiPciIoWidthUint16, 0x0a, 1, &word), EFI_SUCCESS);
    EXPECT_EQ(word, 0x0604);
    // Clears bit 2 of the command 0x0007 and keeps the two bits below it.
    word = 0x0003;
    ASSERT_EQ(p->Pci.Write(p, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &word), EFI_SUCCESS);
    EXPECT_EQ(bridge.command(), 0x0003);
    // The four outputs start without a value, so the ASSERT on the status has to come before any
    // of them is read.
    UINTN seg, bus, dev, fn;
    ASSERT_EQ(p->GetLocation(p, &seg, &bus, &dev, &fn), EFI_SUCCESS);
    EXPECT_EQ(bus, 1u);
}

TEST(FakeFirmwareModels, SmbiosGetNextFindsTheFirstRecordOfAType) {
    FakeFirmware fw;
    fakefw::FakeSmbios smbios(fw);
    // A record of another type comes first, so the search below has to pass over it.
    smbios.add(1, std::vector<uint8_t>(4), {"system"});
    EFI_SMBIOS_TABLE_HEADER* cpu = smbios.add(4, std::vector<uint8_t>(0x26), {"eMAG"});
    EFI_SMBIOS_PROTOCOL* p = smbios.protocol();
    // The reserved handle asks the search to begin at the first record.
    EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TYPE type = 4;
    EFI_SMBIOS_TABLE_HEADER* rec = nullptr;
    ASSERT_EQ(p->GetNext(p, &h, &type, &rec, nullptr), EFI_SUCCESS);
    EXPECT_EQ(rec, cpu);
    // The length covers the 4-byte header and the 0x26 bytes of data, 0x2a in all. The strings lie
    // outside it and start right behind.
    EXPECT_EQ(rec->Length, 0x2a);
    EXPECT_STREQ(reinterpret_cast<const char*>(rec) + rec->Length, "eMAG");
    // The handle now stands at the record just found, so the search goes on behind it and finds no
    // second record of type 4.
    EXPECT_EQ(p->GetNext(p, &h, &type, &rec, nullptr), EFI_NOT_FOUND);
}

TEST(FakeFirmwareModels, GopQueryModeHandsOutPoolAndSetModeSwitches) {
    FakeFirmware fw;
    // The last argument is the index of the current mode, here 800x600.
    fakefw::FakeGop gop(fw, {{640, 480}, {800, 600}, {1024, 768}}, 1);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* p = gop.protocol();
    EXPECT_EQ(p->Mode->Info->HorizontalResolution, 800u);
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    // Querying a mode does not switch to it. The information comes in a pool block that the caller
    // has to free, which is why the report is not empty below.
    ASSERT_EQ(p->QueryMode(p, 2, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(info->VerticalResolution, 768u);
    EXPECT_NE(fw.leak_report(), "");
    EXPECT_EQ(fw.boot_services()->FreePool(info), EFI_SUCCESS);
    ASSERT_EQ(p->SetMode(p, 2), EFI_SUCCESS);
    EXPECT_EQ(p->Mode->Mode, 2u);
    // The framebuffer size follows the new mode at four bytes per pixel.
    EXPECT_EQ(p->Mode->FrameBufferSize, 1024u * 768 * 4);
    EXPECT_EQ(fw.leak_report(), "");
}

}  // namespace
