// Configuration-table lookup, random bytes and measurement of tagged events.
#pragma once

#include "zimg/efi.h"

namespace zimg {

void* find_configuration_table(EFI_GUID guid);
[[nodiscard]] EFI_STATUS efi_get_random_bytes(uint64_t size, void* buffer);

constexpr uint32_t MEASURED_INITRD = 0;
constexpr uint32_t MEASURED_LOAD_OPTIONS = 1;
[[nodiscard]] EFI_STATUS measure_into_event_log(const void* data, uint64_t size, uint32_t event_index);

}  // namespace zimg
