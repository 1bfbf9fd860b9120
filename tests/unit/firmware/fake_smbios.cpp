#include "firmware/fake_smbios.h"

#include <cstring>
#include <stdexcept>

#include "firmware/service.h"

namespace fakefw {

FakeSmbios::FakeSmbios(FakeFirmware& fw, uint8_t major, uint8_t minor) {
    inst_.self = this;
    EFI_SMBIOS_PROTOCOL& p = inst_.proto;
    p.Add = [](EFI_SMBIOS_PROTOCOL*, EFI_HANDLE, EFI_SMBIOS_HANDLE*, EFI_SMBIOS_TABLE_HEADER*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("Smbios.Add");
    };
    p.UpdateString = [](EFI_SMBIOS_PROTOCOL*, EFI_SMBIOS_HANDLE*, UINTN*, CHAR8*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("Smbios.UpdateString");
    };
    p.Remove = [](EFI_SMBIOS_PROTOCOL*, EFI_SMBIOS_HANDLE) -> EFI_STATUS { FAKEFW_UNSUPPORTED("Smbios.Remove"); };
    p.GetNext = get_next;
    p.MajorVersion = major;
    p.MinorVersion = minor;
    fw.install(nullptr, EFI_SMBIOS_PROTOCOL::guid, &inst_.proto);
}

EFI_SMBIOS_TABLE_HEADER* FakeSmbios::add(uint8_t type, const std::vector<uint8_t>& formatted,
                                         const std::vector<std::string>& strings) {
    // The header's length field is one byte and counts the 4 header bytes too, so at most 251
    // formatted bytes fit.
    if (formatted.size() + 4 > 255) throw std::invalid_argument("SMBIOS formatted area too long");
    std::vector<uint8_t> r = {type, static_cast<uint8_t>(4 + formatted.size()), 0, 0};
    r.insert(r.end(), formatted.begin(), formatted.end());
    for (const std::string& s : strings) {
        r.insert(r.end(), s.begin(), s.end());
        r.push_back(0);
    }
    // Without strings, this NUL and the next form the closing pair; otherwise the last string's
    // own NUL is the first of the pair.
    if (strings.empty()) r.push_back(0);
    r.push_back(0);
    return add_raw(r);
}

EFI_SMBIOS_TABLE_HEADER* FakeSmbios::add_processor(const std::string& version) {
    std::vector<uint8_t> area(0x2a - 4, 0);
    area[0x10 - 4] = 1;  // Processor Version: string 1
    return add(4, area, {version});
}

EFI_SMBIOS_TABLE_HEADER* FakeSmbios::add_raw(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4) throw std::invalid_argument("SMBIOS record shorter than its header");
    records_.push_back(bytes);
    auto* h = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(records_.back().data());
    // Overwrites whatever handle the given bytes held, in the stored copy only.
    h->Handle = next_handle_++;
    return h;
}

EFI_STATUS EFIAPI FakeSmbios::get_next(EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* handle, EFI_SMBIOS_TYPE* type,
                                       EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer) {
    FAKEFW_ENTER("Smbios.GetNext");
    FakeSmbios* self = reinterpret_cast<Instance*>(This)->self;
    if (!handle || !record) return EFI_INVALID_PARAMETER;
    bool started = *handle == SMBIOS_HANDLE_PI_RESERVED;
    for (auto& r : self->records_) {
        auto* h = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(r.data());
        if (!started) {
            // Skips up to and including the record last returned, whatever its type. With types 4,
            // 17, 4 and handles 1, 2, 3, asking for type 4 after handle 1 gives handle 3. An
            // unknown handle skips everything and ends in EFI_NOT_FOUND.
            started = h->Handle == *handle;
            continue;
        }
        if (type && h->Type != *type) continue;
        *handle = h->Handle;
        *record = h;
        if (producer) *producer = nullptr;
        return EFI_SUCCESS;
    }
    *handle = SMBIOS_HANDLE_PI_RESERVED;
    return EFI_NOT_FOUND;
}

}  // namespace fakefw
