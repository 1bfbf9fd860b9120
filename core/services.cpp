// Configuration-table lookup and random bytes. Neither keeps anything between calls: the table
// array and the RNG protocol are looked up afresh every time.
#include "core/services.h"

#include "core/entry.h"
#include "lib/strings.h"
#include "zimg/protocols/rng.h"

namespace zimg {

void* find_configuration_table(EFI_GUID guid) {
    // Only the low 32 bits of the count are used, as a signed number.
    const int32_t count = static_cast<int32_t>(system_table->NumberOfTableEntries);
    const EFI_CONFIGURATION_TABLE* tables = system_table->ConfigurationTable;
    for (int32_t index = 0; index < count; ++index) {
        if (memcmp(&tables[index].VendorGuid, &guid, sizeof(EFI_GUID)) == 0) return tables[index].VendorTable;
    }
    return nullptr;
}

EFI_STATUS efi_get_random_bytes(uint64_t size, void* buffer) {
    EFI_RNG_PROTOCOL* rng = nullptr;
    const EFI_STATUS status = locate_protocol(&rng);
    if (status != EFI_SUCCESS) return status;
    if (!rng) return EFI_NOT_FOUND;
    // No algorithm: the driver's default.
    return rng->GetRNG(rng, nullptr, size, static_cast<UINT8*>(buffer));
}

}  // namespace zimg
