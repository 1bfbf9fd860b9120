// The boot image's container format as the builder writes it and inspect/verify read it: the
// 64-byte container header in front of the PE32+ headers, a .text section holding the stub's
// code, the zstd frame, the inflated-size word and the read-only data (opened by
// image_code_size), and a .data section whose 0x200 raw bytes end the file. File offsets
// equal RVAs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mkzimg {

constexpr uint32_t headers_size = 0x1000;
constexpr uint32_t text_rva = 0x1000;
constexpr uint32_t section_alignment = 0x1000;
constexpr uint32_t data_virtual_size = 0x400;
constexpr uint32_t data_raw_size = 0x200;
constexpr uint32_t pe_header_offset = 0x40;
constexpr uint32_t image_magic = 0x818223CD;
constexpr uint32_t code_size_granule = 0x10000;
constexpr unsigned max_window_log = 27;
constexpr uint8_t frame_header_descriptor = 0x04;  // checksum on, no content size, no dictionary
constexpr uint32_t text_characteristics = 0x60000020;  // code, execute, read
constexpr uint32_t data_characteristics = 0xC0000040;  // initialised data, read, write
// Every file offset and size in the PE headers is 32 bits wide.
constexpr uint64_t max_container_file_size = UINT32_MAX;
constexpr const char* container_size_limit = "a boot image's offsets are 32 bits";

// Offsets inside the container header.
constexpr size_t off_payload_offset = 0x08;
constexpr size_t off_payload_size = 0x0C;

// Where the PE headers and section table lie (fixed by pe_header_offset 0x40).
constexpr size_t coff_header_offset = pe_header_offset + 4;
constexpr size_t optional_header_offset = coff_header_offset + 20;
constexpr size_t optional_header_size = 160;
constexpr size_t section_table_offset = optional_header_offset + optional_header_size;
constexpr size_t section_header_size = 40;
constexpr size_t headers_end = section_table_offset + 2 * section_header_size;
constexpr size_t checksum_offset = optional_header_offset + 64;
constexpr size_t data_directories_offset = optional_header_offset + 112;
constexpr unsigned data_directory_count = 6;
constexpr unsigned certificate_directory = 4;  // its address is a file offset, not an RVA

// The certificate table that a signing tool (sbsign, for Secure Boot) appends behind the last
// section: WIN_CERTIFICATE entries, each padded with zeros to the next 8-byte boundary, that
// together fill the table's size exactly.
constexpr uint32_t certificate_alignment = 8;
constexpr uint32_t certificate_header_size = 8;  // dwLength, wRevision, wCertificateType
constexpr uint16_t WIN_CERT_REVISION_1_0 = 0x0100;
constexpr uint16_t WIN_CERT_REVISION_2_0 = 0x0200;
constexpr uint16_t WIN_CERT_TYPE_X509 = 0x0001;
constexpr uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;
constexpr uint16_t WIN_CERT_TYPE_RESERVED_1 = 0x0003;
constexpr uint16_t WIN_CERT_TYPE_TS_STACK_SIGNED = 0x0004;
constexpr uint16_t WIN_CERT_TYPE_EFI_PKCS115 = 0x0EF0;
constexpr uint16_t WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
constexpr size_t max_reported_certificates = 4;

struct certificate_entry {
    uint32_t offset;  // file offset of the entry
    uint32_t length;  // dwLength, its header included
    uint16_t revision;
    uint16_t type;
};

struct section_header {
    char name[9];  // NUL-terminated copy of the 8-byte field
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t raw_size;
    uint32_t raw_offset;
    uint32_t characteristics;
};

// Everything inspect reports; filled while the checks pass.
struct container_facts {
    uint64_t file_size = 0;
    uint32_t payload_offset = 0;
    uint32_t payload_size = 0;
    uint16_t machine = 0;
    uint16_t number_of_sections = 0;
    uint16_t size_of_optional_header = 0;
    uint16_t characteristics = 0;
    uint16_t magic = 0;
    uint32_t size_of_code = 0;
    uint32_t size_of_initialized_data = 0;
    uint32_t entry_point = 0;
    uint32_t base_of_code = 0;
    uint64_t image_base = 0;
    uint32_t section_alignment = 0;
    uint32_t file_alignment = 0;
    uint16_t image_version_major = 0;
    uint16_t image_version_minor = 0;
    uint32_t size_of_image = 0;
    uint32_t size_of_headers = 0;
    uint16_t subsystem = 0;
    uint16_t dll_characteristics = 0;
    uint32_t number_of_rva_and_sizes = 0;
    uint32_t checksum = 0;                    // set by signing tools; nothing checks it
    uint32_t certificate_table_offset = 0;    // 0 and 0: not signed
    uint32_t certificate_table_size = 0;
    size_t certificate_count = 0;
    certificate_entry certificates[max_reported_certificates]{};  // the first ones
    section_header text{};
    section_header data{};
    uint64_t window_size = 0;
    uint32_t frame_checksum = 0;
    uint32_t inflated_size = 0;         // payload_inflated_size
    uint32_t inflated_size_offset = 0;  // where it lies
    uint32_t image_code_size = 0;
    uint32_t image_code_size_offset = 0;
    bool kernel_has_image_header = false;
    uint64_t kernel_header_image_size = 0;
};

// Checks that `file` is a well-formed container: every fixed field, the agreement of the header
// with the PE layout, a certificate table (if the image is signed) that lies behind the sections,
// ends the file and is filled exactly by whole, non-empty certificates of defined revisions and
// types, and a payload that is exactly one zstd frame with the required frame header that
// decodes, with a valid checksum, to exactly payload_inflated_size bytes. Returns an empty string
// on success, else what is wrong.
std::string check_container(std::span<const uint8_t> file, container_facts& facts);

// The part of check_container that needs only the file's first headers_size bytes (`headers`,
// all of the file when it is shorter) and its size: every header field, the layout, and that the
// file is exactly as long as the headers say (its sections, and the certificate table if there is
// one). A file that passes is worth reading whole for check_container.
std::string check_container_headers(std::span<const uint8_t> headers, uint64_t file_size, container_facts& facts);

// The report `mkzimg inspect` prints.
std::string describe_container(const container_facts& facts);

// image_code_size lies at the first 4-byte boundary behind the inflated-size word.
constexpr uint64_t image_code_size_offset_for(uint64_t payload_offset, uint64_t payload_size) {
    return (payload_offset + payload_size + 4 + 3) & ~uint64_t{3};
}

}  // namespace mkzimg
