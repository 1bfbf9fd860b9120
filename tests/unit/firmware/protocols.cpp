// The protocol database: handles, protocol interfaces, the lookups of Boot Services, the
// image handle's loaded-image record and device paths.
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "firmware/service.h"
#include "zimg/protocols/device_path.h"

namespace fakefw {

namespace {
// Models the firmware's protocol database as a list of handles, each holding pairs of GUID and
// interface pointer, and answers the protocol calls of Boot Services from it. FakeFirmware's own
// methods change or read the list directly, while the lambdas set by install_protocol_services()
// first pass through the entry that counts the call and may inject a status, then use the helpers
// here. Lookups walk handles in creation order and pairs in installation order, so the order of
// setup decides which match comes first. Device paths are built as plain byte vectors and
// installed as one more interface on a handle.
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;

// The length is stored low byte first and counts the 4-byte header as well as the payload: bytes
// 0x14, 0x00 give 20, a node with 16 bytes of payload.
uint16_t node_length(const EFI_DEVICE_PATH_PROTOCOL* n) {
    return static_cast<uint16_t>(n->Length[0] | n->Length[1] << 8);
}
// Both bytes have to match, because a node that ends just one instance of a path has the same type
// with another subtype and must not stop a walk.
bool is_end(const EFI_DEVICE_PATH_PROTOCOL* n) {
    return n->Type == END_DEVICE_PATH_TYPE && n->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
// Steps by the node's own length without checking it. A length of 0 would return the same node for
// ever, so callers reject lengths below 4 before they step, and they stop at the end node.
const EFI_DEVICE_PATH_PROTOCOL* next_node(const EFI_DEVICE_PATH_PROTOCOL* n) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(n) + node_length(n));
}
}  // namespace

namespace device_path {
// The payload may hold at most 65531 bytes, since the length field has two bytes and includes the
// header. A 16-byte payload gives length 20, stored as 0x14, 0x00.
std::vector<uint8_t> node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload) {
    size_t len = 4 + payload.size();
    std::vector<uint8_t> n = {type, subtype, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
    n.insert(n.end(), payload.begin(), payload.end());
    return n;
}
std::vector<uint8_t> end() { return node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }
std::vector<uint8_t> vendor_media(const EFI_GUID& guid) {
    std::vector<uint8_t> payload(16);
    std::memcpy(payload.data(), &guid, 16);
    return node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, payload);
}
// The payload is created zeroed with room for one more UTF-16 unit, which is what terminates the
// name. "ab" takes 6 bytes of payload and makes a 10-byte node.
std::vector<uint8_t> file_path(const std::u16string& name) {
    std::vector<uint8_t> payload((name.size() + 1) * 2, 0);
    std::memcpy(payload.data(), name.data(), name.size() * 2);
    return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}
// Adds the end node itself, so callers pass nodes without one. An empty list gives a valid path of
// just the 4-byte end node.
std::vector<uint8_t> path(const std::vector<std::vector<uint8_t>>& nodes) {
    std::vector<uint8_t> out;
    for (const auto& n : nodes) out.insert(out.end(), n.begin(), n.end());
    auto e = end();
    out.insert(out.end(), e.begin(), e.end());
    return out;
}
// Counts the bytes up to and including the end node. LocateDevicePath relies on this when it
// subtracts 4 to compare only the nodes before the end.
size_t size(const EFI_DEVICE_PATH_PROTOCOL* p) {
    size_t total = 0;
    for (;;) {
        uint16_t len = node_length(p);
        // A length below 4 cannot even cover the header, and a zero would keep the loop on the
        // same node.
        if (len < 4) throw std::runtime_error("device path node shorter than its header");
        total += len;
        if (is_end(p)) return total;
        p = next_node(p);
    }
}
}  // namespace device_path

// The handle's value is the address of its Handle object. Each object has its own allocation, so
// the address stays good when the vector grows.
EFI_HANDLE FakeFirmware::new_handle() {
    handles_.push_back(std::make_unique<Handle>());
    return handles_.back().get();
}

// Compares addresses and never dereferences the argument, so a null or foreign handle just yields
// nullptr. Callers use that as their validity check.
FakeFirmware::Handle* FakeFirmware::find_handle(EFI_HANDLE h) const {
    for (const auto& p : handles_)
        if (p.get() == h) return p.get();
    return nullptr;
}

bool FakeFirmware::handle_exists(EFI_HANDLE handle) const { return find_handle(handle) != nullptr; }

// A null handle creates a new one. A GUID already on the handle has its interface replaced in
// place and keeps its position, where install_one() answers with an error instead.
EFI_HANDLE FakeFirmware::install(EFI_HANDLE handle, const EFI_GUID& guid, void* iface) {
    if (!handle) handle = new_handle();
    Handle* h = find_handle(handle);
    if (!h) throw std::invalid_argument("install: unknown handle");
    for (auto& p : h->protocols)
        if (p.first == GuidKey(guid)) {
            p.second = iface;
            return handle;
        }
    h->protocols.push_back({GuidKey(guid), iface});
    return handle;
}

// Removes by GUID alone, whatever the interface is, and ignores an unknown handle or a GUID that
// is absent. The return right after erase() matters because the iterator is invalid by then.
void FakeFirmware::uninstall(EFI_HANDLE handle, const EFI_GUID& guid) {
    Handle* h = find_handle(handle);
    if (!h) return;
    for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it)
        if (it->first == GuidKey(guid)) {
            h->protocols.erase(it);
            return;
        }
}

// A nullptr can mean an unknown handle, an absent GUID or a pair installed with a null interface.
// Code that must tell these apart has to walk the pairs itself.
void* FakeFirmware::interface(EFI_HANDLE handle, const EFI_GUID& guid) const {
    Handle* h = find_handle(handle);
    if (!h) return nullptr;
    for (auto& p : h->protocols)
        if (p.first == GuidKey(guid)) return p.second;
    return nullptr;
}

std::vector<EFI_HANDLE> FakeFirmware::handles_with(const EFI_GUID& guid) const {
    std::vector<EFI_HANDLE> out;
    for (const auto& h : handles_)
        for (auto& p : h->protocols)
            if (p.first == GuidKey(guid)) out.push_back(h.get());
    return out;
}

// The firmware object keeps its own copy in a separately allocated vector, so the installed
// pointer outlives the argument and stays valid while device_paths_ grows. A second call for the
// same handle replaces the interface but keeps the earlier bytes.
EFI_DEVICE_PATH_PROTOCOL* FakeFirmware::set_device_path(EFI_HANDLE handle, const std::vector<uint8_t>& path) {
    device_paths_.push_back(std::make_unique<std::vector<uint8_t>>(path));
    auto* dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(device_paths_.back()->data());
    install(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, dp);
    return dp;
}

// The terminator, when asked for, comes from the zero fill and is included in the size: "ab" gives
// 6 bytes with it and 4 without.
void FakeFirmware::set_load_options(const std::u16string& text, bool nul) {
    std::vector<uint8_t> bytes(text.size() * 2 + (nul ? 2 : 0), 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    set_load_options_bytes(bytes);
}

// LoadOptions points into load_options_, so the next call may leave an earlier pointer dangling.
// Size and pointer are updated together, and empty input gives size 0 with a null pointer.
void FakeFirmware::set_load_options_bytes(const std::vector<uint8_t>& bytes) {
    load_options_ = bytes;
    loaded_image_.LoadOptionsSize = static_cast<UINT32>(bytes.size());
    loaded_image_.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
}

namespace {

// A missing GUID argument or unknown handle is EFI_INVALID_PARAMETER, while a known handle without
// the protocol is EFI_UNSUPPORTED. The test attribute only asks whether the protocol is there, so
// it allows a null `iface` and never writes through it.
EFI_STATUS open_protocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface, UINT32 attributes) {
    if (!guid) return EFI_INVALID_PARAMETER;
    if (!iface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_INVALID_PARAMETER;
    // Cleared before the lookup, so a failed open leaves the caller with null and not with a stale
    // pointer.
    if (iface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *iface = nullptr;
    FakeFirmware::Handle* h = fw().find_handle(handle);
    if (!h) return EFI_INVALID_PARAMETER;
    for (auto& p : h->protocols) {
        if (!(p.first == GuidKey(*guid))) continue;
        if (iface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *iface = p.second;
        return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
}

// `handle` is both input and output: a null value in it makes install() create a handle, which is
// written back. Nothing changes when a check fails.
EFI_STATUS install_one(EFI_HANDLE* handle, const EFI_GUID* guid, void* iface) {
    if (!handle || !guid) return EFI_INVALID_PARAMETER;
    if (*handle && !fw().find_handle(*handle)) return EFI_INVALID_PARAMETER;
    if (*handle && fw().interface(*handle, *guid) != nullptr) return EFI_INVALID_PARAMETER;
    // interface() answers null for a pair whose interface is null, so only this walk over the
    // pairs finds such a GUID already installed.
    if (*handle)
        for (auto& p : fw().find_handle(*handle)->protocols)
            if (p.first == GuidKey(*guid)) return EFI_INVALID_PARAMETER;
    *handle = fw().install(*handle, *guid, iface);
    return EFI_SUCCESS;
}

// The interface must match as well as the GUID, so a caller holding an outdated pointer gets
// EFI_NOT_FOUND and the pair stays.
EFI_STATUS uninstall_one(EFI_HANDLE handle, const EFI_GUID* guid, void* iface) {
    if (!guid) return EFI_INVALID_PARAMETER;
    FakeFirmware::Handle* h = fw().find_handle(handle);
    if (!h) return EFI_INVALID_PARAMETER;
    for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it)
        if (it->first == GuidKey(*guid) && it->second == iface) {
            h->protocols.erase(it);
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

// Serves both LocateHandle and LocateHandleBuffer. An empty result becomes EFI_NOT_FOUND, so after
// EFI_SUCCESS callers can count on at least one handle. AllHandles ignores `guid`.
std::vector<EFI_HANDLE> search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, EFI_STATUS* status) {
    std::vector<EFI_HANDLE> out;
    *status = EFI_SUCCESS;
    if (type == AllHandles) {
        for (const auto& h : fw().handles_) out.push_back(h.get());
    } else if (type == ByProtocol) {
        if (!guid) {
            *status = EFI_INVALID_PARAMETER;
            return out;
        }
        out = fw().handles_with(*guid);
    } else {
        *status = EFI_INVALID_PARAMETER;  // ByRegisterNotify has no model
        return out;
    }
    if (out.empty()) *status = EFI_NOT_FOUND;
    return out;
}

// Applies `one` to each GUID and interface pair of the list, up to its NULL GUID; the first
// failure ends the walk and is the answer.
template <typename Handle>
EFI_STATUS each_pair(Handle handle, va_list args, EFI_STATUS (*one)(Handle, const EFI_GUID*, void*)) {
    for (;;) {
        auto* guid = va_arg(args, const EFI_GUID*);
        if (!guid) return EFI_SUCCESS;
        // Read only once the GUID is known not to be null: the list ends with a lone NULL that has
        // no interface after it.
        void* iface = va_arg(args, void*);
        // When installing, `handle` is a pointer to the caller's handle. If it starts out null,
        // the first pair creates the handle and the later pairs land on that same one.
        EFI_STATUS s = one(handle, guid, iface);
        if (s != EFI_SUCCESS) return s;
    }
}

EFI_STATUS install_multiple(EFI_HANDLE* handle, ...) {
    // Stands before va_start because it can return an injected status, and a return between
    // va_start and va_end would leave the list open.
    FAKEFW_ENTER("InstallMultipleProtocolInterfaces");
    va_list args;
    va_start(args, handle);
    EFI_STATUS s = each_pair(handle, args, install_one);
    va_end(args);
    return s;
}

EFI_STATUS uninstall_multiple(EFI_HANDLE handle, ...) {
    FAKEFW_ENTER("UninstallMultipleProtocolInterfaces");
    va_list args;
    va_start(args, handle);
    EFI_STATUS s = each_pair(handle, args, uninstall_one);
    va_end(args);
    return s;
}

}  // namespace

// The table holds plain function pointers, so the lambdas capture nothing and reach the state
// through fw(). Those entered through serve() can do their work and still answer a rule's status,
// which FAKEFW_ENTER cannot do.
void FakeFirmware::install_protocol_services() {
    bs_.InstallProtocolInterface = [](EFI_HANDLE* handle, const EFI_GUID* guid, EFI_INTERFACE_TYPE type,
                                      VOID* iface) -> EFI_STATUS {
        FAKEFW_ENTER("InstallProtocolInterface");
        if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
        return install_one(handle, guid, iface);
    };
    bs_.ReinstallProtocolInterface = [](EFI_HANDLE handle, const EFI_GUID* guid, VOID* old_iface,
                                        VOID* new_iface) -> EFI_STATUS {
        FAKEFW_ENTER("ReinstallProtocolInterface");
        if (!guid) return EFI_INVALID_PARAMETER;
        Handle* h = fw().find_handle(handle);
        if (!h) return EFI_INVALID_PARAMETER;
        for (auto& p : h->protocols)
            if (p.first == GuidKey(*guid) && p.second == old_iface) {
                // Swapped in place, so the pair keeps its position.
                p.second = new_iface;
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    };
    bs_.UninstallProtocolInterface = [](EFI_HANDLE handle, const EFI_GUID* guid, VOID* iface) -> EFI_STATUS {
        FAKEFW_ENTER("UninstallProtocolInterface");
        return uninstall_one(handle, guid, iface);
    };
    bs_.HandleProtocol = [](EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface) -> EFI_STATUS {
        return serve("HandleProtocol", [&]() -> EFI_STATUS {
            if (!iface) return EFI_INVALID_PARAMETER;
            // Any attribute but the test value behaves alike in open_protocol(): `*iface` is
            // cleared first and filled on a match.
            return open_protocol(handle, guid, iface, 0x01);
        });
    };
    bs_.RegisterProtocolNotify = [](const EFI_GUID*, EFI_EVENT, VOID**) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("RegisterProtocolNotify");
    };
    bs_.LocateHandle = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID*, UINTN* size,
                          EFI_HANDLE* buffer) -> EFI_STATUS {
        FAKEFW_ENTER("LocateHandle");
        if (!size) return EFI_INVALID_PARAMETER;
        EFI_STATUS s;
        std::vector<EFI_HANDLE> found = search(type, guid, &s);
        if (s != EFI_SUCCESS) return s;
        UINTN needed = found.size() * sizeof(EFI_HANDLE);
        // `*size` counts bytes, not handles. A caller may start with size 0 and a null buffer,
        // learn the size needed (24 for three 8-byte handles) and call again, which is why the
        // buffer is checked only afterwards.
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (!buffer) return EFI_INVALID_PARAMETER;
        std::memcpy(buffer, found.data(), needed);
        *size = needed;
        return EFI_SUCCESS;
    };
    // Finds the handle that has the protocol and whose device path is the longest leading part of
    // the source path, then moves `*path` past that part.
    bs_.LocateDevicePath = [](const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                              EFI_HANDLE* device) -> EFI_STATUS {
        FAKEFW_ENTER("LocateDevicePath");
        if (!guid || !path || !*path || !device) return EFI_INVALID_PARAMETER;
        const EFI_DEVICE_PATH_PROTOCOL* source = *path;
        // Node boundaries of the source path, as byte offsets.
        std::vector<size_t> boundaries{0};
        // Nodes of 20 and 10 bytes give the offsets 0, 20 and 30. The end node is not counted, and
        // the length check runs before next_node() steps.
        for (const EFI_DEVICE_PATH_PROTOCOL* n = source; !is_end(n); n = next_node(n)) {
            if (node_length(n) < 4) return EFI_INVALID_PARAMETER;
            boundaries.push_back(boundaries.back() + node_length(n));
        }
        size_t source_size = boundaries.back();
        // Starting below zero lets a handle with an empty path, size 0, still match. The strict
        // comparison further down keeps the earliest handle among equals.
        long best = -1;
        EFI_HANDLE best_handle = nullptr;
        for (EFI_HANDLE h : fw().handles_with(*guid)) {
            auto* dp = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(fw().interface(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
            if (!dp) continue;
            size_t size = device_path::size(dp) - 4;
            // The size is tested first so that memcmp never reads past the source nodes.
            if (size > source_size || std::memcmp(source, dp, size) != 0) continue;
            bool on_boundary = false;
            for (size_t b : boundaries) on_boundary |= b == size;
            if (!on_boundary) continue;
            if (static_cast<long>(size) > best) {
                best = static_cast<long>(size);
                best_handle = h;
            }
        }
        // After a 20-byte match on the 30-byte example, `*path` points at the 10-byte node. After
        // a complete match it points at the end node.
        if (best < 0) return EFI_NOT_FOUND;
        *device = best_handle;
        *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(
            reinterpret_cast<const uint8_t*>(source) + best));
        return EFI_SUCCESS;
    };
    bs_.OpenProtocol = [](EFI_HANDLE handle, const EFI_GUID* guid, VOID** iface, EFI_HANDLE, EFI_HANDLE,
                          UINT32 attributes) -> EFI_STATUS {
        FAKEFW_ENTER("OpenProtocol");
        return open_protocol(handle, guid, iface, attributes);
    };
    // Opens are not recorded, so closing only checks that the handle still carries the GUID.
    bs_.CloseProtocol = [](EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE, EFI_HANDLE) -> EFI_STATUS {
        FAKEFW_ENTER("CloseProtocol");
        if (!guid || !fw().find_handle(handle)) return EFI_INVALID_PARAMETER;
        for (auto& p : fw().find_handle(handle)->protocols)
            if (p.first == GuidKey(*guid)) return EFI_SUCCESS;
        return EFI_NOT_FOUND;
    };
    bs_.OpenProtocolInformation = [](EFI_HANDLE, const EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**,
                                     UINTN*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("OpenProtocolInformation"); };
    bs_.ProtocolsPerHandle = [](EFI_HANDLE, EFI_GUID***, UINTN*) -> EFI_STATUS {
        FAKEFW_UNSUPPORTED("ProtocolsPerHandle");
    };
    bs_.LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID*, UINTN* count,
                                EFI_HANDLE** buffer) -> EFI_STATUS {
        return serve("LocateHandleBuffer", [&]() -> EFI_STATUS {
            // The outputs are cleared before the search, so a failure leaves a count of 0 and a
            // null buffer. On success the block comes from the pool and belongs to the caller, who
            // releases it with FreePool.
            if (!count || !buffer) return EFI_INVALID_PARAMETER;
            *count = 0;
            *buffer = nullptr;
            EFI_STATUS s;
            std::vector<EFI_HANDLE> found = search(type, guid, &s);
            if (s != EFI_SUCCESS) return s;
            void* block = nullptr;
            s = fw().allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block);
            if (s != EFI_SUCCESS) return s;
            std::memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
            *count = found.size();
            *buffer = static_cast<EFI_HANDLE*>(block);
            return EFI_SUCCESS;
        });
    };
    // The earliest created handle with the GUID wins. When no handle has it, null is written
    // before EFI_NOT_FOUND is returned.
    bs_.LocateProtocol = [](const EFI_GUID* guid, VOID*, VOID** iface) -> EFI_STATUS {
        return serve("LocateProtocol", [&]() -> EFI_STATUS {
            if (!guid || !iface) return EFI_INVALID_PARAMETER;
            for (const auto& h : fw().handles_)
                for (auto& p : h->protocols)
                    if (p.first == GuidKey(*guid)) {
                        *iface = p.second;
                        return EFI_SUCCESS;
                    }
            *iface = nullptr;
            return EFI_NOT_FOUND;
        });
    };
    bs_.InstallMultipleProtocolInterfaces = install_multiple;
    bs_.UninstallMultipleProtocolInterfaces = uninstall_multiple;
    bs_.DisconnectController = [](EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) -> EFI_STATUS {
        FAKEFW_ENTER("DisconnectController");
        if (!fw().find_handle(controller)) return EFI_INVALID_PARAMETER;
        // Only the request is recorded; the controller keeps its protocols.
        fw().disconnected_.push_back(controller);
        return EFI_SUCCESS;
    };
}

}  // namespace fakefw
