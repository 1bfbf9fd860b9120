// EFI_LOAD_FILE2_PROTOCOL model: a file (an initial RAM disk) offered on a handle whose device
// path is a vendor media node (by default the initrd media GUID 5568E427-68FC-4F3D-AC74-
// CA555231CC68) and the end node.
//
// LoadFile with BootPolicy TRUE answers EFI_UNSUPPORTED; with a NULL buffer or a size below the
// file's, EFI_BUFFER_TOO_SMALL and the size; else copies the file and sets the size. Each call
// is recorded with the device-path bytes it was given. "LoadFile2.LoadFile" can be failed with
// fw.fail(), or with fw.fail_and_write() after its work (a size probe that writes the size and
// still answers, say, EFI_SUCCESS); `load_status` makes every loading call (one with a big
// enough buffer) fail after the size check, leaving the size as it was or, when
// `size_after_failed_load` is set, writing that size first.
#pragma once

#include <optional>

#include "firmware/fake_firmware.h"
#include "zimg/protocols/load_file2.h"

namespace fakefw {

constexpr EFI_GUID kInitrdMediaGuid = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

class FakeLoadFile2 {
public:
    struct Call {
        std::vector<uint8_t> file_path;  // the path passed, up to and including its end node
        BOOLEAN boot_policy;
        UINTN size_in;
        const void* buffer;
        EFI_STATUS status;
    };

    FakeLoadFile2(FakeFirmware& fw, std::vector<uint8_t> contents, const EFI_GUID& vendor = kInitrdMediaGuid);
    FakeLoadFile2(const FakeLoadFile2&) = delete;
    FakeLoadFile2& operator=(const FakeLoadFile2&) = delete;

    std::vector<uint8_t> contents;
    EFI_STATUS load_status = EFI_SUCCESS;
    std::optional<UINTN> size_after_failed_load;
    // Size reported by the probe, when it should differ from the contents (0: the real size).
    UINTN reported_size = 0;

    const std::vector<Call>& calls() const { return calls_; }
    EFI_HANDLE handle() const { return handle_; }
    EFI_LOAD_FILE2_PROTOCOL* protocol() { return &inst_.proto; }

private:
    struct Instance {
        EFI_LOAD_FILE2_PROTOCOL proto;
        FakeLoadFile2* self;
    };
    static EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN*, VOID*);
    EFI_STATUS load(EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN boot_policy, UINTN* size, VOID* buffer);
    Instance inst_{};
    std::vector<Call> calls_;
    EFI_HANDLE handle_;
};

}  // namespace fakefw
