// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL model: an in-memory volume on its own
// handle (with a device path), and EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL.
//
//     fakefw::FakeVolume boot(fw);                    // the volume the image was loaded from
//     fw.loaded_image()->DeviceHandle = boot.handle();
//     boot.add_file(u"\\EFI\\initrd.img", bytes);
//     fakefw::FakeVolume other(fw);
//     fakefw::FakeDevicePathFromText text(fw);
//     text.map(u"VenMedia(...)/\\dtb.bin", other.file_path(u"\\dtb.bin"));
//
// File names match without regard to ASCII case and leading backslashes; a name with a
// directory part is looked up as a whole. Open accepts only EFI_FILE_MODE_READ
// (EFI_WRITE_PROTECTED otherwise); GetInfo(EFI_FILE_INFO_ID) writes an EFI_FILE_INFO with the
// file's size and name (EFI_BUFFER_TOO_SMALL and the size needed when the buffer is short);
// Read reads at most `read_chunk` bytes a call (0: no limit), 0 bytes at the end. Members count
// as "SimpleFileSystem.OpenVolume", "File.Open", "File.Close", "File.Read", "File.GetInfo", ...
// and can be failed with fw.fail(). Files left open show in fw.leak_report().
#pragma once

#include "firmware/fake_firmware.h"
#include "zimg/protocols/device_path.h"
#include "zimg/protocols/simple_file_system.h"

namespace fakefw {

class FakeVolume {
public:
    // A volume on a new handle whose device path is one vendor media node of a GUID unique to
    // the volume, unless a path (end node included) is given.
    explicit FakeVolume(FakeFirmware& fw, std::vector<uint8_t> device_path = {});
    ~FakeVolume();
    FakeVolume(const FakeVolume&) = delete;
    FakeVolume& operator=(const FakeVolume&) = delete;

    void add_file(const std::u16string& name, std::vector<uint8_t> contents);
    // The volume's device path followed by a file-path node holding name.
    std::vector<uint8_t> file_path(const std::u16string& name) const;

    UINTN read_chunk = 0;
    EFI_STATUS open_volume_status = EFI_SUCCESS;
    // GetInfo reports this FileSize for the named file instead of its real size (e.g. to model a
    // file that changed size).
    void report_size(const std::u16string& name, uint64_t size);

    // Names passed to Open, as given, in order.
    const std::vector<std::u16string>& opened() const { return opened_; }
    size_t open_files() const { return files_.size(); }
    EFI_HANDLE handle() const { return handle_; }
    const std::vector<uint8_t>& device_path() const { return device_path_; }
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol() { return &inst_.proto; }

    struct File;  // an open file or the root directory

private:
    struct Instance {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto;
        FakeVolume* self;
    };
    friend struct FileOps;
    File* open_file(const std::u16string& name, bool root);
    static std::u16string key(const std::u16string& name);

    FakeFirmware& fw_;
    Instance inst_{};
    std::vector<uint8_t> device_path_;
    std::map<std::u16string, std::pair<std::u16string, std::vector<uint8_t>>> contents_;  // key -> name, bytes
    std::map<std::u16string, uint64_t> reported_sizes_;
    std::map<File*, std::unique_ptr<File>> files_;
    std::vector<std::u16string> opened_;
    EFI_HANDLE handle_;
    int leak_check_;
};

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL model: texts mapped to device paths. Converting a mapped
// text returns a pool block (tracked; the caller owns it, as with real firmware) holding the
// path; any other text gives NULL. Members count as "DevicePathFromText.<member>" (an injected
// failure makes the call return NULL).
class FakeDevicePathFromText {
public:
    explicit FakeDevicePathFromText(FakeFirmware& fw);
    ~FakeDevicePathFromText();
    FakeDevicePathFromText(const FakeDevicePathFromText&) = delete;
    FakeDevicePathFromText& operator=(const FakeDevicePathFromText&) = delete;

    void map(const std::u16string& text, std::vector<uint8_t> path) { paths_[text] = std::move(path); }
    // Texts asked for, in order.
    const std::vector<std::u16string>& requests() const { return requests_; }
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* protocol() { return &proto_; }

private:
    static EFI_DEVICE_PATH_PROTOCOL* convert(const char* member, const CHAR16* text);
    static FakeDevicePathFromText* instance_;
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL proto_{};
    std::map<std::u16string, std::vector<uint8_t>> paths_;
    std::vector<std::u16string> requests_;
};

}  // namespace fakefw
