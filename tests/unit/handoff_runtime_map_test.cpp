// The runtime virtual map built in the exit callback, and the in-place memory-map properties.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <vector>

#include "cmdline/options.h"
#include "core/entry.h"
#include "firmware/fake_firmware.h"
#include "handoff/exit_boot_services.h"
#include "stub_test.h"

namespace {

constexpr uint64_t kStride = 48;  // larger than EFI_MEMORY_DESCRIPTOR, as on AAVMF
constexpr uint64_t kRuntime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
constexpr uint8_t kTailByte = 0x5c;  // fills the 8 bytes behind each 40-byte record

struct Region {
    uint64_t physical_start;
    uint64_t pages;
    uint64_t attribute;
};

// A descriptor array at the given stride, each descriptor's VirtualStart preset to a marker.
std::vector<uint8_t> descriptors(const std::vector<Region>& regions, uint64_t stride = kStride) {
    std::vector<uint8_t> bytes(regions.size() * stride, kTailByte);
    for (size_t i = 0; i < regions.size(); ++i) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = EfiRuntimeServicesData;
        d.PhysicalStart = regions[i].physical_start;
        d.VirtualStart = 0x1234;
        d.NumberOfPages = regions[i].pages;
        d.Attribute = regions[i].attribute;
        std::memcpy(bytes.data() + i * stride, &d, sizeof d);
    }
    return bytes;
}

EFI_MEMORY_DESCRIPTOR at(const uint8_t* bytes, uint64_t index, uint64_t stride = kStride) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes + index * stride, sizeof d);
    return d;
}

class RuntimeMap : public StubTest {
protected:
    void TearDown() override {
        expect_no_leaks();
        StubTest::TearDown();
    }
};

struct LayoutRow {
    uint64_t physical_start;
    uint64_t pages;
    uint64_t virtual_start;
};

// Runtime regions in map order with the virtual addresses they receive: the cursor starts at
// 512 MiB, a region of at least 2 MiB on a 2 MiB boundary is 2 MiB aligned, every other one 64 KiB
// aligned, and the low 16 bits of the physical address are kept.
constexpr LayoutRow kLayout[] = {
    {0x43FF0000, 16, 0x20000000},    // cursor after: 0x20010000
    {0x48000000, 1024, 0x20200000},  // 0x20600000
    {0x09011000, 1, 0x20601000},     // 0x20602000
    {0xBFE00000, 512, 0x20800000},   // 0x20A00000
    {0xBFC00000, 511, 0x20A00000},   // 0x20BFF000
};

TEST_F(RuntimeMap, AssignsTheLayoutInMapOrderAndCopiesWholeDescriptors) {
    std::vector<Region> regions;
    for (const LayoutRow& row : kLayout) {
        regions.push_back({row.physical_start, row.pages, kRuntime});
        // Memory the kernel owns sits between the runtime regions and takes no virtual room.
        regions.push_back({row.physical_start + 0x40000000000, 4096, EFI_MEMORY_WB});
    }
    std::vector<uint8_t> map = descriptors(regions);
    std::vector<uint8_t> runtime(map.size(), 0);
    int32_t count = -1;

    zimg::build_runtime_map(map.data(), map.size(), kStride, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(runtime.data()),
                            &count);

    ASSERT_EQ(count, 5);
    for (size_t i = 0; i < std::size(kLayout); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(at(map.data(), 2 * i).VirtualStart, kLayout[i].virtual_start);
        EXPECT_EQ(at(map.data(), 2 * i + 1).VirtualStart, 0x1234u) << "not a runtime region";
        // Every copy is a whole 48-byte descriptor, carrying its VirtualStart.
        EXPECT_EQ(0, std::memcmp(runtime.data() + i * kStride, map.data() + 2 * i * kStride, kStride));
    }
    EXPECT_EQ(runtime[5 * kStride], 0) << "nothing copied past the last runtime descriptor";
}

TEST_F(RuntimeMap, ExactlyTwoMebibytesOnABoundaryIsTwoMebibyteAligned) {
    struct Case {
        uint64_t physical_start;
        uint64_t pages;
        uint64_t virtual_start;
    } const cases[] = {
        {0x80000000, 512, 0x20200000},  // 2 MiB on a 2 MiB boundary
        {0x80000000, 511, 0x20010000},  // one page less: 64 KiB alignment
        {0x80100000, 512, 0x20010000},  // 2 MiB off a 2 MiB boundary: 64 KiB alignment
    };
    for (const Case& c : cases) {
        // A first 64 KiB region leaves the cursor off every 2 MiB boundary.
        std::vector<uint8_t> map =
            descriptors({{0x43FF0000, 16, kRuntime}, {c.physical_start, c.pages, kRuntime}});
        std::vector<uint8_t> runtime(map.size());
        int32_t count = 0;
        zimg::build_runtime_map(map.data(), map.size(), kStride,
                                reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(runtime.data()), &count);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(at(map.data(), 1).VirtualStart, c.virtual_start) << c.pages << " pages at " << std::hex << c.physical_start;
    }
}

TEST_F(RuntimeMap, WithoutVirtualMapRuntimeRegionsKeepTheirPhysicalAddress) {
    zimg::no_virtual_map = 1;
    std::vector<uint8_t> map = descriptors({{0x43FF0000, 16, kRuntime}, {0x50000000, 16, EFI_MEMORY_WB}});
    int32_t count = -1;
    // No runtime-map buffer exists in this case; it must not be touched.
    zimg::build_runtime_map(map.data(), map.size(), kStride, nullptr, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(at(map.data(), 0).VirtualStart, 0x43FF0000u);
    EXPECT_EQ(at(map.data(), 1).VirtualStart, 0x1234u);
}

TEST_F(RuntimeMap, AnEmptyMapOrAZeroStrideCopiesNothing) {
    std::vector<uint8_t> map = descriptors({{0x43FF0000, 16, kRuntime}});
    int32_t count = -1;
    zimg::build_runtime_map(map.data(), 0, kStride, nullptr, &count);
    EXPECT_EQ(count, 0);
    count = -1;
    zimg::build_runtime_map(map.data(), map.size(), 0, nullptr, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(at(map.data(), 0).VirtualStart, 0x1234u);
}

TEST_F(RuntimeMap, TheBufferIsAsLargeAsTheWholeMapAtTheProbe) {
    fw.add_memory(0x40000000, 0x100);
    fw.add_memory(0x43FF0000, 16, EfiRuntimeServicesCode, kRuntime);
    fw.add_memory(0x48000000, 16, EfiRuntimeServicesData, kRuntime);
    EFI_MEMORY_DESCRIPTOR* buffer = nullptr;
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;
    uint64_t capacity = 0;
    ASSERT_EQ(zimg::allocate_runtime_map_buffer(&buffer, &descriptor_size, &descriptor_version, &capacity),
              EFI_SUCCESS);
    EXPECT_EQ(descriptor_size, kStride);
    EXPECT_EQ(descriptor_version, 1u);
    EXPECT_EQ(capacity, 3 * kStride);
    const fakefw::FakeFirmware::PoolBlock* block = fw.pool_block(buffer);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 3 * kStride) << "no slack";
    EXPECT_EQ(block->type, EfiLoaderData);
    ASSERT_EQ(fw.boot_services()->FreePool(buffer), EFI_SUCCESS);
}

TEST_F(RuntimeMap, BufferRequestFailures) {
    fw.add_memory(0x40000000, 0x100);
    EFI_MEMORY_DESCRIPTOR* buffer = nullptr;
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;
    uint64_t capacity = 0;
    // A probe that does not answer EFI_BUFFER_TOO_SMALL, success included, is a load error.
    for (EFI_STATUS probe : {EFI_SUCCESS, EFI_INVALID_PARAMETER}) {
        fw.fail("GetMemoryMap", 1, probe);
        EXPECT_EQ(zimg::allocate_runtime_map_buffer(&buffer, &descriptor_size, &descriptor_version, &capacity),
                  EFI_LOAD_ERROR);
    }
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(zimg::allocate_runtime_map_buffer(&buffer, &descriptor_size, &descriptor_version, &capacity),
              EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fw.pool_blocks().empty());
}

// A memory-map record in test memory, and a tree with the four placeholders in /chosen.
struct Record {
    explicit Record(std::vector<uint8_t> descriptor_bytes, uint64_t stride = kStride)
        : storage(sizeof(zimg::memory_map_record) + descriptor_bytes.size() + 32 * stride) {
        map()->memory_map_size = descriptor_bytes.size();
        map()->descriptor_size = stride;
        map()->descriptor_version = 1;
        map()->map_key = 7;
        map()->buffer_capacity = storage.size() - sizeof(zimg::memory_map_record);
        std::memcpy(map()->descriptors, descriptor_bytes.data(), descriptor_bytes.size());
    }
    zimg::memory_map_record* map() { return reinterpret_cast<zimg::memory_map_record*>(storage.data()); }
    std::vector<uint8_t> storage;
};

struct Tree {
    Tree() : bytes(0x10000) {
        fdt_create_empty_tree(bytes.data(), bytes.size());
        chosen = fdt_add_subnode(bytes.data(), 0, "chosen");
    }
    void placeholder(const char* name, int width) {
        const uint8_t ff[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        EXPECT_EQ(fdt_setprop(bytes.data(), chosen, name, ff, width), 0);
    }
    void all_placeholders() {
        placeholder("vorna,uefi-mmap-start", 8);
        placeholder("vorna,uefi-mmap-size", 4);
        placeholder("vorna,uefi-mmap-desc-size", 4);
        placeholder("vorna,uefi-mmap-desc-ver", 4);
    }
    std::vector<uint8_t> value(const char* name) {
        int length = 0;
        const void* p = fdt_getprop(bytes.data(), fdt_path_offset(bytes.data(), "/chosen"), name, &length);
        if (p == nullptr) return {};
        const uint8_t* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + length);
    }
    std::vector<uint8_t> bytes;
    int chosen;
};

std::vector<uint8_t> big_endian(uint64_t value, int width) {
    std::vector<uint8_t> out;
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

TEST_F(RuntimeMap, PropertiesAreOverwrittenInPlaceWithTheFinalMap) {
    // 0x1800 bytes of 48-byte descriptors, version 1.
    Record record(std::vector<uint8_t>(0x1800, 0));
    Tree tree;
    tree.all_placeholders();
    const uint32_t total_before = fdt_totalsize(tree.bytes.data());
    zimg::exit_context context{};
    context.device_tree = tree.bytes.data();

    ASSERT_EQ(zimg::fill_memory_map_properties(record.map(), &context), EFI_SUCCESS);

    EXPECT_EQ(context.memory_map, record.map());
    EXPECT_EQ(tree.value("vorna,uefi-mmap-start"),
              big_endian(reinterpret_cast<uint64_t>(record.map()->descriptors), 8));
    EXPECT_EQ(tree.value("vorna,uefi-mmap-size"), (std::vector<uint8_t>{0x00, 0x00, 0x18, 0x00}));
    EXPECT_EQ(tree.value("vorna,uefi-mmap-desc-size"), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x30}));
    EXPECT_EQ(tree.value("vorna,uefi-mmap-desc-ver"), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(fdt_totalsize(tree.bytes.data()), total_before);
}

TEST_F(RuntimeMap, MissingChosenOrPlaceholderOfAnotherWidthFails) {
    struct Case {
        const char* what;
        bool chosen;
        int size_width;  // width of "vorna,uefi-mmap-size"; 0 leaves it out
    } const cases[] = {
        {"no /chosen", false, 4},
        {"placeholder missing", true, 0},
        {"placeholder of 8 bytes", true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Record record(descriptors({{0x43FF0000, 16, kRuntime}}));
        Tree tree;
        if (!c.chosen) {
            ASSERT_EQ(fdt_del_node(tree.bytes.data(), tree.chosen), 0);
        } else {
            tree.placeholder("vorna,uefi-mmap-start", 8);
            if (c.size_width) tree.placeholder("vorna,uefi-mmap-size", c.size_width);
            tree.placeholder("vorna,uefi-mmap-desc-size", 4);
            tree.placeholder("vorna,uefi-mmap-desc-ver", 4);
        }
        std::vector<uint8_t> runtime(kStride);
        zimg::exit_context context{};
        context.device_tree = tree.bytes.data();
        context.runtime_map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(runtime.data());
        context.runtime_map_capacity = runtime.size();
        EXPECT_EQ(zimg::fill_memory_map_properties(record.map(), &context), EFI_LOAD_ERROR);
    }
}

// The runtime-map buffer holds as many bytes as the whole map had at the start of the hand-off.
// When the final map brings more runtime descriptors than that, the virtual map is given up for
// this boot instead of handing the firmware a partial one.
TEST_F(RuntimeMap, RuntimeDescriptorsThatDoNotFitGiveUpTheVirtualMap) {
    struct Case {
        uint64_t runtime_descriptors;
        uint64_t capacity_descriptors;
        bool virtual_map;
    } const cases[] = {
        {3, 3, true},   // exactly the three runtime descriptors
        {3, 2, false},  // one short
        // One short at the map's own stride: six 48-byte descriptors take 288 bytes, more than
        // the 240 of five, though six EFI_MEMORY_DESCRIPTOR records of 40 bytes would fit.
        {6, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.runtime_descriptors << " into " << c.capacity_descriptors);
        zimg::no_virtual_map = 0;
        std::vector<Region> regions = {{0x43FF0000, 16, kRuntime}, {0x40000000, 16, EFI_MEMORY_WB}};
        for (uint64_t i = 0; i + 1 < c.runtime_descriptors; ++i)
            regions.push_back({0x48000000 + i * 0x1000000, 16, kRuntime});
        Record record(descriptors(regions));
        Tree tree;
        tree.all_placeholders();
        // The buffer has room for exactly capacity_descriptors; a guard follows it.
        std::vector<uint8_t> runtime((c.capacity_descriptors + 1) * kStride, 0xee);
        zimg::exit_context context{};
        context.device_tree = tree.bytes.data();
        context.runtime_map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(runtime.data());
        context.runtime_map_capacity = c.capacity_descriptors * kStride;

        ASSERT_EQ(zimg::fill_memory_map_properties(record.map(), &context), EFI_SUCCESS);

        for (uint64_t i = 0; i < kStride; ++i)
            ASSERT_EQ(runtime[c.capacity_descriptors * kStride + i], 0xee) << "written beyond the buffer";
        const uint8_t* published = record.map()->descriptors;
        if (c.virtual_map) {
            EXPECT_EQ(zimg::no_virtual_map, 0);
            EXPECT_EQ(context.runtime_map_count, static_cast<int32_t>(c.runtime_descriptors));
            EXPECT_EQ(at(published, 0).VirtualStart, 0x20000000u);
        } else {
            EXPECT_EQ(zimg::no_virtual_map, 1);
            EXPECT_EQ(context.runtime_map_count, 0);
            for (size_t i = 0; i < regions.size(); ++i)
                if (regions[i].attribute & EFI_MEMORY_RUNTIME)
                    EXPECT_EQ(at(published, i).VirtualStart, regions[i].physical_start) << i;
            EXPECT_EQ(runtime[0], 0xee) << "nothing copied";
        }
        EXPECT_EQ(at(published, 1).VirtualStart, 0x1234u);
    }
}

}  // namespace
