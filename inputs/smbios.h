// SMBIOS record access and the SetVirtualAddressMap platform check.
#pragma once

#include "zimg/efi.h"

namespace zimg {

const uint8_t* find_first_smbios_record(uint8_t type);
const char* lookup_smbios_string(const uint8_t* record, const uint8_t* string_number);
// Always EFI_SUCCESS; may set no_virtual_map.
[[nodiscard]] EFI_STATUS apply_virtual_map_platform_quirk();

}  // namespace zimg
