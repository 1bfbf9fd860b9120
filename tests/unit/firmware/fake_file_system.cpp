/*
 * Serves files from memory through the UEFI file protocols and turns scripted texts into device
 * paths. OpenVolume or Open creates a File record owned by its volume; each later call casts the
 * protocol pointer back to that record, and Close destroys it. File bytes stay in the volume, so a
 * record holds just a lookup key and a position. Volumes register a leak check with the firmware
 * and remove it when destroyed, so the firmware must outlive them.
 */
#include "firmware/fake_file_system.h"

#include <cstring>

#include "firmware/service.h"

namespace fakefw {

// proto must stay the first member: FileOps::of() casts the protocol pointer straight to File.
// Records live in the volume's files_ map from open_file() until Close.
struct FakeVolume::File {
    EFI_FILE_PROTOCOL proto;
    FakeVolume* volume;
    bool root;
    std::u16string key;
    uint64_t position = 0;
};

struct FileOps {
    static FakeVolume::File* of(EFI_FILE_PROTOCOL* This) { return reinterpret_cast<FakeVolume::File*>(This); }

    static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** out, CHAR16* name, UINT64 mode,
                                  UINT64) {
        FAKEFW_ENTER("File.Open");
        FakeVolume::File* f = of(This);
        if (!out || !name) return EFI_INVALID_PARAMETER;
        std::u16string given(name);
        // Recorded before the mode and existence checks, so opened() also lists names that were
        // refused or not found.
        f->volume->opened_.push_back(given);
        if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
        // The lookup starts at the volume root whichever file This is. A name that is empty or
        // holds only backslashes gives an empty key and opens the root directory.
        std::u16string k = FakeVolume::key(given);
        if (k.empty()) {
            *out = &f->volume->open_file(u"", true)->proto;
            return EFI_SUCCESS;
        }
        if (!f->volume->contents_.count(k)) return EFI_NOT_FOUND;
        *out = &f->volume->open_file(k, false)->proto;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL* This) {
        FAKEFW_ENTER("File.Close");
        FakeVolume::File* f = of(This);
        // Erasing the map entry destroys the File, so neither f nor This may be used afterwards.
        f->volume->files_.erase(f);
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer) {
        FAKEFW_ENTER("File.Read");
        FakeVolume::File* f = of(This);
        if (!size) return EFI_INVALID_PARAMETER;
        if (f->root) return EFI_UNSUPPORTED;  // directory listings have no model
        const std::vector<uint8_t>& bytes = f->volume->contents_.at(f->key).second;
        // SetPosition accepts any value, and add_file() may replace an open file with a shorter
        // one. Past the end this gives 0 bytes left; a plain unsigned subtraction would wrap to a
        // huge count.
        uint64_t left = f->position < bytes.size() ? bytes.size() - f->position : 0;
        UINTN n = std::min<uint64_t>(*size, left);
        // Short reads make callers loop: with read_chunk 4, a 10-byte file read with a 16-byte
        // buffer gives 4, 4, 2 and then 0 bytes.
        if (f->volume->read_chunk) n = std::min(n, f->volume->read_chunk);
        if (n && !buffer) return EFI_INVALID_PARAMETER;
        if (n) std::memcpy(buffer, bytes.data() + f->position, n);
        f->position += n;
        *size = n;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL* This, EFI_GUID* type, UINTN* size, VOID* buffer) {
        FAKEFW_ENTER("File.GetInfo");
        FakeVolume::File* f = of(This);
        if (!type || !size) return EFI_INVALID_PARAMETER;
        if (std::memcmp(type, &EFI_FILE_INFO_ID, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
        std::u16string name;
        uint64_t file_size = 0;
        if (!f->root) {
            const auto& entry = f->volume->contents_.at(f->key);
            name = entry.first;
            size_t slash = name.find_last_of(u'\\');
            if (slash != std::u16string::npos) name = name.substr(slash + 1);
            file_size = entry.second.size();
            // Only the FileSize and PhysicalSize answers change; Read still goes by the real
            // bytes, so the two can disagree on purpose.
            auto r = f->volume->reported_sizes_.find(f->key);
            if (r != f->volume->reported_sizes_.end()) file_size = r->second;
        }
        // The name starts at byte 80 and is stored as UTF-16 with its NUL: "a.bin" needs 80 + 6 *
        // 2 = 92 bytes. The root has an empty name and needs 82.
        UINTN needed = 80 + (name.size() + 1) * 2;
        // Checked before buffer, so a caller can ask for the size with *size 0 and a null buffer.
        if (*size < needed) {
            *size = needed;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (!buffer) return EFI_INVALID_PARAMETER;
        auto* info = static_cast<EFI_FILE_INFO*>(buffer);
        std::memset(buffer, 0, needed);
        info->Size = needed;
        info->FileSize = file_size;
        // Rounds up to a multiple of 512: 512 stays 512, 513 becomes 1024, 0 stays 0.
        info->PhysicalSize = (file_size + 511) & ~uint64_t(511);
        info->Attribute = f->root ? EFI_FILE_DIRECTORY : EFI_FILE_READ_ONLY;
        std::memcpy(reinterpret_cast<uint8_t*>(buffer) + 80, name.c_str(), (name.size() + 1) * 2);
        *size = needed;
        return EFI_SUCCESS;
    }
};

FakeVolume::FakeVolume(FakeFirmware& fw, std::vector<uint8_t> device_path) : fw_(fw) {
    inst_.self = this;
    // Shared by all volumes in the process and raised before each use, so default paths differ
    // even between volumes of separate tests.
    static uint32_t counter = 0;
    if (device_path.empty()) {
        EFI_GUID g = {0x766f6c00u + ++counter, 0x7a69, 0x6d67, {0x8f, 0x1e, 0, 0, 0, 0, 0, 0x01}};
        device_path = device_path::path({device_path::vendor_media(g)});
    }
    device_path_ = device_path;
    inst_.proto.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    inst_.proto.OpenVolume = [](EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** root) -> EFI_STATUS {
        FAKEFW_ENTER("SimpleFileSystem.OpenVolume");
        FakeVolume* self = reinterpret_cast<Instance*>(This)->self;
        if (!root) return EFI_INVALID_PARAMETER;
        if (self->open_volume_status != EFI_SUCCESS) return self->open_volume_status;
        *root = &self->open_file(u"", true)->proto;
        return EFI_SUCCESS;
    };
    handle_ = fw.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &inst_.proto);
    fw.set_device_path(handle_, device_path_);
    // The check captures this and reads files_ and contents_, which is why the destructor has to
    // remove it.
    leak_check_ = fw.add_leak_check([this] {
        std::string out;
        for (const auto& [p, f] : files_)
            out += (f->root ? std::string("root directory") : "file " + to_utf8(contents_.at(f->key).first)) +
                   " left open\n";
        return out;
    });
}

FakeVolume::~FakeVolume() { fw_.remove_leak_check(leak_check_); }

// Makes the lookup key by dropping leading backslashes and lowering A to Z: "\EFI\Initrd.IMG"
// becomes "efi\initrd.img". Inner backslashes and non-ASCII letters stay as they are.
std::u16string FakeVolume::key(const std::u16string& name) {
    size_t i = 0;
    while (i < name.size() && name[i] == u'\\') ++i;
    std::u16string k = name.substr(i);
    for (auto& c : k)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return k;
}

void FakeVolume::add_file(const std::u16string& name, std::vector<uint8_t> bytes) {
    // A name with the same key replaces the earlier file. The name is kept as given because
    // GetInfo reports its last part in that spelling.
    contents_[key(name)] = {name, std::move(bytes)};
}

// Kept apart from the contents, so it may be set before add_file() and survives replacing the
// file.
void FakeVolume::report_size(const std::u16string& name, uint64_t size) { reported_sizes_[key(name)] = size; }

std::vector<uint8_t> FakeVolume::file_path(const std::u16string& name) const {
    // Drops the 4-byte end node so that the file node can follow; device_path_ must therefore
    // finish with one.
    std::vector<uint8_t> out(device_path_.begin(), device_path_.end() - 4);
    auto node = device_path::file_path(name);
    out.insert(out.end(), node.begin(), node.end());
    auto e = device_path::end();
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

FakeVolume::File* FakeVolume::open_file(const std::u16string& k, bool root) {
    auto f = std::make_unique<File>();
    f->volume = this;
    f->root = root;
    f->key = k;
    EFI_FILE_PROTOCOL& p = f->proto;
    p.Revision = EFI_FILE_PROTOCOL_REVISION;
    p.Open = FileOps::open;
    p.Close = FileOps::close;
    p.Delete = [](EFI_FILE_PROTOCOL*) -> EFI_STATUS { FAKEFW_UNSUPPORTED("File.Delete"); };
    p.Read = FileOps::read;
    p.Write = [](EFI_FILE_PROTOCOL*, UINTN*, VOID*) -> EFI_STATUS {
        FAKEFW_ENTER("File.Write");
        return EFI_WRITE_PROTECTED;
    };
    p.GetPosition = [](EFI_FILE_PROTOCOL* This, UINT64* pos) -> EFI_STATUS {
        FAKEFW_ENTER("File.GetPosition");
        if (!pos) return EFI_INVALID_PARAMETER;
        *pos = FileOps::of(This)->position;
        return EFI_SUCCESS;
    };
    p.SetPosition = [](EFI_FILE_PROTOCOL* This, UINT64 pos) -> EFI_STATUS {
        FAKEFW_ENTER("File.SetPosition");
        FileOps::of(This)->position = pos;
        return EFI_SUCCESS;
    };
    p.GetInfo = FileOps::get_info;
    p.SetInfo = [](EFI_FILE_PROTOCOL*, EFI_GUID*, UINTN, VOID*) -> EFI_STATUS {
        FAKEFW_ENTER("File.SetInfo");
        return EFI_WRITE_PROTECTED;
    };
    p.Flush = [](EFI_FILE_PROTOCOL*) -> EFI_STATUS {
        FAKEFW_ENTER("File.Flush");
        return EFI_SUCCESS;
    };
    // Taken before the move, which leaves f empty; the same address is the map key that Close
    // erases by.
    File* raw = f.get();
    files_[raw] = std::move(f);
    return raw;
}

FakeDevicePathFromText* FakeDevicePathFromText::instance_ = nullptr;

FakeDevicePathFromText::FakeDevicePathFromText(FakeFirmware& fw) {
    // The members take no This: the model is found through the last instance made.
    instance_ = this;
    proto_.ConvertTextToDeviceNode = [](const CHAR16* text) {
        return convert("DevicePathFromText.ConvertTextToDeviceNode", text);
    };
    proto_.ConvertTextToDevicePath = [](const CHAR16* text) {
        return convert("DevicePathFromText.ConvertTextToDevicePath", text);
    };
    fw.install(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL::guid, &proto_);
}

FakeDevicePathFromText::~FakeDevicePathFromText() {
    // Destroying an older instance must not disconnect a newer one that has taken over.
    if (instance_ == this) instance_ = nullptr;
}

// Shared body of both conversions. A null return covers an injected failure, a null text, no live
// instance, an unmapped text and a failed allocation.
EFI_DEVICE_PATH_PROTOCOL* FakeDevicePathFromText::convert(const char* member, const CHAR16* text) {
    EFI_STATUS injected;
    if (fw().enter(member, &injected)) return nullptr;
    if (!text || !instance_) return nullptr;
    std::u16string t(text);
    // Noted before the lookup, so requests() also shows texts that have no mapping.
    instance_->requests_.push_back(t);
    auto it = instance_->paths_.find(t);
    if (it == instance_->paths_.end()) return nullptr;
    void* block = nullptr;
    // Each conversion fills a fresh block, so the caller can free or change its result without
    // touching the stored path.
    if (fw().allocate_pool(EfiBootServicesData, it->second.size(), &block) != EFI_SUCCESS) return nullptr;
    std::memcpy(block, it->second.data(), it->second.size());
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(block);
}

}  // namespace fakefw
