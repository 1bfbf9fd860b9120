// Configuration tables: InstallConfigurationTable and the system table's array, and the check
// that every table installed through the service points at memory that is still taken.
#include <cstring>
#include <sstream>

#include "firmware/guid_text.h"
#include "firmware/service.h"

namespace fakefw {

// Republishes the count and array pointer after each change to tables_. A push_back may move the
// vector's storage, so without this call the system table could keep pointing at the old array.
// With no entries the pointer is null and the count 0.
void FakeFirmware::sync_tables() {
    st_.NumberOfTableEntries = tables_.size();
    st_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

// One call covers three cases, chosen by whether the GUID is already listed and whether table is
// null: replace in place, remove, or append. by_service records who installed the entry, because
// table_report() checks the memory of service-installed tables only.
EFI_STATUS FakeFirmware::install_configuration_table(const EFI_GUID* guid, void* table, bool by_service) {
    if (!guid) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < tables_.size(); ++i) {
        if (std::memcmp(&tables_[i].VendorGuid, guid, sizeof(EFI_GUID)) != 0) continue;
        if (table) {
            tables_[i].VendorTable = table;
            // The entry now points at other memory, so an earlier release no longer counts against
            // it.
            table_states_[i] = {by_service, false};
        } else {
            tables_.erase(tables_.begin() + static_cast<long>(i));
            // Both vectors are erased at the same index, since note_released() and table_report()
            // use one index for the two.
            table_states_.erase(table_states_.begin() + static_cast<long>(i));
        }
        sync_tables();
        // A map key fetched before this install then no longer equals map_key_, and
        // exit_boot_services() refuses it.
        if (table_install_changes_map_) ++map_key_;
        return EFI_SUCCESS;
    }
    // A null table asks for removal, and here no entry had the GUID.
    if (!table) return EFI_NOT_FOUND;
    tables_.push_back({*guid, table});
    table_states_.push_back({by_service, false});
    sync_tables();
    if (table_install_changes_map_) ++map_key_;
    return EFI_SUCCESS;
}

void FakeFirmware::set_configuration_table(const EFI_GUID& guid, void* table) {
    (void)install_configuration_table(&guid, table, false);
}

void FakeFirmware::note_released(uint64_t start, uint64_t size) {
    for (size_t i = 0; i < tables_.size(); ++i) {
        const auto at = reinterpret_cast<uint64_t>(tables_[i].VendorTable);
        // Subtracting start avoids overflow in start + size. For start 0x1000 and size 0x1000, a
        // table at 0x1fff is marked and one at 0x2000 is not.
        if (at >= start && at - start < size) table_states_[i].released = true;
    }
}

// A release is noted when it happens, so that a table left over freed pool is listed even after
// the host heap has handed the same address out again.
std::string FakeFirmware::table_report() const {
    std::ostringstream out;
    out << std::hex;
    for (size_t i = 0; i < tables_.size(); ++i) {
        const void* table = tables_[i].VendorTable;
        const auto at = reinterpret_cast<uint64_t>(table);
        const char* fault = nullptr;
        // The released flag is tested first, as the address may look live again after reuse. The
        // page test rounds down to the page start, so 0x5123 is looked up as 0x5000.
        if (table_states_[i].released)
            fault = ", which was given back while the table stayed installed";
        else if (table_states_[i].by_service && pool_block(table) == nullptr &&
                 !pages_allocated(at & ~uint64_t(EFI_PAGE_SIZE - 1), 1))
            fault = ", neither a live pool block nor allocated pages";
        if (fault != nullptr)
            out << "configuration table " << guid_to_text(tables_[i].VendorGuid) << " over 0x" << at << fault << "\n";
    }
    return out.str();
}

void* FakeFirmware::install_table_bytes(const EFI_GUID& guid, const std::vector<uint8_t>& bytes) {
    // 16 bytes of slack keep a zero-length table a distinct, non-NULL pointer.
    auto storage = std::make_unique<std::vector<uint8_t>>(bytes.size() + 16, 0);
    if (!bytes.empty()) std::memcpy(storage->data(), bytes.data(), bytes.size());
    void* p = storage->data();
    // Moving the unique_ptr leaves the bytes where they are, so p stays valid. The storage belongs
    // to the firmware object, not to the caller.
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
        return fw().install_configuration_table(guid, table, true);
    };
}

}  // namespace fakefw
