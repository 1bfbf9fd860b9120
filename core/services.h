// Protocol lookup, configuration-table lookup, random bytes and measurement of tagged events.
#pragma once

#include "core/entry.h"
#include "zimg/efi.h"

namespace zimg {

// Protocol lookups by the GUID that the interface's type carries, so that the GUID and the type
// the interface is used as can never disagree. The firmware's status comes back unchanged.
template <typename T>
[[nodiscard]] EFI_STATUS locate_protocol(T** interface) {
    return system_table->BootServices->LocateProtocol(&T::guid, nullptr, reinterpret_cast<void**>(interface));
}
template <typename T>
[[nodiscard]] EFI_STATUS handle_protocol(EFI_HANDLE handle, T** interface) {
    return system_table->BootServices->HandleProtocol(handle, &T::guid, reinterpret_cast<void**>(interface));
}

// The first instance of protocol T, or NULL when there is none; a lookup that succeeds with a
// NULL interface counts as none.
template <typename T>
T* find_protocol() {
    T* interface = nullptr;
    return locate_protocol(&interface) == EFI_SUCCESS ? interface : nullptr;
}

void* find_configuration_table(EFI_GUID guid);
[[nodiscard]] EFI_STATUS efi_get_random_bytes(uint64_t size, void* buffer);

constexpr uint32_t MEASURED_INITRD = 0;
constexpr uint32_t MEASURED_LOAD_OPTIONS = 1;
[[nodiscard]] EFI_STATUS measure_into_event_log(const void* data, uint64_t size, uint32_t event_index);

}  // namespace zimg
