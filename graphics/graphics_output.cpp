// Graphics output and mode choice: which GOP, which mode, the mode list and its key wait, and
// the display record and EDID of the mode in force.
#include "graphics/graphics_output.h"

#include "cmdline/video_request.h"
#include "console/console.h"
#include "core/entry.h"
#include "core/memory.h"
#include "core/services.h"
#include "zimg/protocols/edid.h"

namespace zimg {

namespace {

// PixelFormat is compared signed: the three formats with a linear frame buffer are usable,
// PixelBltOnly and everything above it are not.
constexpr int32_t LAST_USABLE_PIXEL_FORMAT = static_cast<int32_t>(PixelBitMask);

int32_t pixel_format_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
    return static_cast<int32_t>(info->PixelFormat);
}

bool mode_is_usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
    return pixel_format_of(info) <= LAST_USABLE_PIXEL_FORMAT;
}

// The name and depth argument of a list line; a depth of 0 prints nothing.
struct mode_line_format {
    const char* name;
    uint8_t depth;
};

mode_line_format list_format_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
    switch (pixel_format_of(info)) {
        case static_cast<int32_t>(PixelRedGreenBlueReserved8BitPerColor): return {"rgb", 0};
        case static_cast<int32_t>(PixelBlueGreenRedReserved8BitPerColor): return {"bgr", 0};
        case static_cast<int32_t>(PixelBitMask): return {"", graphics_mode_depth(info)};
        case static_cast<int32_t>(PixelBltOnly): return {"blt", 0};
        default: return {"xxx", 0};
    }
}

// The GOP the request is carried out on: the console's output device when one is usable, else
// the first usable one.
struct chosen_output {
    EFI_HANDLE handle;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop;
};

chosen_output choose_graphics_output(const EFI_HANDLE* handles, UINTN count) {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    chosen_output first_usable = {nullptr, nullptr};
    for (UINTN i = 0; i < count; ++i) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
        if (handle_protocol(handles[i], &gop) != EFI_SUCCESS) continue;
        // Only the current mode counts: a GOP whose current mode has no frame buffer is passed
        // over even when it offers other modes. One without mode information cannot be used.
        if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr) continue;
        if (!mode_is_usable(gop->Mode->Info)) continue;
        void* marker = nullptr;
        if (boot->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &marker) == EFI_SUCCESS)
            return {handles[i], gop};
        if (first_usable.gop == nullptr) first_usable = {handles[i], gop};
    }
    return first_usable;
}

uint32_t choose_mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
    const uint32_t requested = video_request.mode_or_width;
    if (requested == current) return current;
    if (requested >= gop->Mode->MaxMode) {
        (void)print_log_message(LOG_ERR "ERROR: Requested mode is invalid\n");
        return current;
    }
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    uint32_t choice = current;
    if (gop->QueryMode(gop, requested, &size, &info) != EFI_SUCCESS)
        (void)print_log_message(LOG_ERR "ERROR: Couldn't get mode information\n");
    else if (!mode_is_usable(info))
        (void)print_log_message(LOG_ERR "ERROR: Invalid PixelFormat\n");
    else
        choice = requested;
    if (info != nullptr) (void)system_table->BootServices->FreePool(info);
    return choice;
}

uint32_t choose_mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
    // The current mode wins when it fits, even over a lower-numbered mode that fits as well.
    if (mode_matches_requested_resolution(gop->Mode->Info, current, current)) return current;
    return scan_graphics_modes(gop, mode_matches_requested_resolution, current);
}

uint32_t choose_largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    auto_mode_choice best = {0, 0, 0};
    (void)scan_graphics_modes(gop, pick_largest_mode, reinterpret_cast<uintptr_t>(&best));
    return best.mode;
}

void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t current) {
    (void)print_log_message("Available graphics modes are 0-%u\n", gop->Mode->MaxMode - 1);
    write_console_utf8("  * = current mode\n  - = unusable mode\n");
    (void)scan_graphics_modes(gop, print_mode_line, current);
    write_console_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    // The key itself does not matter, only that one came.
    EFI_INPUT_KEY key = {0, 0};
    const EFI_STATUS status = await_key_or_timeout(MODE_LIST_WAIT_US, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        (void)print_log_message(LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        (void)system_table->BootServices->Stall(MODE_LIST_WAIT_US);
    }
}

// Both EDID protocols have the same shape; only the first 128 bytes are handed on.
void copy_edid(EFI_HANDLE handle, uint8_t* edid) {
    UINT32 size = 0;
    const UINT8* bytes = nullptr;
    EFI_EDID_ACTIVE_PROTOCOL* active = nullptr;
    EFI_EDID_DISCOVERED_PROTOCOL* discovered = nullptr;
    if (handle_protocol(handle, &active) == EFI_SUCCESS) {
        if (active != nullptr) {
            size = active->SizeOfEdid;
            bytes = active->Edid;
        }
    } else if (handle_protocol(handle, &discovered) == EFI_SUCCESS && discovered != nullptr) {
        size = discovered->SizeOfEdid;
        bytes = discovered->Edid;
    }
    if (bytes != nullptr && size >= EDID_BLOCK_SIZE)
        (void)memmove(edid, bytes, EDID_BLOCK_SIZE);
    else
        (void)memset(edid, 0, EDID_BLOCK_SIZE);
}

}  // namespace

uint8_t graphics_mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
    if (pixel_format_of(info) != static_cast<int32_t>(PixelBitMask)) return 32;
    const EFI_PIXEL_BITMASK& mask = info->PixelInformation;
    // The whole span of the ORed masks, read as one channel.
    return channel_from_mask(mask.RedMask | mask.GreenMask | mask.BlueMask | mask.ReservedMask).bits;
}

uint32_t scan_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, mode_scan_callback callback, uint64_t context) {
    const uint32_t count = gop->Mode->MaxMode;
    for (uint32_t number = 0; number < count; ++number) {
        UINTN size = 0;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
        const bool queried = gop->QueryMode(gop, number, &size, &info) == EFI_SUCCESS;
        const bool stop = queried && callback(info, number, context);
        // Also after a failing QueryMode that left a block behind.
        if (info != nullptr) (void)system_table->BootServices->FreePool(info);
        if (stop) return number;
    }
    return static_cast<uint32_t>(context);
}

bool mode_matches_requested_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t, uint64_t) {
    if (!mode_is_usable(info)) return false;
    if (info->HorizontalResolution != video_request.mode_or_width) return false;
    if (info->VerticalResolution != video_request.height) return false;
    if (video_request.pixel_format >= 0 && pixel_format_of(info) != video_request.pixel_format) return false;
    if (video_request.bits_per_pixel != 0 && video_request.bits_per_pixel != graphics_mode_depth(info)) return false;
    return true;
}

bool pick_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode_number, uint64_t context) {
    if (!mode_is_usable(info)) return false;
    auto* best = reinterpret_cast<auto_mode_choice*>(static_cast<uintptr_t>(context));
    const uint32_t area = info->HorizontalResolution * info->VerticalResolution;
    const uint8_t depth = graphics_mode_depth(info);
    if (area > best->area || (area == best->area && depth > best->depth)) *best = {mode_number, area, depth};
    return false;
}

bool print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode_number, uint64_t context) {
    const mode_line_format format = list_format_of(info);
    (void)print_log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode_number,
                            mode_number == static_cast<uint32_t>(context) ? '*' : ' ',
                            mode_is_usable(info) ? ' ' : '-', info->HorizontalResolution, info->VerticalResolution,
                            format.name, format.depth);
    return false;
}

EFI_STATUS await_key_or_timeout(uint64_t timeout_us, EFI_INPUT_KEY* key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = system_table->ConIn;
    if (con_in == nullptr) return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES* boot = system_table->BootServices;

    EFI_EVENT timer = nullptr;
    EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS) return status;
    // The timer counts in 100 ns units.
    status = boot->SetTimer(timer, TimerRelative, timeout_us * 10);
    if (status == EFI_SUCCESS) {
        EFI_EVENT events[2] = {con_in->WaitForKey, timer};
        UINTN index = 0;
        status = boot->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS) status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
    }
    (void)boot->CloseEvent(timer);
    return status;
}

EFI_STATUS configure_graphics_output(display_record* record, uint8_t* edid) {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    const EFI_STATUS located =
        boot->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL::guid, nullptr, &count, &handles);
    if (located != EFI_SUCCESS || count == 0) {
        if (handles != nullptr) (void)boot->FreePool(handles);
        return located != EFI_SUCCESS ? located : EFI_NOT_FOUND;
    }

    const chosen_output output = choose_graphics_output(handles, count);
    if (output.gop == nullptr) {
        (void)boot->FreePool(handles);
        return EFI_NOT_FOUND;
    }
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = output.gop;

    const uint32_t current = gop->Mode->Mode;
    bool change_mode = true;
    uint32_t choice = current;
    switch (static_cast<int32_t>(video_request.kind)) {
        case VIDEO_REQUEST_MODE: choice = choose_mode_by_number(gop, current); break;
        case VIDEO_REQUEST_RESOLUTION: choice = choose_mode_by_resolution(gop, current); break;
        case VIDEO_REQUEST_AUTO: choice = choose_largest_mode(gop); break;
        case VIDEO_REQUEST_LIST: list_graphics_modes(gop, current); break;
        default: change_mode = false; break;
    }

    // A failed SetMode leaves whatever mode the firmware has in force; the record describes that.
    if (change_mode && choice != gop->Mode->Mode && gop->SetMode(gop, choice) != EFI_SUCCESS)
        (void)print_log_message(LOG_ERR "ERROR: Failed to set requested mode\n");

    // Mode->Info is read anew: firmware may replace it when the mode changes.
    if (record != nullptr) fill_display_record(record, gop->Mode->Info, gop->Mode->FrameBufferBase);
    if (edid != nullptr) copy_edid(output.handle, edid);

    (void)boot->FreePool(handles);
    return EFI_SUCCESS;
}

}  // namespace zimg
