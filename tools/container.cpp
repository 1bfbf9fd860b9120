/*
 * Checks a container file against the layout the format allows, collecting what it reads in a
 * container_facts, and renders those facts as text. check_container runs the header checks first,
 * then the certificate entries if a table is present, and the payload last. The order matters:
 * later stages index into the file with offsets and sizes that earlier ones have bounded. A check
 * returns an empty string on success or a message about the first mismatch, which its caller hands
 * on unchanged. The header stage can also run alone on the first bytes of a file.
 * describe_container relies on facts from a complete check that succeeded.
 */
#include "container.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "kernel_image.h"
#include "text.h"

namespace mkzimg {
namespace {

// True for n == 0, so an empty gap or an entry that needs no padding passes without a special
// case.
bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// One fixed field of the headers: its offset, width and the value the format requires.
struct fixed_field {
    // Counted from the start of the file, not from the PE header: check_headers adds it to the
    // address of the file's first byte.
    size_t offset;
    // In bytes: 1, 2, 4 or 8. load_width reads any other width as 8.
    unsigned width;
    uint64_t value;
    const char* name;
};

// The PE fields whose value never changes; the computed ones are checked against the layout.
constexpr fixed_field fixed_pe_fields[] = {
    {coff_header_offset + 0, 2, 0xAA64, "Machine"},
    {coff_header_offset + 2, 2, 2, "NumberOfSections"},
    {coff_header_offset + 4, 4, 0, "TimeDateStamp"},
    {coff_header_offset + 8, 4, 0, "PointerToSymbolTable"},
    {coff_header_offset + 12, 4, 0, "NumberOfSymbols"},
    {coff_header_offset + 16, 2, optional_header_size, "SizeOfOptionalHeader"},
    {coff_header_offset + 18, 2, 0x206, "Characteristics"},
    {optional_header_offset + 0, 2, 0x20B, "Magic"},
    {optional_header_offset + 2, 1, 0, "MajorLinkerVersion"},
    {optional_header_offset + 3, 1, 0, "MinorLinkerVersion"},
    {optional_header_offset + 8, 4, data_virtual_size, "SizeOfInitializedData"},
    {optional_header_offset + 12, 4, 0, "SizeOfUninitializedData"},
    {optional_header_offset + 20, 4, text_rva, "BaseOfCode"},
    {optional_header_offset + 24, 8, 0, "ImageBase"},
    {optional_header_offset + 32, 4, section_alignment, "SectionAlignment"},
    {optional_header_offset + 36, 4, 0x200, "FileAlignment"},
    {optional_header_offset + 40, 2, 0, "MajorOperatingSystemVersion"},
    {optional_header_offset + 42, 2, 0, "MinorOperatingSystemVersion"},
    {optional_header_offset + 44, 2, 3, "MajorImageVersion"},
    {optional_header_offset + 46, 2, 0, "MinorImageVersion"},
    {optional_header_offset + 48, 2, 0, "MajorSubsystemVersion"},
    {optional_header_offset + 50, 2, 0, "MinorSubsystemVersion"},
    {optional_header_offset + 52, 4, 0, "Win32VersionValue"},
    {optional_header_offset + 60, 4, headers_size, "SizeOfHeaders"},
    {optional_header_offset + 68, 2, 10, "Subsystem"},
    {optional_header_offset + 70, 2, 0x100, "DllCharacteristics"},
    {optional_header_offset + 72, 8, 0, "SizeOfStackReserve"},
    {optional_header_offset + 80, 8, 0, "SizeOfStackCommit"},
    {optional_header_offset + 88, 8, 0, "SizeOfHeapReserve"},
    {optional_header_offset + 96, 8, 0, "SizeOfHeapCommit"},
    {optional_header_offset + 104, 4, 0, "LoaderFlags"},
    {optional_header_offset + 108, 4, 6, "NumberOfRvaAndSizes"},
};

// Widens each field to 64 bits so that one loop and one comparison in check_headers serve the
// whole table.
uint64_t load_width(const uint8_t* p, unsigned width) {
    switch (width) {
        case 1: return p[0];
        case 2: return load_u16(p);
        case 4: return load_u32(p);
        default: return load_u64(p);
    }
}

// Leaves out bytes 24-35, the relocation and line-number fields; check_section looks at them in
// the raw header, which is why it takes both the pointer and the decoded struct.
section_header read_section(const uint8_t* p) {
    section_header s{};
    std::memcpy(s.name, p, 8);
    s.virtual_size = load_u32(p + 8);
    s.virtual_address = load_u32(p + 12);
    s.raw_size = load_u32(p + 16);
    s.raw_offset = load_u32(p + 20);
    s.characteristics = load_u32(p + 36);
    return s;
}

// Holds the rules that .text and .data share. Addresses and sizes differ between the two and are
// left to check_headers.
std::string check_section(const uint8_t* p, const char* name, const section_header& s,
                          uint32_t characteristics) {
    // The name is compared over all 8 bytes with its NUL padding, so ".text1" does not pass for
    // ".text". It also means that an accepted name is terminated, which describe_container needs
    // to print it with %s. A name passed in here must not exceed 8 characters.
    char expected[8] = {};
    std::memcpy(expected, name, std::strlen(name));
    if (std::memcmp(p, expected, 8) != 0)
        return format_text("section header does not name %s", name);
    if (!all_zero(p + 24, 12))
        return format_text("section %s has relocation or line-number fields set", name);
    if (s.characteristics != characteristics)
        return format_text("section %s has characteristics 0x%08X, expected 0x%08X", name,
                           s.characteristics, characteristics);
    // This equality lets check_payload use one number both as an RVA to compare with the section's
    // bounds and as an index into the file.
    if (s.raw_offset != s.virtual_address)
        return format_text("section %s lies at file offset 0x%X but RVA 0x%X (they must be equal)",
                           name, s.raw_offset, s.virtual_address);
    return {};
}

// Decodes the frame in pieces (the window is at most 128 MiB, so memory stays bounded whatever
// the size word claims), counting the output and letting the library check the checksum.
std::string decode_frame(std::span<const uint8_t> frame, uint32_t inflated_size,
                         std::array<uint8_t, arm64_header_size>& first_bytes, uint64_t& decoded) {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) return "out of memory for the zstd decoder";
    (void)ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, max_window_log);
    // Reused on every pass and overwritten each time. Apart from the first bytes copied out below,
    // the decoded kernel is not kept.
    std::vector<uint8_t> buffer(1 << 20);
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    decoded = 0;
    for (;;) {
        ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
        // Returns 0 once the frame is decoded and flushed completely, and a positive hint while
        // there is more to do. A wrong content checksum comes back as an error here.
        const size_t r = ZSTD_decompressStream(dctx.get(), &out, &in);
        if (ZSTD_isError(r))
            return format_text("the payload frame does not decode: %s (zstd error %d)",
                               ZSTD_getErrorName(r), static_cast<int>(ZSTD_getErrorCode(r)));
        // The header may arrive spread over several passes. If the first yields 40 bytes, the
        // second continues at index 40, until first_bytes is full.
        for (size_t i = 0; i < out.pos && decoded + i < first_bytes.size(); ++i)
            first_bytes[decoded + i] = buffer[i];
        decoded += out.pos;
        // Tested on each pass, not after the loop, so a frame that inflates far beyond its claimed
        // size is dropped after at most one buffer too many.
        if (decoded > inflated_size)
            return format_text("the payload frame inflates to more than payload_inflated_size (%u bytes)",
                               inflated_size);
        if (r == 0) break;
        // With the input used up and room left in the output, the decoder has nothing more to
        // give, yet the frame is unfinished. When the output is full, it may still hold data, so
        // the loop has to go round again.
        if (in.pos == in.size && out.pos < out.size)
            return "the payload frame is truncated: it ends before its last block";
    }
    // Only a frame that is too short can still fail here; one that is too long has already
    // returned above.
    if (decoded != inflated_size)
        return format_text("the payload frame inflates to %llu bytes, but payload_inflated_size says %u",
                           static_cast<unsigned long long>(decoded), inflated_size);
    return {};
}

// Goes from cheap tests to the expensive one: magic, descriptor, header and length first, the full
// decode after them. check_payload must have set facts.inflated_size beforehand, since the decode
// is measured against it.
std::string check_frame(std::span<const uint8_t> frame, container_facts& facts) {
    if (frame.size() < 4 || load_u32(frame.data()) != ZSTD_MAGICNUMBER)
        return "the payload does not start with a zstd frame (magic 28 B5 2F FD)";
    // The byte behind the magic holds the checksum, content size and dictionary flags, so one
    // comparison settles them all. The message repeats the size test because a 4-byte payload has
    // no such byte; it then shows 0x00.
    if (frame.size() < 5 || frame[4] != frame_header_descriptor)
        return format_text("the payload frame's header descriptor is 0x%02X, expected 0x%02X (content "
                           "checksum, no content size, no dictionary)",
                           frame.size() < 5 ? 0u : frame[4], frame_header_descriptor);
    ZSTD_FrameHeader header{};
    // A positive result that is not an error is the number of bytes needed to read the header,
    // hence the separate message for truncation.
    const size_t r = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
    if (ZSTD_isError(r)) return format_text("the payload frame header is bad: %s", ZSTD_getErrorName(r));
    if (r != 0) return "the payload frame header is truncated";
    if (header.windowSize > (uint64_t{1} << max_window_log))
        return format_text("the payload frame's window (%llu bytes) is larger than 128 MiB",
                           static_cast<unsigned long long>(header.windowSize));
    // Finds the frame's end from its block headers, without decoding. If payload_size says 1000
    // and the frame takes 990 bytes, the 10 extra ones are reported here; the decoder would stop
    // at the frame's end and not mention them.
    const size_t length = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(length))
        return format_text("the payload frame is damaged or truncated: %s", ZSTD_getErrorName(length));
    if (length != frame.size())
        return format_text("payload_size is %zu, but the zstd frame there is %zu bytes long",
                           frame.size(), length);
    facts.window_size = header.windowSize;
    // The descriptor has established that there is a checksum, and the length that the span ends
    // with the frame, so the last four bytes are the content checksum. decode_frame is what
    // verifies it.
    facts.frame_checksum = load_u32(frame.data() + frame.size() - 4);

    std::array<uint8_t, arm64_header_size> first_bytes{};
    uint64_t decoded = 0;
    if (std::string e = decode_frame(frame, facts.inflated_size, first_bytes, decoded); !e.empty())
        return e;
    // Passes on just the bytes that were decoded: for a 20-byte kernel the zeros that fill the
    // rest of the array must not be read as header fields.
    const arm64_header_info kernel =
        read_arm64_header(std::span<const uint8_t>(first_bytes).first(std::min<uint64_t>(decoded, 64)));
    facts.kernel_has_image_header = kernel.present;
    facts.kernel_header_image_size = kernel.image_size;
    // A kernel without the header is accepted. With one, its own size and the container's size
    // word have to agree.
    if (kernel.present && kernel.image_size != facts.inflated_size)
        return format_text("the kernel's arm64 Image header records an image size of %llu bytes, but "
                           "payload_inflated_size is %u",
                           static_cast<unsigned long long>(kernel.image_size), facts.inflated_size);
    return {};
}

// The revisions and types of WIN_CERTIFICATE entries that PE/COFF and UEFI define; NULL for any
// other value.
const char* certificate_revision_name(uint16_t revision) {
    // Besides naming the revision this decides whether it is accepted: check_certificate_entries
    // refuses a value that gives NULL, and describe_container can therefore print the result with
    // %s.
    switch (revision) {
        case WIN_CERT_REVISION_1_0: return "1.0";
        case WIN_CERT_REVISION_2_0: return "2.0";
        default: return nullptr;
    }
}

// A case added here also widens what check_certificate_entries accepts, and the list of types in
// its error message has to be extended along with it.
const char* certificate_type_name(uint16_t type) {
    switch (type) {
        case WIN_CERT_TYPE_X509: return "X.509 certificate";
        case WIN_CERT_TYPE_PKCS_SIGNED_DATA: return "PKCS#7 signed data, Authenticode";
        case WIN_CERT_TYPE_RESERVED_1: return "reserved";
        case WIN_CERT_TYPE_TS_STACK_SIGNED: return "terminal server protocol stack signature";
        case WIN_CERT_TYPE_EFI_PKCS115: return "EFI PKCS#1 v1.5 signature";
        case WIN_CERT_TYPE_EFI_GUID: return "EFI GUID-typed signature";
        default: return nullptr;
    }
}

// A signed image: the table lies behind .data's raw data (on the next 8-byte boundary or later)
// and ends the file. The headers and the file's size alone decide this.
std::string check_certificate_table_place(uint64_t file_size, uint64_t sections_end, const container_facts& facts) {
    // Both values come from 32-bit words, so the sum is made in 64 bits: offset 0xFFFFFFF8 with
    // size 0x10 ends at 0x100000008 and fails as past the end of the file, where a 32-bit sum
    // would wrap to 8.
    const uint64_t at = facts.certificate_table_offset;
    const uint64_t end = at + facts.certificate_table_size;
    // Starting exactly at sections_end is allowed. check_certificate_entries depends on this test,
    // because it subtracts sections_end from the table's offset. A directory entry with a size but
    // offset 0 also ends up here.
    if (at < sections_end)
        return format_text("the certificate table at 0x%llX lies inside the image (its sections end at 0x%llX)",
                           static_cast<unsigned long long>(at), static_cast<unsigned long long>(sections_end));
    if (at % certificate_alignment != 0)
        return format_text("the certificate table at 0x%llX is not on an 8-byte boundary",
                           static_cast<unsigned long long>(at));
    // Guarantees that the loop over the entries runs at least once, so a table that passes has at
    // least one certificate.
    if (facts.certificate_table_size < certificate_header_size)
        return format_text("the certificate table's size (%u bytes) is too small for one certificate",
                           facts.certificate_table_size);
    if (end > file_size)
        return format_text("the certificate table (0x%llX, %u bytes) runs past the end of the file (%llu bytes)",
                           static_cast<unsigned long long>(at), facts.certificate_table_size,
                           static_cast<unsigned long long>(file_size));
    if (end < file_size)
        return format_text("%llu bytes, but the file must end with the certificate table at 0x%llX-0x%llX",
                           static_cast<unsigned long long>(file_size), static_cast<unsigned long long>(at),
                           static_cast<unsigned long long>(end));
    return {};
}

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays 16. The mask works only while
// certificate_alignment is a power of two. Widening comes first, so 0xFFFFFFFF gives 0x100000000
// rather than wrapping to 0.
uint64_t padded_certificate_length(uint32_t length) {
    return (uint64_t{length} + certificate_alignment - 1) & ~uint64_t{certificate_alignment - 1};
}

// The table's contents: only zeros between .data's raw data and the table, then a row of
// WIN_CERTIFICATE entries, each padded with zeros to the next 8-byte boundary, that fills the
// table exactly. Each entry holds a certificate behind its header, in a revision and of a type
// that PE/COFF or UEFI defines.
std::string check_certificate_entries(std::span<const uint8_t> file, uint64_t sections_end, container_facts& facts) {
    // check_certificate_table_place must have succeeded before this runs; the reads below rely on
    // the table lying behind the sections and ending with the file.
    const uint64_t at = facts.certificate_table_offset;
    const uint64_t end = at + facts.certificate_table_size;
    if (!all_zero(file.data() + sections_end, at - sections_end))
        return "the bytes between .data's raw data and the certificate table are not zero";
    // The table starts on an 8-byte boundary and pos grows by padded lengths, so each entry starts
    // on one too. An entry shorter than its header is refused before pos moves, so the loop cannot
    // stall on a length of 0.
    for (uint64_t pos = at; pos < end;) {
        // Needed before the loads below: a 20-byte table whose first entry takes 16 bytes leaves
        // 4, too few for another header.
        if (end - pos < certificate_header_size)
            return format_text("the certificate table ends inside the certificate header at 0x%llX",
                               static_cast<unsigned long long>(pos));
        // The header is a 4-byte length, which counts the header itself, then a 2-byte revision
        // and a 2-byte type.
        const certificate_entry entry{static_cast<uint32_t>(pos), load_u32(file.data() + pos),
                                      load_u16(file.data() + pos + 4), load_u16(file.data() + pos + 6)};
        if (entry.length < certificate_header_size || entry.length > end - pos)
            return format_text("the certificate at 0x%llX has length %u, outside 8 to %llu bytes",
                               static_cast<unsigned long long>(pos), entry.length,
                               static_cast<unsigned long long>(end - pos));
        const uint64_t padded = padded_certificate_length(entry.length);
        // The last entry's padding counts towards the table's size as well: a single 20-byte entry
        // in a 20-byte table needs 24 and is refused. Passing this also keeps the padding test
        // below inside the file.
        if (padded > end - pos)
            return format_text("the certificates, each padded to 8 bytes, take %llu bytes, but the certificate "
                               "table's size is %u",
                               static_cast<unsigned long long>(pos - at + padded), facts.certificate_table_size);
        if (!all_zero(file.data() + pos + entry.length, padded - entry.length))
            return format_text("the padding behind the certificate at 0x%llX is not zero",
                               static_cast<unsigned long long>(pos));
        // Kept apart from the length test above so that a header with nothing behind it gets its
        // own message.
        if (entry.length == certificate_header_size)
            return format_text("the certificate at 0x%llX is empty: its length is 8, its header alone",
                               static_cast<unsigned long long>(pos));
        if (!certificate_revision_name(entry.revision))
            return format_text("the certificate at 0x%llX has revision 0x%04X, expected 0x0100 or 0x0200",
                               static_cast<unsigned long long>(pos), entry.revision);
        if (!certificate_type_name(entry.type))
            return format_text("the certificate at 0x%llX has type 0x%04X, not one PE/COFF or UEFI defines "
                               "(0x0001-0x0004, 0x0EF0, 0x0EF1)",
                               static_cast<unsigned long long>(pos), entry.type);
        // The count goes on when the array is full, so the report can state the true total while
        // listing only the first max_reported_certificates entries.
        if (facts.certificate_count < max_reported_certificates) facts.certificates[facts.certificate_count] = entry;
        ++facts.certificate_count;
        pos += padded;
    }
    return {};
}

// One non-zero word is enough, so a half-filled directory entry goes through the table checks and
// is refused there instead of passing for an unsigned image.
bool has_certificate_table(const container_facts& facts) {
    return facts.certificate_table_offset != 0 || facts.certificate_table_size != 0;
}

// Where .data's raw data ends: the end of the file, or of the gap before a certificate table.
uint64_t sections_end(const container_facts& facts) { return uint64_t{facts.data.raw_offset} + facts.data.raw_size; }

// `headers` holds the file's first bytes: headers_size of them or more, or all of a shorter file.
std::string check_headers(std::span<const uint8_t> headers, uint64_t file_size, container_facts& facts) {
    const uint8_t* f = headers.data();
    // The size is tested in two steps, 64 bytes here and headers_size further down. A short file
    // of another kind is thus reported by its wrong signature, and only one that looks like a
    // container is called truncated.
    if (file_size < 64)
        return format_text("too short for a container header (%llu bytes, need 64)",
                           static_cast<unsigned long long>(file_size));
    if (f[0] != 'M' || f[1] != 'Z') return "no \"MZ\" signature at offset 0";
    if (f[2] != 0 || f[3] != 0) return "bytes 2-3 of the container header are not zero";
    if (std::memcmp(f + 4, "zimg", 4) != 0) return "not a zimg container (no \"zimg\" magic at offset 4)";
    if (!all_zero(f + 0x10, 8)) return "the reserved bytes 0x10-0x17 of the container header are not zero";
    if (std::memcmp(f + 0x18, "zstd", 4) != 0 || !all_zero(f + 0x1C, 28))
        return "the compression name is not \"zstd\" (NUL-padded to 32 bytes)";
    if (load_u32(f + 0x38) != image_magic)
        return format_text("image magic is 0x%08X, expected 0x%08X", load_u32(f + 0x38), image_magic);
    if (load_u32(f + 0x3C) != pe_header_offset)
        return format_text("PE header offset is 0x%X, expected 0x%X", load_u32(f + 0x3C), pe_header_offset);
    // Taken over unchecked: check_payload bounds these two, so a caller that runs the header
    // checks alone must not index with them. They are already set when the truncation test below
    // fails.
    facts.payload_offset = load_u32(f + off_payload_offset);
    facts.payload_size = load_u32(f + off_payload_size);

    if (file_size < headers_size)
        return format_text("truncated: %llu bytes, shorter than the 0x%X bytes of headers",
                           static_cast<unsigned long long>(file_size), headers_size);
    if (std::memcmp(f + pe_header_offset, "PE\0\0", 4) != 0) return "no PE signature at offset 0x40";
    for (const fixed_field& field : fixed_pe_fields) {
        const uint64_t value = load_width(f + field.offset, field.width);
        if (value != field.value)
            return format_text("PE field %s is 0x%llX, expected 0x%llX", field.name,
                               static_cast<unsigned long long>(value),
                               static_cast<unsigned long long>(field.value));
    }
    // Each entry is two 4-byte words, an address and a size. The certificate entry is exempt here
    // and is judged by check_certificate_table_place.
    for (unsigned i = 0; i < data_directory_count; ++i)
        if (i != certificate_directory && !all_zero(f + data_directories_offset + 8 * i, 8))
            return format_text("a PE data directory is not empty: entry %u (only the certificate table may be set)", i);
    if (!all_zero(f + headers_end, headers_size - headers_end))
        return "the headers area behind the section table is not zero";

    // Many of these fields have just been compared with the table of fixed values; they are stored
    // all the same for describe_container. The computed ones, such as SizeOfCode and SizeOfImage,
    // are checked below or in check_payload.
    const uint8_t* opt = f + optional_header_offset;
    facts.machine = load_u16(f + coff_header_offset);
    facts.number_of_sections = load_u16(f + coff_header_offset + 2);
    facts.size_of_optional_header = load_u16(f + coff_header_offset + 16);
    facts.characteristics = load_u16(f + coff_header_offset + 18);
    facts.magic = load_u16(opt);
    facts.size_of_code = load_u32(opt + 4);
    facts.size_of_initialized_data = load_u32(opt + 8);
    facts.entry_point = load_u32(opt + 16);
    facts.base_of_code = load_u32(opt + 20);
    facts.image_base = load_u64(opt + 24);
    facts.section_alignment = load_u32(opt + 32);
    facts.file_alignment = load_u32(opt + 36);
    facts.image_version_major = load_u16(opt + 44);
    facts.image_version_minor = load_u16(opt + 46);
    facts.size_of_image = load_u32(opt + 56);
    facts.size_of_headers = load_u32(opt + 60);
    facts.subsystem = load_u16(opt + 68);
    facts.dll_characteristics = load_u16(opt + 70);
    facts.number_of_rva_and_sizes = load_u32(opt + 108);
    // Kept for the report; the checks here accept any value.
    facts.checksum = load_u32(f + checksum_offset);
    // Unlike the other data directories, this one holds a file offset instead of an RVA, so it can
    // be compared with the file's size directly.
    facts.certificate_table_offset = load_u32(f + data_directories_offset + 8 * certificate_directory);
    facts.certificate_table_size = load_u32(f + data_directories_offset + 8 * certificate_directory + 4);

    const uint8_t* text_header = f + section_table_offset;
    const uint8_t* data_header = text_header + section_header_size;
    facts.text = read_section(text_header);
    facts.data = read_section(data_header);
    const section_header& text = facts.text;
    const section_header& data = facts.data;
    if (std::string e = check_section(text_header, ".text", text, text_characteristics); !e.empty()) return e;
    if (std::string e = check_section(data_header, ".data", data, data_characteristics); !e.empty()) return e;
    if (text.virtual_address != text_rva)
        return format_text(".text starts at RVA 0x%X, expected 0x%X", text.virtual_address, text_rva);
    // From here on the layout is a chain: .text has a fixed start and a free size, .data must
    // begin where .text ends, and SizeOfImage must be where .data ends. The size of .text thus
    // determines all the rest.
    if (text.virtual_size == 0 || text.virtual_size % section_alignment != 0)
        return format_text(".text size 0x%X is not a non-zero multiple of 0x%X", text.virtual_size,
                           section_alignment);
    // Equal sizes mean that the whole of .text is backed by file bytes, so check_payload need only
    // show that something lies inside .text before reading it from the file.
    if (text.raw_size != text.virtual_size)
        return format_text(".text raw size 0x%X differs from its virtual size 0x%X", text.raw_size,
                           text.virtual_size);
    if (facts.size_of_code != text.virtual_size)
        return format_text("SizeOfCode 0x%X differs from the .text size 0x%X", facts.size_of_code,
                           text.virtual_size);
    // Added in 64 bits so that a huge .text size cannot wrap round to a small address and match
    // .data's.
    const uint64_t text_end = uint64_t{text_rva} + text.virtual_size;
    if (data.virtual_address != text_end)
        return format_text(".data starts at RVA 0x%X, not directly behind .text (0x%llX)",
                           data.virtual_address, static_cast<unsigned long long>(text_end));
    if (data.virtual_size != data_virtual_size || data.raw_size != data_raw_size)
        return format_text(".data has virtual size 0x%X and raw size 0x%X, expected 0x%X and 0x%X",
                           data.virtual_size, data.raw_size, data_virtual_size, data_raw_size);
    if (facts.size_of_image != text_end + data_virtual_size)
        return format_text("SizeOfImage 0x%X is not the end of .data in memory (0x%llX)", facts.size_of_image,
                           static_cast<unsigned long long>(text_end + data_virtual_size));
    // Uses .data's raw size, while SizeOfImage above uses its virtual size: the first is the
    // extent in the file, the second in memory.
    const uint64_t file_end = sections_end(facts);
    if (file_size < file_end)
        return format_text("truncated: %llu bytes, but .data's raw data ends at 0x%llX",
                           static_cast<unsigned long long>(file_size), static_cast<unsigned long long>(file_end));
    // Without a table the file has to stop exactly at this point. With one, the rule on where the
    // file ends passes to check_certificate_table_place.
    if (!has_certificate_table(facts)) {
        if (file_size > file_end)
            return format_text("%llu bytes, but the file must end with .data's raw data at 0x%llX",
                               static_cast<unsigned long long>(file_size), static_cast<unsigned long long>(file_end));
        return {};
    }
    return check_certificate_table_place(file_size, file_end, facts);
}

// Runs only after check_headers has accepted the sections, since the bounds here are derived from
// .text's size.
std::string check_payload(std::span<const uint8_t> file, container_facts& facts) {
    const uint64_t text_end = uint64_t{text_rva} + facts.text.virtual_size;
    // The inflated size is stored in the four bytes directly behind the payload. The sum is
    // 64-bit: offset 0xFFFFFFF0 with size 0x20 gives 0x100000010 and fails the bounds test, rather
    // than wrapping to 0x10.
    const uint64_t size_word = uint64_t{facts.payload_offset} + facts.payload_size;
    const uint64_t code_size_at = image_code_size_offset_for(facts.payload_offset, facts.payload_size);
    if (facts.payload_offset < text_rva || size_word + 4 > text_end || code_size_at + 4 > text_end)
        return format_text("payload_offset 0x%X and payload_size 0x%X do not lie inside .text "
                           "(0x%X-0x%llX) with the size word and image_code_size behind them",
                           facts.payload_offset, facts.payload_size, text_rva,
                           static_cast<unsigned long long>(text_end));
    // The stub's code lies between the start of .text and the payload. A payload at the very start
    // of .text leaves no room for it, so then no entry point passes.
    if (facts.entry_point < text_rva || facts.entry_point >= facts.payload_offset)
        return format_text("AddressOfEntryPoint 0x%X is not in the stub's code (0x%X-0x%X)", facts.entry_point,
                           text_rva, facts.payload_offset);
    // A payload_offset that misses the frame is the likelier fault than the words behind it.
    if (facts.payload_size < 4 || load_u32(file.data() + facts.payload_offset) != ZSTD_MAGICNUMBER)
        return "the payload does not start with a zstd frame (magic 28 B5 2F FD)";
    // The casts lose nothing: both offsets lie below .text's end, which check_headers found equal
    // to .data's 32-bit address.
    facts.inflated_size_offset = static_cast<uint32_t>(size_word);
    facts.inflated_size = load_u32(file.data() + size_word);
    facts.image_code_size_offset = static_cast<uint32_t>(code_size_at);
    facts.image_code_size = load_u32(file.data() + code_size_at);
    if (facts.inflated_size == 0) return "payload_inflated_size is 0";
    // 0x10000 and 0x20000 pass, 0x18000 does not.
    if (facts.image_code_size == 0 || facts.image_code_size % code_size_granule != 0)
        return format_text("image_code_size 0x%X is not a non-zero multiple of 64 KiB", facts.image_code_size);
    // Equality is allowed: the code may take up the whole inflated image.
    if (facts.image_code_size > facts.inflated_size)
        return format_text("image_code_size 0x%X is larger than payload_inflated_size 0x%X",
                           facts.image_code_size, facts.inflated_size);
    return check_frame(file.subspan(facts.payload_offset, facts.payload_size), facts);
}

}  // namespace

// Takes the file's size separately because `headers` may hold only the beginning of the file. The
// facts are reset first, so nothing from an earlier check survives in a struct that is used again.
std::string check_container_headers(std::span<const uint8_t> headers, uint64_t file_size, container_facts& facts) {
    facts = container_facts{};
    facts.file_size = file_size;
    // A 100-byte file needs to supply only its 100 bytes; check_headers then reports it as
    // truncated. Having fewer than this is refused here, because check_headers goes by file_size
    // and would read past the span.
    const uint64_t wanted = std::min<uint64_t>(file_size, headers_size);
    if (headers.size() < wanted)
        return format_text("the file shrank while it was read: only %zu of its first %llu bytes are left",
                           headers.size(), static_cast<unsigned long long>(wanted));
    return check_headers(headers, file_size, facts);
}

std::string check_container(std::span<const uint8_t> file, container_facts& facts) {
    const std::span<const uint8_t> headers = file.first(std::min<size_t>(file.size(), headers_size));
    if (std::string e = check_container_headers(headers, file.size(), facts); !e.empty()) return e;
    // The entries can be read only once the header stage has placed the table inside the file, and
    // they are checked before the payload so that a bad table is reported without decoding the
    // frame.
    if (has_certificate_table(facts))
        if (std::string e = check_certificate_entries(file, sections_end(facts), facts); !e.empty()) return e;
    return check_payload(file, facts);
}

// Prints "MZ", "zstd", "(valid)" and similar words as constants, without looking at the file
// again. They are true only because check_container returns an empty string when those tests have
// passed, so facts from a failed or headers-only check must not be passed in.
std::string describe_container(const container_facts& f) {
    std::string s;
    s += "container header:\n";
    s += "  dos_magic: \"MZ\"\n";
    s += "  container_magic: \"zimg\"\n";
    s += format_text("  payload_offset: 0x%08X\n", f.payload_offset);
    s += format_text("  payload_size: 0x%08X (%u bytes)\n", f.payload_size, f.payload_size);
    s += "  compression_name: \"zstd\"\n";
    s += format_text("  image_magic: 0x%08X\n", image_magic);
    s += format_text("  pe_header_offset: 0x%X\n", pe_header_offset);
    s += "PE headers:\n";
    s += format_text("  Machine: 0x%04X (AArch64)\n", f.machine);
    s += format_text("  NumberOfSections: %u\n", f.number_of_sections);
    s += format_text("  SizeOfOptionalHeader: %u\n", f.size_of_optional_header);
    s += format_text("  Characteristics: 0x%04X\n", f.characteristics);
    s += format_text("  Magic: 0x%03X (PE32+)\n", f.magic);
    s += format_text("  SizeOfCode: 0x%X\n", f.size_of_code);
    s += format_text("  SizeOfInitializedData: 0x%X\n", f.size_of_initialized_data);
    s += format_text("  AddressOfEntryPoint: 0x%X\n", f.entry_point);
    s += format_text("  BaseOfCode: 0x%X\n", f.base_of_code);
    s += format_text("  ImageBase: 0x%llX\n", static_cast<unsigned long long>(f.image_base));
    s += format_text("  SectionAlignment: 0x%X\n", f.section_alignment);
    s += format_text("  FileAlignment: 0x%X\n", f.file_alignment);
    s += format_text("  ImageVersion: %u.%u\n", f.image_version_major, f.image_version_minor);
    s += format_text("  SizeOfImage: 0x%X\n", f.size_of_image);
    s += format_text("  SizeOfHeaders: 0x%X\n", f.size_of_headers);
    s += format_text("  Subsystem: %u (EFI application)\n", f.subsystem);
    s += format_text("  DllCharacteristics: 0x%04X (NX compatible)\n", f.dll_characteristics);
    s += format_text("  CheckSum: 0x%X\n", f.checksum);
    // Goes by the number of certificates, not by the directory entry; after a complete check the
    // two agree, because an accepted table has at least one entry.
    s += format_text("  NumberOfRvaAndSizes: %u (%s)\n", f.number_of_rva_and_sizes,
                     f.certificate_count ? "all empty but the certificate table" : "all empty");
    s += "sections:\n";
    for (const section_header* sec : {&f.text, &f.data})
        s += format_text("  %s: rva 0x%X virtual_size 0x%X raw_offset 0x%X raw_size 0x%X characteristics 0x%08X\n",
                         sec->name, sec->virtual_address, sec->virtual_size, sec->raw_offset,
                         sec->raw_size, sec->characteristics);
    s += "payload:\n";
    s += format_text("  offset: 0x%X\n", f.payload_offset);
    s += format_text("  size: %u bytes\n", f.payload_size);
    s += format_text("  window: %llu bytes\n", static_cast<unsigned long long>(f.window_size));
    s += format_text("  checksum: 0x%08X (valid)\n", f.frame_checksum);
    s += format_text("  payload_inflated_size: %u bytes (0x%X, at 0x%X)\n", f.inflated_size, f.inflated_size,
                     f.inflated_size_offset);
    s += format_text("  image_code_size: %u bytes (0x%X, at 0x%X)\n", f.image_code_size, f.image_code_size,
                     f.image_code_size_offset);
    // 30,000,000 bytes from a payload of 10,000,000 print as 3.00:1 and 33.3%. The tests for zero
    // only keep the divisions defined.
    s += format_text("  compression ratio: %.2f:1 (%.1f%% of the inflated size)\n",
                     f.payload_size ? static_cast<double>(f.inflated_size) / f.payload_size : 0.0,
                     f.inflated_size ? 100.0 * f.payload_size / f.inflated_size : 0.0);
    if (f.kernel_has_image_header)
        s += format_text("  kernel: arm64 Image header, image size %llu bytes\n",
                         static_cast<unsigned long long>(f.kernel_header_image_size));
    else
        s += "  kernel: no arm64 Image header\n";
    // "Not verified" is meant literally: the checks cover the table's structure, and no signature
    // is compared with the image.
    if (f.certificate_count) {
        s += format_text("signature: present, %zu certificate%s (not verified)\n", f.certificate_count,
                         f.certificate_count == 1 ? "" : "s");
        s += format_text("  certificate table: offset 0x%X, size %u bytes\n", f.certificate_table_offset,
                         f.certificate_table_size);
        // Both limits are needed: the count can exceed the array, and then the entries beyond it
        // show up in the total above but not in this list.
        for (size_t i = 0; i < f.certificate_count && i < max_reported_certificates; ++i)
            s += format_text("  certificate %zu: at 0x%X, %u bytes, revision 0x%04X (%s), type 0x%04X (%s)\n", i + 1,
                             f.certificates[i].offset, f.certificates[i].length, f.certificates[i].revision,
                             certificate_revision_name(f.certificates[i].revision), f.certificates[i].type,
                             certificate_type_name(f.certificates[i].type));
    } else {
        s += "signature: none (no certificate table)\n";
    }
    s += format_text("file size: %llu bytes\n", static_cast<unsigned long long>(f.file_size));
    return s;
}

}  // namespace mkzimg
