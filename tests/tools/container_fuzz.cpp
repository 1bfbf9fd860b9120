// Fuzz target for the container checker behind `mkzimg inspect` and `verify`. The input is
// checked as a file of its own, and also wrapped into headers that pass, so that the fuzzer
// reaches the payload checks and the zstd decoder:
//   bytes 0-1   where the frame starts behind the stub's code
//   byte  2     bit 0: take payload_size from bytes 4-7 instead of the frame's length
//   bytes 4-7   payload_size (when bit 0 is set)
//   bytes 8-11  payload_inflated_size
//   bytes 12-15 image_code_size
//   bytes 16-   the frame
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "container.h"

namespace {

using namespace mkzimg;

constexpr size_t max_frame = 1 << 16;

// A section lies at the same file offset as its RVA.
void put_section_header(uint8_t* p, const char* name, uint32_t virtual_size, uint32_t rva, uint32_t raw_size,
                        uint32_t characteristics) {
    std::memcpy(p, name, std::strlen(name));
    store_u32(p + 8, virtual_size);
    store_u32(p + 12, rva);
    store_u32(p + 16, raw_size);
    store_u32(p + 20, rva);
    store_u32(p + 36, characteristics);
}

std::vector<uint8_t> wrap(const uint8_t* data, size_t size) {
    const uint8_t* frame = data + 16;
    const size_t frame_size = std::min(size - 16, max_frame);
    const uint32_t offset = text_rva + 0x100 + load_u16(data) % 0x100;
    const uint32_t payload_size = (data[2] & 1) ? load_u32(data + 4) : static_cast<uint32_t>(frame_size);
    const uint64_t text_used = image_code_size_offset_for(offset, frame_size) + 4 - text_rva;
    const uint32_t text_size = static_cast<uint32_t>((text_used + section_alignment - 1) & ~uint64_t{section_alignment - 1});
    const uint32_t data_rva = text_rva + text_size;
    std::vector<uint8_t> image(data_rva + data_raw_size, 0);
    uint8_t* f = image.data();

    std::memcpy(f, "MZ\0\0zimg", 8);
    store_u32(f + off_payload_offset, offset);
    store_u32(f + off_payload_size, payload_size);
    std::memcpy(f + 0x18, "zstd", 4);
    store_u32(f + 0x38, image_magic);
    store_u32(f + 0x3C, pe_header_offset);
    std::memcpy(f + pe_header_offset, "PE\0\0", 4);
    uint8_t* coff = f + coff_header_offset;
    store_u16(coff, 0xAA64);
    store_u16(coff + 2, 2);
    store_u16(coff + 16, optional_header_size);
    store_u16(coff + 18, 0x206);
    uint8_t* opt = f + optional_header_offset;
    store_u16(opt, 0x20B);
    store_u32(opt + 4, text_size);
    store_u32(opt + 8, data_virtual_size);
    store_u32(opt + 16, text_rva);  // entry point: the stub's code comes first
    store_u32(opt + 20, text_rva);
    store_u32(opt + 32, section_alignment);
    store_u32(opt + 36, 0x200);
    store_u16(opt + 44, 3);
    store_u32(opt + 56, data_rva + data_virtual_size);
    store_u32(opt + 60, headers_size);
    store_u16(opt + 68, 10);
    store_u16(opt + 70, 0x100);
    store_u32(opt + 108, 6);
    uint8_t* text = f + section_table_offset;
    put_section_header(text, ".text", text_size, text_rva, text_size, text_characteristics);
    put_section_header(text + section_header_size, ".data", data_virtual_size, data_rva, data_raw_size,
                       data_characteristics);

    std::memcpy(f + offset, frame, frame_size);
    store_u32(f + offset + frame_size, load_u32(data + 8));
    store_u32(f + image_code_size_offset_for(offset, frame_size), load_u32(data + 12));
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    container_facts facts;
    (void)check_container({data, size}, facts);
    if (size < 16) return 0;
    const std::vector<uint8_t> image = wrap(data, size);
    if (check_container(image, facts).empty()) {
        // What passed must describe the file it came from.
        if (facts.payload_offset + uint64_t{facts.payload_size} + 4 > image.size() ||
            facts.image_code_size > facts.inflated_size || facts.image_code_size % code_size_granule != 0)
            __builtin_trap();
        (void)describe_container(facts);
    }
    return 0;
}
