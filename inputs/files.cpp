// Files named in the load options: every occurrence of a prefix in the raw UTF-16 load options
// names a file, found on a volume given by a text device path or else on the stub's own volume;
// all of them are read back to back into one page buffer that grows as files are added.
#include "inputs/files.h"

#include "console/console.h"
#include "core/entry.h"
#include "core/memory.h"
#include "core/memory_map.h"
#include "core/services.h"
#include "lib/byte_order.h"
#include "lib/strings.h"
#include "zimg/protocols/simple_file_system.h"

namespace zimg {

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* cached_device_path_from_text;

void adjust_load_options(CHAR16** text, uint32_t* size) {
    (void)text;
    (void)size;
}

namespace {

// Room for one EFI_FILE_INFO: 80 bytes of fixed fields and a 256-unit name. Until the file is
// opened the name area holds the name to open; GetInfo then writes over the whole record.
struct file_information_buffer {
    uint64_t size;
    uint64_t file_size;
    uint8_t other_fixed_fields[64];
    CHAR16 file_name[256];
};
static_assert(sizeof(file_information_buffer) == 592);
static_assert(offsetof(file_information_buffer, file_size) == offsetof(EFI_FILE_INFO, FileSize));
static_assert(offsetof(file_information_buffer, file_name) == offsetof(EFI_FILE_INFO, FileName));

constexpr uint32_t name_area_units = 256;
// A name keeps one unit of the area for its NUL.
constexpr uint32_t longest_name_units = name_area_units - 1;

// Where the search stands in the load options: the next unit and how many remain after it.
struct option_cursor {
    const CHAR16* text;
    uint32_t remaining;
};

// The page buffer that collects the files, and the size it was allocated for.
struct file_buffer {
    uint64_t address;
    uint64_t allocated_size;
    uint64_t total;
};

struct address_limits {
    uint64_t soft;
    uint64_t hard;
};

// Moves the cursor behind the first occurrence of the prefix that has at least one unit of
// text after it; false when there is none.
bool find_prefix(option_cursor& cursor, const CHAR16* prefix, int prefix_size) {
    const int32_t prefix_units = prefix_size / 2;
    const int32_t remaining = static_cast<int32_t>(cursor.remaining);
    // A negative size names no prefix at all; it would otherwise become a huge comparison.
    if (prefix_size < 0 || prefix_units >= remaining) return false;
    for (int32_t i = 0; i + prefix_units < remaining; ++i) {
        if (memcmp(cursor.text + i, prefix, static_cast<uint64_t>(prefix_size)) == 0) {
            const uint32_t passed = static_cast<uint32_t>(i + prefix_units);
            cursor.text += passed;
            cursor.remaining -= passed;
            return true;
        }
    }
    return false;
}

// Copies the name at the cursor into name (at most 255 units and a NUL), after any leading
// backslashes and slashes. A NUL, line feed or space ends the name and is consumed with it; a
// name cut at 255 units leaves the next unit for the next search.
void take_file_name(option_cursor& cursor, CHAR16* name) {
    while (cursor.remaining > 0 && (*cursor.text == u'\\' || *cursor.text == u'/')) {
        ++cursor.text;
        --cursor.remaining;
    }
    uint32_t length = 0;
    while (cursor.remaining > 0 && length < longest_name_units) {
        const CHAR16 unit = *cursor.text;
        ++cursor.text;
        --cursor.remaining;
        if (unit == u'\0' || unit == u'\n' || unit == u' ') break;
        name[length++] = unit;
    }
    name[length] = u'\0';
}

// The file system on a handle. An answer without an interface is a handle without one, as
// HandleProtocol reports it: EFI_UNSUPPORTED.
EFI_STATUS find_file_system(EFI_HANDLE handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL** file_system) {
    *file_system = nullptr;
    const EFI_STATUS status = handle_protocol(handle, file_system);
    return status == EFI_SUCCESS && *file_system == nullptr ? EFI_UNSUPPORTED : status;
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system, EFI_FILE_PROTOCOL** root) {
    EFI_STATUS status = file_system->OpenVolume(file_system, root);
    if (status != EFI_SUCCESS) (void)print_log_message(LOG_ERR "ERROR: Failed to open volume\n");
    return status;
}

enum class located_volume { opened, use_own_volume, failed };

// Replaces the name by the path of a file-path node. The node is byte-packed and need not be
// aligned; its path ends at its first NUL or at the node's end. A path that does not fit the
// name area is refused rather than cut, so that a shorter name never opens another file.
bool take_node_path(const EFI_DEVICE_PATH_PROTOCOL* node, CHAR16* name) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(node);
    const uint32_t length = read_little_endian_u16(node->Length);
    const uint32_t units = length > sizeof(EFI_DEVICE_PATH_PROTOCOL) ? (length - 4) / 2 : 0;
    uint32_t count = 0;
    for (; count < units; ++count) {
        const CHAR16 value = read_little_endian_u16(bytes + 4 + 2 * count);
        if (value == u'\0') break;
        if (count == longest_name_units) return false;
        name[count] = value;
    }
    name[count] = u'\0';
    return true;
}

// Steps 2 to 7 of the volume choice: the volume that a text device path names. The converted
// path is firmware pool that nothing reads once its file-path node has been copied.
located_volume open_volume_of_text_path(CHAR16* name, EFI_FILE_PROTOCOL** root, EFI_STATUS* failure) {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    EFI_DEVICE_PATH_PROTOCOL* converted = cached_device_path_from_text->ConvertTextToDevicePath(name);
    if (converted == nullptr) return located_volume::use_own_volume;

    EFI_DEVICE_PATH_PROTOCOL* path = converted;
    EFI_HANDLE handle = nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system = nullptr;
    if (boot->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::guid, &path, &handle) != EFI_SUCCESS ||
        find_file_system(handle, &file_system) != EFI_SUCCESS) {
        (void)boot->FreePool(converted);
        return located_volume::use_own_volume;
    }

    if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_FILEPATH_DP) {
        (void)print_log_message(LOG_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", path->Type,
                                path->SubType);
        (void)boot->FreePool(converted);
        *failure = EFI_LOAD_ERROR;
        return located_volume::failed;
    }
    const bool fits = take_node_path(path, name);
    (void)boot->FreePool(converted);
    if (!fits) {
        (void)print_log_message(LOG_ERR "ERROR: File path too long\n");
        *failure = EFI_LOAD_ERROR;
        return located_volume::failed;
    }

    EFI_STATUS status = open_volume(file_system, root);
    if (status == EFI_SUCCESS) return located_volume::opened;
    if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED) return located_volume::use_own_volume;
    *failure = status;
    return located_volume::failed;
}

// Opens the root directory of the volume that holds the named file: the one a text device path
// names, or else the volume the stub was loaded from.
EFI_STATUS open_root_for_name(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, CHAR16* name, EFI_FILE_PROTOCOL** root) {
    if (cached_device_path_from_text == nullptr && locate_protocol(&cached_device_path_from_text) != EFI_SUCCESS) {
        // A failed lookup is tried again for the next name.
        cached_device_path_from_text = nullptr;
    }
    if (cached_device_path_from_text != nullptr) {
        EFI_STATUS failure = EFI_SUCCESS;
        switch (open_volume_of_text_path(name, root, &failure)) {
        case located_volume::opened: return EFI_SUCCESS;
        case located_volume::failed: return failure;
        case located_volume::use_own_volume: break;
        }
    }

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system = nullptr;
    EFI_STATUS status = find_file_system(loaded_image->DeviceHandle, &file_system);
    if (status != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    return open_volume(file_system, root);
}

// Makes the buffer hold new_total bytes, keeping the bytes loaded so far. The soft limit is
// tried first when it lies below the hard limit, and only a lack of room there moves on.
EFI_STATUS grow_file_buffer(file_buffer& buffer, uint64_t new_total, const address_limits& limits) {
    if (align_up(new_total, PAGE_ALLOCATION_GRANULE) <= align_up(buffer.total, PAGE_ALLOCATION_GRANULE))
        return EFI_SUCCESS;

    uint64_t address = 0;
    EFI_STATUS status;
    if (limits.soft < limits.hard) {
        status = allocate_pages_below(new_total, &address, limits.soft);
        if (status == EFI_OUT_OF_RESOURCES) status = allocate_pages_below(new_total, &address, limits.hard);
    } else {
        status = allocate_pages_below(new_total, &address, limits.hard);
    }
    if (status != EFI_SUCCESS) return status;

    if (buffer.address != 0) {
        (void)memmove(reinterpret_cast<void*>(address), reinterpret_cast<const void*>(buffer.address), buffer.total);
        free_pages_rounded(buffer.allocated_size, buffer.address);
    }
    buffer.address = address;
    buffer.allocated_size = new_total;
    return EFI_SUCCESS;
}

// Reads file_size bytes of the file to the end of the buffer. Read may deliver a file in
// pieces; a piece of 0 bytes (or of more than was asked for) while bytes are still due would
// never finish the file, so it counts as a failing Read.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL* file, uint8_t* destination, uint64_t file_size) {
    uint64_t due = file_size;
    while (due > 0) {
        UINTN count = due;
        EFI_STATUS status = file->Read(file, &count, destination);
        if (status == EFI_SUCCESS && (count == 0 || count > due)) status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            (void)print_log_message(LOG_ERR "ERROR: Failed to read file\n");
            return status;
        }
        destination += count;
        due -= count;
    }
    return EFI_SUCCESS;
}

// Opens the named file on root, grows the buffer for it and appends its bytes. Closes the file
// and root in every case.
EFI_STATUS append_file(EFI_FILE_PROTOCOL* root, file_information_buffer& information, file_buffer& buffer,
                       const address_limits& limits) {
    CHAR16* name = information.file_name;
    for (uint32_t i = 0; i < name_area_units && name[i] != u'\0'; ++i)
        if (name[i] == u'/') name[i] = u'\\';

    EFI_FILE_PROTOCOL* file = nullptr;
    EFI_STATUS status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        // The formatter reads %ls as UTF-16 units, whatever the host's wchar_t.
        (void)print_log_message(LOG_ERR "ERROR: Failed to open file: %ls\n", reinterpret_cast<const wchar_t*>(name));
        (void)root->Close(root);
        return status;
    }

    EFI_GUID information_type = EFI_FILE_INFO_ID;
    UINTN information_size = sizeof(information);
    status = file->GetInfo(file, &information_type, &information_size, &information);
    if (status != EFI_SUCCESS) {
        (void)print_log_message(LOG_ERR "ERROR: Failed to get file info\n");
    } else {
        const uint64_t file_size = information.file_size;
        const uint64_t new_total = buffer.total + file_size;
        // A total past 2^64 - 1, or one that cannot be rounded up to whole 64 KiB steps, has no
        // buffer; it would otherwise wrap to a small size and the file be read past its end.
        if (new_total < buffer.total || align_up(new_total, PAGE_ALLOCATION_GRANULE) < new_total)
            status = EFI_OUT_OF_RESOURCES;
        else
            status = grow_file_buffer(buffer, new_total, limits);
        if (status != EFI_SUCCESS) {
            (void)print_log_message(LOG_ERR "ERROR: Failed to allocate memory for files\n");
        } else {
            status = read_whole_file(file, reinterpret_cast<uint8_t*>(buffer.address) + buffer.total, file_size);
            if (status == EFI_SUCCESS) buffer.total = new_total;
        }
    }
    (void)file->Close(file);
    (void)root->Close(root);
    return status;
}

}  // namespace

EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const CHAR16* prefix,
                                      int prefix_size, uint64_t soft_limit, uint64_t hard_limit, uint64_t* address,
                                      uint64_t* size) {
    if (address == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;

    CHAR16* text = static_cast<CHAR16*>(loaded_image->LoadOptions);
    uint32_t text_size = loaded_image->LoadOptionsSize;
    adjust_load_options(&text, &text_size);
    option_cursor cursor = {text, text_size >> 1};

    const address_limits limits = {soft_limit, hard_limit};
    file_buffer buffer = {0, 0, 0};
    file_information_buffer information;
    for (;;) {
        (void)memset(&information, 0, sizeof(information));
        if (!find_prefix(cursor, prefix, prefix_size)) break;
        take_file_name(cursor, information.file_name);

        EFI_FILE_PROTOCOL* root = nullptr;
        EFI_STATUS status = open_root_for_name(loaded_image, information.file_name, &root);
        if (status == EFI_SUCCESS) status = append_file(root, information, buffer, limits);
        if (status != EFI_SUCCESS) {
            // All named files or none: what was read before the failure goes with it.
            if (buffer.address != 0) free_pages_rounded(buffer.allocated_size, buffer.address);
            return status;
        }
    }

    *address = buffer.address;
    *size = buffer.total;
    return buffer.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

}  // namespace zimg
