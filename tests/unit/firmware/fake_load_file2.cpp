/*
 * Offers a byte vector as a loadable file through a protocol instance embedded in the model. The
 * constructor publishes that instance on a new handle with a vendor device path; calls then pass
 * through the static entry and serve() to load(), which picks the answer and records the call.
 */
#include "firmware/fake_load_file2.h"

#include <cstring>

#include "firmware/service.h"

namespace fakefw {

FakeLoadFile2::FakeLoadFile2(FakeFirmware& fw, std::vector<uint8_t> bytes, const EFI_GUID& vendor)
    : contents(std::move(bytes)) {
    inst_.self = this;
    inst_.proto.LoadFile = load_file;
    handle_ = fw.install(nullptr, EFI_LOAD_FILE2_PROTOCOL::guid, &inst_.proto);
    fw.set_device_path(handle_, device_path::path({device_path::vendor_media(vendor)}));
}

EFI_STATUS EFIAPI FakeLoadFile2::load_file(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* path,
                                           BOOLEAN boot_policy, UINTN* size, VOID* buffer) {
    // The cast holds because proto is the first member of Instance, so both share one address.
    FakeLoadFile2* self = reinterpret_cast<Instance*>(This)->self;
    return serve("LoadFile2.LoadFile", [&] { return self->load(path, boot_policy, size, buffer); });
}

EFI_STATUS FakeLoadFile2::load(EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy, UINTN* size, VOID* buffer) {
    // Takes the incoming size now, since the branches below may overwrite *size.
    Call call{{}, boot_policy, size ? *size : 0, buffer, EFI_SUCCESS};
    if (path) {
        auto* b = reinterpret_cast<const uint8_t*>(path);
        call.file_path.assign(b, b + device_path::size(path));
    }
    EFI_STATUS s;
    // With 5000 bytes of contents and reported_size 6000, a probe yields 6000, while a load with a
    // 6000-byte buffer sets *size to 5000.
    UINTN file_size = reported_size ? reported_size : contents.size();
    if (!path || !size) {
        s = EFI_INVALID_PARAMETER;
    } else if (boot_policy) {
        s = EFI_UNSUPPORTED;
    } else if (!buffer || *size < file_size) {
        *size = file_size;
        s = EFI_BUFFER_TOO_SMALL;
    } else if (load_status != EFI_SUCCESS) {
        if (size_after_failed_load) *size = *size_after_failed_load;
        s = load_status;
    } else {
        if (!contents.empty()) std::memcpy(buffer, contents.data(), contents.size());
        *size = contents.size();
        s = EFI_SUCCESS;
    }
    // Refused calls reach this point too, so they are recorded with their status.
    call.status = s;
    calls_.push_back(std::move(call));
    return s;
}

}  // namespace fakefw
