// The variable store behind Runtime Services GetVariable, SetVariable and GetNextVariableName.
#include <cstring>

#include "firmware/service.h"

namespace fakefw {

// Stores variables under a key of name and GUID and serves them through the Runtime Services
// entries. This method and variable() give tests direct access: writing here skips the argument
// checks, overwrites what is there and is not logged in set_variable_calls_. The service methods
// apply the checks and report through a status, and their table entries run FAKEFW_ENTER first.
void FakeFirmware::set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                std::vector<uint8_t> data) {
    variables_[{name, GuidKey(guid)}] = Variable{attributes, std::move(data)};
}

const FakeFirmware::Variable* FakeFirmware::variable(const std::u16string& name, const EFI_GUID& guid) const {
    auto it = variables_.find({name, GuidKey(guid)});
    return it == variables_.end() ? nullptr : &it->second;
}

// As EDK2: the attributes are written on EFI_BUFFER_TOO_SMALL too, and the size needed is
// returned in DataSize.
EFI_STATUS FakeFirmware::get_variable(const CHAR16* name, const EFI_GUID* guid, UINT32* attrs, UINTN* size,
                                      void* data) {
    if (!name || !guid || !size || name[0] == 0) return EFI_INVALID_PARAMETER;
    auto it = variables_.find({std::u16string(name), GuidKey(*guid)});
    if (it == variables_.end()) return EFI_NOT_FOUND;
    const Variable& v = it->second;
    // Once exited_ is set, a variable without runtime access is reported as if it did not exist.
    if (exited_ && !(v.attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_NOT_FOUND;
    if (*size < v.data.size()) {
        *size = v.data.size();
        if (attrs) *attrs = v.attributes;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Checked after the size, so a caller can pass a null buffer with a size of 0 to learn how
    // much a non-empty variable needs.
    if (!data) return EFI_INVALID_PARAMETER;
    if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
    *size = v.data.size();
    if (attrs) *attrs = v.attributes;
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::set_variable_service(const CHAR16* name, const EFI_GUID* guid, UINT32 attrs, UINTN size,
                                              const void* data) {
    if (!name || !guid || name[0] == 0) return EFI_INVALID_PARAMETER;
    if (size != 0 && !data) return EFI_INVALID_PARAMETER;
    // Runtime access is accepted only together with boot service access.
    if ((attrs & EFI_VARIABLE_RUNTIME_ACCESS) && !(attrs & EFI_VARIABLE_BOOTSERVICE_ACCESS))
        return EFI_INVALID_PARAMETER;
    std::pair<std::u16string, GuidKey> key{std::u16string(name), GuidKey(*guid)};
    std::vector<uint8_t> bytes;
    if (size) bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    // Logged before the store is consulted, so requests that then fail with EFI_NOT_FOUND or on
    // differing attributes are in the log too. Those refused by the checks above are not.
    set_variable_calls_.push_back({key.first, key.second, attrs, bytes});
    auto it = variables_.find(key);
    // A size of 0, or attributes with neither access bit, means delete. This comes before the
    // attribute comparison, so a delete need not repeat the stored attributes.
    if (size == 0 || (attrs & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
        if (it == variables_.end()) return EFI_NOT_FOUND;
        variables_.erase(it);
        return EFI_SUCCESS;
    }
    // An existing variable can get new data but not new attributes; it has to be deleted first.
    if (it != variables_.end() && it->second.attributes != attrs) return EFI_INVALID_PARAMETER;
    variables_[key] = Variable{attrs, std::move(bytes)};
    return EFI_SUCCESS;
}

// An empty name starts the walk; otherwise name and guid must be those of a stored variable, and
// the entry after it is returned. Deleting that variable between calls makes the next call fail
// with EFI_INVALID_PARAMETER.
EFI_STATUS FakeFirmware::get_next_variable_name(UINTN* size, CHAR16* name, EFI_GUID* guid) {
    if (!size || !name || !guid) return EFI_INVALID_PARAMETER;
    auto it = variables_.begin();
    if (name[0] != 0) {
        it = variables_.find({std::u16string(name), GuidKey(*guid)});
        if (it == variables_.end()) return EFI_INVALID_PARAMETER;
        ++it;
    }
    if (it == variables_.end()) return EFI_NOT_FOUND;
    // Counts bytes including the NUL: a four-character name needs 10. On a short buffer name and
    // guid stay unchanged, so the caller can retry from the same position.
    UINTN needed = (it->first.first.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(name, it->first.first.c_str(), needed);
    std::memcpy(guid, it->first.second.bytes, 16);
    *size = needed;
    return EFI_SUCCESS;
}

void FakeFirmware::install_variable_services() {
    rt_.GetVariable = [](const CHAR16* name, const EFI_GUID* guid, UINT32* attrs, UINTN* size,
                         VOID* data) -> EFI_STATUS {
        FAKEFW_ENTER("GetVariable");
        return fw().get_variable(name, guid, attrs, size, data);
    };
    rt_.SetVariable = [](const CHAR16* name, const EFI_GUID* guid, UINT32 attrs, UINTN size,
                         const VOID* data) -> EFI_STATUS {
        FAKEFW_ENTER("SetVariable");
        return fw().set_variable_service(name, guid, attrs, size, data);
    };
    rt_.GetNextVariableName = [](UINTN* size, CHAR16* name, EFI_GUID* guid) -> EFI_STATUS {
        FAKEFW_ENTER("GetNextVariableName");
        return fw().get_next_variable_name(size, name, guid);
    };
    rt_.QueryVariableInfo = [](UINT32, UINT64*, UINT64*, UINT64*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("QueryVariableInfo");
    };
}

}  // namespace fakefw
