// The chain loader: a UEFI application that starts the boot image the way a boot loader does,
// with LoadImage and StartImage, and with load options of its own choosing, byte for byte. It
// reads, from the volume it was itself loaded from:
//   \boot.efi           the image to start (loaded through its device path, so the image's
//                       DeviceHandle is this volume)
//   \chain\options.bin  the exact bytes to hand over as LoadOptions (absent: no options)
//   \chain\seed.bin     a seed to leave behind as an earlier boot stage's random-seed table
//   \chain\seed.var     bytes to store in the volatile "RandomSeed" variable
// and prints "CHAIN status=0x..." with what StartImage returned, or "CHAIN error=..." naming the
// step that failed, before returning to the firmware.
#include <stddef.h>
#include <stdint.h>

#include "zimg/efi.h"
#include "zimg/protocols/device_path.h"
#include "zimg/protocols/simple_file_system.h"

extern "C" EFI_STATUS chain_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st);

namespace {

constexpr size_t max_text = 96;

void print(EFI_SYSTEM_TABLE* st, const char* text) {
    CHAR16 buf[max_text + 1];
    size_t n = 0;
    for (; *text != '\0'; ++text) {
        if (*text == '\n') {
            if (n + 2 > max_text) {
                buf[n] = 0;
                st->ConOut->OutputString(st->ConOut, buf);
                n = 0;
            }
            buf[n++] = u'\r';
        }
        buf[n++] = static_cast<CHAR16>(*text);
        if (n + 2 > max_text) {
            buf[n] = 0;
            st->ConOut->OutputString(st->ConOut, buf);
            n = 0;
        }
    }
    buf[n] = 0;
    st->ConOut->OutputString(st->ConOut, buf);
}

void print_line_hex(EFI_SYSTEM_TABLE* st, const char* key, uint64_t v) {
    char buf[64];
    size_t n = 0;
    for (const char* p = "CHAIN "; *p; ++p) buf[n++] = *p;
    for (; *key; ++key) buf[n++] = *key;
    buf[n++] = '=';
    buf[n++] = '0';
    buf[n++] = 'x';
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) buf[n++] = "0123456789abcdef"[(v >> shift) & 0xF];
    buf[n++] = '\n';
    buf[n] = '\0';
    print(st, buf);
}

// The step that failed and its status; returns the status for the caller to pass on.
EFI_STATUS fail(EFI_SYSTEM_TABLE* st, const char* step, EFI_STATUS status) {
    print(st, "CHAIN error=");
    print(st, step);
    print(st, "\n");
    print_line_hex(st, "error.status", status);
    return status;
}

// Reads a whole file into pool memory; *data is NULL when the file does not exist.
EFI_STATUS read_file(EFI_SYSTEM_TABLE* st, EFI_FILE_PROTOCOL* root, const CHAR16* name, void** data,
                     UINTN* size) {
    *data = nullptr;
    *size = 0;
    EFI_FILE_PROTOCOL* file = nullptr;
    EFI_STATUS status = root->Open(root, &file, const_cast<CHAR16*>(name), EFI_FILE_MODE_READ, 0);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    alignas(8) uint8_t info_buf[sizeof(EFI_FILE_INFO) + 512];
    UINTN info_size = sizeof(info_buf);
    EFI_GUID info_id = EFI_FILE_INFO_ID;
    status = file->GetInfo(file, &info_id, &info_size, info_buf);
    if (EFI_ERROR(status)) {
        file->Close(file);
        return status;
    }
    UINTN want = reinterpret_cast<EFI_FILE_INFO*>(info_buf)->FileSize;
    status = st->BootServices->AllocatePool(EfiLoaderData, want + 1, data);
    if (EFI_ERROR(status)) {
        file->Close(file);
        return status;
    }
    UINTN got = 0;
    while (got < want) {
        UINTN n = want - got;
        status = file->Read(file, &n, static_cast<uint8_t*>(*data) + got);
        if (EFI_ERROR(status) || n == 0) break;
        got += n;
    }
    file->Close(file);
    if (EFI_ERROR(status) || got != want) {
        st->BootServices->FreePool(*data);
        *data = nullptr;
        return EFI_ERROR(status) ? status : EFI_LOAD_ERROR;
    }
    *size = want;
    return EFI_SUCCESS;
}

constexpr EFI_GUID random_seed_table_guid = {0x1CE1E5BC, 0x7CEB, 0x42F2, {0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B}};

// The random-seed table an earlier boot stage leaves: u32 seed size, then the seed, in memory
// that outlives boot services.
EFI_STATUS install_seed_table(EFI_SYSTEM_TABLE* st, const void* seed, UINTN size) {
    void* table = nullptr;
    EFI_STATUS status = st->BootServices->AllocatePool(EfiACPIReclaimMemory, 4 + size, &table);
    if (EFI_ERROR(status)) return status;
    auto* p = static_cast<uint8_t*>(table);
    const auto n = static_cast<uint32_t>(size);
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 24);
    for (UINTN i = 0; i < size; ++i) p[4 + i] = static_cast<const uint8_t*>(seed)[i];
    status = st->BootServices->InstallConfigurationTable(&random_seed_table_guid, table);
    if (EFI_ERROR(status)) st->BootServices->FreePool(table);
    return status;
}

uint16_t node_length(const EFI_DEVICE_PATH_PROTOCOL* n) {
    return static_cast<uint16_t>(n->Length[0] | (n->Length[1] << 8));
}

// The volume's device path followed by a file-path node for `file` and the end node.
EFI_STATUS file_device_path(EFI_SYSTEM_TABLE* st, EFI_DEVICE_PATH_PROTOCOL* volume, const CHAR16* file,
                            EFI_DEVICE_PATH_PROTOCOL** out) {
    size_t head = 0;
    for (auto* n = volume; n->Type != END_DEVICE_PATH_TYPE;) {
        uint16_t len = node_length(n);
        if (len < 4) return EFI_INVALID_PARAMETER;
        head += len;
        n = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(n) + len);
    }
    size_t units = 0;
    while (file[units] != 0) ++units;
    const size_t node = 4 + 2 * (units + 1);
    void* mem = nullptr;
    EFI_STATUS status = st->BootServices->AllocatePool(EfiLoaderData, head + node + 4, &mem);
    if (EFI_ERROR(status)) return status;
    auto* p = static_cast<uint8_t*>(mem);
    const auto* src = reinterpret_cast<const uint8_t*>(volume);
    for (size_t i = 0; i < head; ++i) p[i] = src[i];
    p += head;
    p[0] = MEDIA_DEVICE_PATH;
    p[1] = MEDIA_FILEPATH_DP;
    p[2] = static_cast<uint8_t>(node & 0xFF);
    p[3] = static_cast<uint8_t>(node >> 8);
    for (size_t i = 0; i <= units; ++i) {
        p[4 + 2 * i] = static_cast<uint8_t>(file[i] & 0xFF);
        p[5 + 2 * i] = static_cast<uint8_t>(file[i] >> 8);
    }
    p += node;
    p[0] = END_DEVICE_PATH_TYPE;
    p[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    p[2] = 4;
    p[3] = 0;
    *out = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(mem);
    return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS chain_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
    EFI_BOOT_SERVICES* bs = st->BootServices;
    print(st, "CHAIN start\n");
    EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
    EFI_STATUS status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL::guid, reinterpret_cast<void**>(&self));
    if (EFI_ERROR(status)) return fail(st, "loaded-image", status);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
    status = bs->HandleProtocol(self->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, reinterpret_cast<void**>(&fs));
    if (EFI_ERROR(status)) return fail(st, "file-system", status);
    EFI_DEVICE_PATH_PROTOCOL* volume = nullptr;
    status = bs->HandleProtocol(self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void**>(&volume));
    if (EFI_ERROR(status)) return fail(st, "device-path", status);
    EFI_FILE_PROTOCOL* root = nullptr;
    status = fs->OpenVolume(fs, &root);
    if (EFI_ERROR(status)) return fail(st, "open-volume", status);

    void* seed = nullptr;
    UINTN seed_size = 0;
    status = read_file(st, root, u"\\chain\\seed.bin", &seed, &seed_size);
    if (EFI_ERROR(status)) return fail(st, "seed", status);
    if (seed != nullptr) {
        status = install_seed_table(st, seed, seed_size);
        bs->FreePool(seed);
        if (EFI_ERROR(status)) return fail(st, "seed-table", status);
        print_line_hex(st, "seed.size", seed_size);
    }
    status = read_file(st, root, u"\\chain\\seed.var", &seed, &seed_size);
    if (EFI_ERROR(status)) return fail(st, "seed-variable", status);
    if (seed != nullptr) {
        status = st->RuntimeServices->SetVariable(u"RandomSeed", &random_seed_table_guid,
                                                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                                  seed_size, seed);
        bs->FreePool(seed);
        if (EFI_ERROR(status)) return fail(st, "set-variable", status);
        print_line_hex(st, "variable.size", seed_size);
    }

    void* options = nullptr;
    UINTN options_size = 0;
    status = read_file(st, root, u"\\chain\\options.bin", &options, &options_size);
    root->Close(root);
    if (EFI_ERROR(status)) return fail(st, "options", status);

    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    status = file_device_path(st, volume, u"\\boot.efi", &path);
    if (EFI_ERROR(status)) return fail(st, "image-path", status);
    EFI_HANDLE child = nullptr;
    status = bs->LoadImage(0, image, path, nullptr, 0, &child);
    bs->FreePool(path);
    if (EFI_ERROR(status)) return fail(st, "load-image", status);

    EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
    status = bs->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL::guid, reinterpret_cast<void**>(&loaded));
    if (EFI_ERROR(status)) return fail(st, "child-loaded-image", status);
    loaded->LoadOptions = options;
    loaded->LoadOptionsSize = static_cast<UINT32>(options_size);
    print_line_hex(st, "options.size", options_size);

    UINTN exit_data_size = 0;
    CHAR16* exit_data = nullptr;
    status = bs->StartImage(child, &exit_data_size, &exit_data);
    print_line_hex(st, "status", status);
    if (options != nullptr) bs->FreePool(options);
    return EFI_SUCCESS;
}
