// Configuration tables: InstallConfigurationTable and the system table's array.
#include <cstring>

#include "firmware/service.h"

namespace fakefw {

// Keeps the list of GUID and pointer pairs that the system table exposes. Changes, whether from
// the InstallConfigurationTable lambda, set_configuration_table or install_table_bytes, go through
// install_configuration_table, which edits tables_ and then calls sync_tables. That call must
// follow each edit, because adding an entry can move the vector's storage while st_ holds a raw
// pointer into it. Lookups read tables_ directly.
void FakeFirmware::sync_tables() {
    st_.NumberOfTableEntries = tables_.size();
    st_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

EFI_STATUS FakeFirmware::install_configuration_table(const EFI_GUID* guid, void* table) {
    if (!guid) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < tables_.size(); ++i) {
        if (std::memcmp(&tables_[i].VendorGuid, guid, sizeof(EFI_GUID)) != 0) continue;
        // A known GUID keeps its index when its pointer is replaced; a null table deletes the
        // entry and shifts later ones down.
        if (table)
            tables_[i].VendorTable = table;
        else
            tables_.erase(tables_.begin() + static_cast<long>(i));
        sync_tables();
        // With this option on, a map key obtained earlier no longer matches, so exit_boot_services
        // rejects it.
        if (table_install_changes_map_) ++map_key_;
        return EFI_SUCCESS;
    }
    if (!table) return EFI_NOT_FOUND;
    tables_.push_back({*guid, table});
    sync_tables();
    if (table_install_changes_map_) ++map_key_;
    return EFI_SUCCESS;
}

void FakeFirmware::set_configuration_table(const EFI_GUID& guid, void* table) {
    (void)install_configuration_table(&guid, table);
}

void* FakeFirmware::install_table_bytes(const EFI_GUID& guid, const std::vector<uint8_t>& bytes) {
    // 16 bytes of slack keep a zero-length table a distinct, non-NULL pointer.
    auto storage = std::make_unique<std::vector<uint8_t>>(bytes.size() + 16, 0);
    if (!bytes.empty()) std::memcpy(storage->data(), bytes.data(), bytes.size());
    void* p = storage->data();
    // Moving the unique_ptr leaves the inner vector's buffer where it is, so p stays valid.
    table_storage_.push_back(std::move(storage));
    set_configuration_table(guid, p);
    return p;
}

void* FakeFirmware::configuration_table(const EFI_GUID& guid) const {
    for (const auto& t : tables_)
        if (std::memcmp(&t.VendorGuid, &guid, sizeof guid) == 0) return t.VendorTable;
    return nullptr;
}

bool FakeFirmware::has_configuration_table(const EFI_GUID& guid) const {
    for (const auto& t : tables_)
        if (std::memcmp(&t.VendorGuid, &guid, sizeof guid) == 0) return true;
    return false;
}

void FakeFirmware::install_table_services() {
    bs_.InstallConfigurationTable = [](const EFI_GUID* guid, VOID* table) -> EFI_STATUS {
        FAKEFW_ENTER("InstallConfigurationTable");
        return fw().install_configuration_table(guid, table);
    };
}

}  // namespace fakefw
