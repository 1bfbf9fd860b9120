// SMBIOS record access, and the platform check that keeps the runtime services at their
// physical addresses on every processor not known to survive SetVirtualAddressMap.
#include "inputs/smbios.h"

#include "cmdline/options.h"
#include "console/console.h"
#include "core/services.h"
#include "lib/byte_order.h"
#include "lib/strings.h"
#include "zimg/protocols/smbios.h"

namespace zimg {

namespace {

// Processor Information (type 4) fields.
constexpr uint32_t processor_id_offset = 8;
constexpr uint32_t processor_version_offset = 16;

constexpr uint32_t processor_id_mask = 0xFFFF000F;
constexpr uint32_t listed_processor_ids[] = {0x0A160001, 0x0A160002};

bool processor_id_is_listed(uint32_t id) {
    for (uint32_t listed : listed_processor_ids)
        if ((id & processor_id_mask) == listed) return true;
    return false;
}

// The version prefixes are compared one by one rather than from a table: a table of string
// pointers would need absolute addresses, and the image has no relocations.
bool version_is_listed(const char* version) {
    constexpr char altra[] = "Ampere(TM) Altra(TM) Processor";
    constexpr char emag[] = "eMAG";
    static_assert(sizeof(altra) - 1 == 30 && sizeof(emag) - 1 == 4);
    return strncmp(version, altra, sizeof(altra) - 1) == 0 || strncmp(version, emag, sizeof(emag) - 1) == 0;
}

}  // namespace

const uint8_t* find_first_smbios_record(uint8_t type) {
    EFI_SMBIOS_PROTOCOL* smbios = find_protocol<EFI_SMBIOS_PROTOCOL>();
    if (smbios == nullptr) return nullptr;

    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TYPE record_type = type;
    EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    if (smbios->GetNext(smbios, &handle, &record_type, &record, nullptr) != EFI_SUCCESS) return nullptr;
    return reinterpret_cast<const uint8_t*>(record);
}

const char* lookup_smbios_string(const uint8_t* record, const uint8_t* string_number) {
    if (record == nullptr) return nullptr;
    const uint8_t number = *string_number;
    const char* string = reinterpret_cast<const char*>(record + record[1]);
    // String number 0 means "no string"; the first string stands in for it.
    for (uint32_t step = 1; step < number; ++step) {
        if (*string == '\0') return nullptr;  // the empty string that closes the set
        string += strlen(string) + 1;
    }
    return string;
}

EFI_STATUS apply_virtual_map_platform_quirk() {
    const uint8_t* record = find_first_smbios_record(EFI_SMBIOS_TYPE_PROCESSOR_INFORMATION);
    if (record == nullptr) {
        no_virtual_map = 1;
        return EFI_SUCCESS;
    }

    // Records come from the firmware byte-packed; the ID word need not be aligned.
    bool listed = processor_id_is_listed(read_little_endian_u32(record + processor_id_offset));
    if (!listed) {
        const char* version = lookup_smbios_string(record, record + processor_version_offset);
        listed = version != nullptr && version_is_listed(version);
    }
    if (!listed) {
        no_virtual_map = 1;
        return EFI_SUCCESS;
    }
    // The flag keeps what the command line gave it, so "novamap" still holds here.
    (void)print_log_message(LOG_WARN "WARNING: Working around broken SetVirtualAddressMap()\n");
    return EFI_SUCCESS;
}

}  // namespace zimg
