// Fuzz target for the container checker behind `mkzimg inspect` and `verify`. The input is
// checked as a file of its own, and also wrapped into headers that pass, so that the fuzzer
// reaches the payload checks and the zstd decoder:
//   bytes 0-1   where the frame starts behind the stub's code
//   byte  2     bit 0: take payload_size from bytes 4-7 instead of the frame's length
//               bit 1: sign the image: bytes 16-17 give the length L of a certificate table, the
//               last L bytes (as many as there are), which follows .data after 8 * (byte 3 % 4)
//               zero bytes; the table (its size and the file) ends (byte 3 / 4) % 8 bytes short
//               of them, as if a table of whole certificates were cut
//   bytes 4-7   payload_size (when bit 0 is set)
//   bytes 8-11  payload_inflated_size
//   bytes 12-15 image_code_size
//   bytes 16-   the frame (from byte 18 in a signed image, up to the certificate table)
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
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
    const bool signed_image = (data[2] & 2) && size >= 18;
    const size_t frame_start = signed_image ? 18 : 16;
    const size_t certificates_size = signed_image ? std::min<size_t>(load_u16(data + 16), size - frame_start) : 0;
    const uint8_t* frame = data + frame_start;
    const size_t frame_size = std::min(size - frame_start - certificates_size, max_frame);
    const uint32_t offset = text_rva + 0x100 + load_u16(data) % 0x100;
    const uint32_t payload_size = (data[2] & 1) ? load_u32(data + 4) : static_cast<uint32_t>(frame_size);
    const uint64_t text_used = image_code_size_offset_for(offset, frame_size) + 4 - text_rva;
    const uint32_t text_size = static_cast<uint32_t>((text_used + section_alignment - 1) & ~uint64_t{section_alignment - 1});
    const uint32_t data_rva = text_rva + text_size;
    const uint32_t certificates_at = data_rva + data_raw_size + (signed_image ? 8 * (data[3] % 4) : 0);
    const size_t table_size = certificates_size - std::min<size_t>(data[3] / 4 % 8, certificates_size);
    std::vector<uint8_t> image(certificates_at + table_size, 0);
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
    if (signed_image) {
        store_u32(f + data_directories_offset + 8 * certificate_directory, certificates_at);
        store_u32(f + data_directories_offset + 8 * certificate_directory + 4, static_cast<uint32_t>(table_size));
        std::memcpy(f + certificates_at, data + size - certificates_size, table_size);
    }
    uint8_t* text = f + section_table_offset;
    put_section_header(text, ".text", text_size, text_rva, text_size, text_characteristics);
    put_section_header(text + section_header_size, ".data", data_virtual_size, data_rva, data_raw_size,
                       data_characteristics);

    std::memcpy(f + offset, frame, frame_size);
    store_u32(f + offset + frame_size, load_u32(data + 8));
    store_u32(f + image_code_size_offset_for(offset, frame_size), load_u32(data + 12));
    return image;
}

// Certificates that are more than their header, each padded to 8 bytes, fill the table exactly.
void check_certificates_fill_the_table(std::span<const uint8_t> file, const container_facts& facts) {
    const uint64_t end = facts.certificate_table_offset + uint64_t{facts.certificate_table_size};
    uint64_t pos = facts.certificate_table_offset;
    size_t count = 0;
    while (pos < end) {
        if (end - pos < certificate_header_size) __builtin_trap();
        const uint32_t length = load_u32(file.data() + pos);
        if (length <= certificate_header_size) __builtin_trap();
        pos += (uint64_t{length} + certificate_alignment - 1) / certificate_alignment * certificate_alignment;
        ++count;
    }
    if (pos != end || count != facts.certificate_count) __builtin_trap();
}

// What passed the checks must describe the file it came from.
void check_passed(std::span<const uint8_t> file) {
    container_facts facts;
    if (!check_container(file, facts).empty()) return;
    if (facts.payload_offset + uint64_t{facts.payload_size} + 4 > file.size() ||
        facts.image_code_size > facts.inflated_size || facts.image_code_size % code_size_granule != 0)
        __builtin_trap();
    // A certificate table lies behind the sections and ends the file.
    if (facts.certificate_table_size != 0 &&
        (facts.certificate_table_offset < facts.data.raw_offset + uint64_t{facts.data.raw_size} ||
         facts.certificate_table_offset + uint64_t{facts.certificate_table_size} != file.size() ||
         facts.certificate_count == 0))
        __builtin_trap();
    if (facts.certificate_table_size != 0) check_certificates_fill_the_table(file, facts);
    (void)describe_container(facts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_passed({data, size});
    if (size < 16) return 0;
    check_passed(wrap(data, size));
    return 0;
}
