// Creation, withdrawal and filling of the display record.
#include "graphics/display_record.h"

#include "core/entry.h"
#include "core/memory.h"

namespace zimg {

EFI_GUID DISPLAY_RECORD_TABLE_GUID = {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

// The table entry holds the pointer, not a copy, so a caller can install the record while it is
// still all zero and have fill_display_record write its contents later through the returned
// pointer.
display_record* publish_display_record() {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    void* block = nullptr;
    // ACPI reclaim memory stays allocated past ExitBootServices, for the kernel to read.
    if (boot->AllocatePool(EfiACPIReclaimMemory, sizeof(display_record), &block) != EFI_SUCCESS) return nullptr;
    // Pool is not cleared, and every reserved byte must read as 0.
    (void)memset(block, 0, sizeof(display_record));
    // Until this call succeeds the block is known only here, so the failure path has to free it.
    if (boot->InstallConfigurationTable(&DISPLAY_RECORD_TABLE_GUID, block) != EFI_SUCCESS) {
        (void)boot->FreePool(block);
        return nullptr;
    }
    return static_cast<display_record*>(block);
}

display_record* create_display_record() { return publish_display_record(); }

void withdraw_display_record(display_record* record) {
    // run_common_boot_path passes NULL here when creation failed or the record was already
    // withdrawn.
    if (record == nullptr) return;
    // Installing a NULL table removes the entry for that GUID. It goes before the free, so that
    // the configuration table never points at released pool.
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    (void)boot->InstallConfigurationTable(&DISPLAY_RECORD_TABLE_GUID, nullptr);
    (void)boot->FreePool(record);
}

namespace {

void set_channels(display_record* record, pixel_channel red, pixel_channel green, pixel_channel blue,
                  pixel_channel pad) {
    record->red_bits = red.bits;
    record->red_shift = red.shift;
    record->green_bits = green.bits;
    record->green_shift = green.shift;
    record->blue_bits = blue.bits;
    record->blue_shift = blue.shift;
    record->pad_bits = pad.bits;
    record->pad_shift = pad.shift;
}

}  // namespace

void fill_display_record(display_record* record, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info,
                         EFI_PHYSICAL_ADDRESS frame_buffer_base) {
    record->display_kind = DISPLAY_KIND_EFI_FRAMEBUFFER;
    record->width = static_cast<uint16_t>(info->HorizontalResolution);
    record->height = static_cast<uint16_t>(info->VerticalResolution);
    // The base is split over two separate fields: 0x4080000000 is stored as low 0x80000000 and
    // high 0x40, which also sets DISPLAY_FEATURE_BASE_HIGH. A base of 0x80000000 has high 0 and
    // leaves the flag alone.
    record->framebuffer_base_low = static_cast<uint32_t>(frame_buffer_base);
    record->framebuffer_base_high = static_cast<uint32_t>(frame_buffer_base >> 32);
    if (record->framebuffer_base_high != 0) record->feature_flags |= DISPLAY_FEATURE_BASE_HIGH;
    record->always_one = 1;

    const int32_t format = static_cast<int32_t>(info->PixelFormat);
    if (format == static_cast<int32_t>(PixelBitMask)) {
        const EFI_PIXEL_BITMASK& mask = info->PixelInformation;
        // With masks 0xF800, 0x07E0, 0x001F and 0, the channels come out as 5 bits at 11, 6 at 5,
        // 5 at 0, and 0/0 for the padding, giving a depth of 16.
        const pixel_channel red = channel_from_mask(mask.RedMask);
        const pixel_channel green = channel_from_mask(mask.GreenMask);
        const pixel_channel blue = channel_from_mask(mask.BlueMask);
        const pixel_channel pad = channel_from_mask(mask.ReservedMask);
        set_channels(record, red, green, blue, pad);
        // The sum of the four widths; graphics_mode_depth instead spans the ORed masks, so it also
        // counts uncovered bits lying between channels.
        const uint32_t depth = uint32_t(red.bits) + green.bits + blue.bits + pad.bits;
        record->bits_per_pixel = static_cast<uint16_t>(depth);
        // Multiplying before the shift keeps depths that are not whole bytes exact: 1024 pixels at
        // 15 bits give 15360 >> 3 = 1920 bytes.
        record->bytes_per_line = static_cast<uint16_t>((info->PixelsPerScanLine * depth) >> 3);
    } else {
        // 8 bits per colour: red first for PixelRedGreenBlueReserved8BitPerColor, blue first for
        // PixelBlueGreenRedReserved8BitPerColor and for anything the firmware may invent.
        const bool rgb = format == static_cast<int32_t>(PixelRedGreenBlueReserved8BitPerColor);
        set_channels(record, {8, static_cast<uint8_t>(rgb ? 0 : 16)}, {8, 8}, {8, static_cast<uint8_t>(rgb ? 16 : 0)},
                     {8, 24});
        record->bits_per_pixel = 32;
        // The line length comes from PixelsPerScanLine, which can exceed the visible width: 1376
        // pixels per line give 5504 bytes even if only 1366 are shown.
        record->bytes_per_line = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
    }

    // From the two stored 16-bit fields, never from the firmware's FrameBufferSize.
    record->framebuffer_size = uint32_t(record->height) * uint32_t(record->bytes_per_line);
    // ORed in, so that a DISPLAY_FEATURE_BASE_HIGH set above survives.
    record->feature_flags |= DISPLAY_FEATURE_FILLED;
}

}  // namespace zimg
