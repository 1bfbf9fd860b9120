/*
 * Builds a complete ELF file in one zero-filled buffer, laid out as header, payload, section
 * names, then section header table. The offsets are all computed first, because the header must
 * point at the table that ends the file. The buffer is sized once from them, and each part is then
 * written at its fixed place.
 */
#include "payload_object.h"

#include <cstring>

#include "byte_order.h"

namespace mkzimg {
namespace {

constexpr size_t elf_header_size = 64;
constexpr size_t elf_section_header_size = 64;
constexpr uint16_t ET_REL = 1;
constexpr uint16_t EM_AARCH64 = 183;
constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint64_t SHF_ALLOC = 2;

// Section names: index 0 is the empty name.
constexpr char section_names[] = "\0.zimg.payload\0.shstrtab";
constexpr uint32_t payload_name = 1;
// Byte offsets into section_names: the first name takes bytes 1 to 13 and its terminator byte 14,
// so the second starts at 15. Renaming a section means recomputing these; the assert checks only
// for a leading dot.
constexpr uint32_t shstrtab_name = 15;
static_assert(section_names[payload_name] == '.' && section_names[shstrtab_name] == '.');

void put_section_header(uint8_t* p, uint32_t name, uint32_t type, uint64_t flags, uint64_t offset,
                        uint64_t size, uint64_t alignment) {
    store_u32(p + 0, name);
    store_u32(p + 4, type);
    store_u64(p + 8, flags);
    store_u64(p + 16, 0);  // address
    store_u64(p + 24, offset);
    store_u64(p + 32, size);
    store_u32(p + 40, 0);  // link
    store_u32(p + 44, 0);  // info
    store_u64(p + 48, alignment);
    store_u64(p + 56, 0);  // entry size
}

}  // namespace

std::vector<uint8_t> make_payload_object(std::span<const uint8_t> frame, uint32_t inflated_size) {
    const size_t payload_offset = elf_header_size;
    const size_t payload_size = frame.size() + 4;
    const size_t names_offset = payload_offset + payload_size;
    const size_t names_size = sizeof section_names;
    // Rounds up to 8, the alignment of 64-bit section headers. A 100-byte frame gives payload_size
    // 104, names_offset 168, names end 193 and table_offset 200.
    const size_t table_offset = (names_offset + names_size + 7) & ~size_t{7};
    std::vector<uint8_t> object(table_offset + 3 * elf_section_header_size, 0);
    uint8_t* e = object.data();

    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little-endian */, 1 /* version */};
    std::memcpy(e, ident, sizeof ident);
    store_u16(e + 16, ET_REL);
    store_u16(e + 18, EM_AARCH64);
    store_u32(e + 20, 1);  // version
    store_u64(e + 24, 0);  // entry
    store_u64(e + 32, 0);  // no program headers
    store_u64(e + 40, table_offset);
    store_u32(e + 48, 0);  // flags
    store_u16(e + 52, elf_header_size);
    store_u16(e + 54, 0);
    store_u16(e + 56, 0);
    store_u16(e + 58, elf_section_header_size);
    store_u16(e + 60, 3);  // sections: null, .zimg.payload, .shstrtab
    store_u16(e + 62, 2);  // index of .shstrtab

    std::memcpy(e + payload_offset, frame.data(), frame.size());
    // Follows the frame without padding, so this word may be unaligned.
    store_u32(e + payload_offset + frame.size(), inflated_size);
    std::memcpy(e + names_offset, section_names, names_size);

    uint8_t* table = e + table_offset;
    // Entry 0, the mandatory null section, stays as the zeros from the vector's construction.
    put_section_header(table + elf_section_header_size, payload_name, SHT_PROGBITS, SHF_ALLOC,
                       payload_offset, payload_size, 1);
    put_section_header(table + 2 * elf_section_header_size, shstrtab_name, SHT_STRTAB, 0, names_offset,
                       names_size, 1);
    return object;
}

}  // namespace mkzimg
