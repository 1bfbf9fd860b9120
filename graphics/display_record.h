// The display record: where the frame buffer of the graphics mode in force lies and how its
// pixels are laid out, published for the kernel as a configuration table.
#pragma once

#include "zimg/efi.h"
#include "zimg/protocols/graphics_output.h"

namespace zimg {

// Read by the kernel byte for byte. Packed: feature_flags and framebuffer_base_high sit at
// offsets that are 2 modulo 4, so the record is never given natural alignment and those two
// fields are accessed as unaligned words.
struct __attribute__((packed)) display_record {
    uint8_t reserved_00[15];
    uint8_t display_kind;
    uint8_t reserved_10[2];
    uint16_t width;
    uint16_t height;
    uint16_t bits_per_pixel;
    uint32_t framebuffer_base_low;
    uint32_t framebuffer_size;
    uint8_t reserved_20[4];
    uint16_t bytes_per_line;
    uint8_t red_bits;
    uint8_t red_shift;
    uint8_t green_bits;
    uint8_t green_shift;
    uint8_t blue_bits;
    uint8_t blue_shift;
    uint8_t pad_bits;
    uint8_t pad_shift;
    uint8_t reserved_2e[4];
    uint16_t always_one;
    uint8_t reserved_34[2];
    uint32_t feature_flags;
    uint32_t framebuffer_base_high;
    uint8_t reserved_3e[2];
};
static_assert(sizeof(display_record) == 64);
static_assert(alignof(display_record) == 1);
static_assert(offsetof(display_record, display_kind) == 0x0f);
static_assert(offsetof(display_record, width) == 0x12);
static_assert(offsetof(display_record, height) == 0x14);
static_assert(offsetof(display_record, bits_per_pixel) == 0x16);
static_assert(offsetof(display_record, framebuffer_base_low) == 0x18);
static_assert(offsetof(display_record, framebuffer_size) == 0x1c);
static_assert(offsetof(display_record, reserved_20) == 0x20);
static_assert(offsetof(display_record, bytes_per_line) == 0x24);
static_assert(offsetof(display_record, red_bits) == 0x26);
static_assert(offsetof(display_record, red_shift) == 0x27);
static_assert(offsetof(display_record, green_bits) == 0x28);
static_assert(offsetof(display_record, green_shift) == 0x29);
static_assert(offsetof(display_record, blue_bits) == 0x2a);
static_assert(offsetof(display_record, blue_shift) == 0x2b);
static_assert(offsetof(display_record, pad_bits) == 0x2c);
static_assert(offsetof(display_record, pad_shift) == 0x2d);
static_assert(offsetof(display_record, reserved_2e) == 0x2e);
static_assert(offsetof(display_record, always_one) == 0x32);
static_assert(offsetof(display_record, reserved_34) == 0x34);
static_assert(offsetof(display_record, feature_flags) == 0x36);
static_assert(offsetof(display_record, framebuffer_base_high) == 0x3a);
static_assert(offsetof(display_record, reserved_3e) == 0x3e);

// What the kernel expects in display_kind for a UEFI frame buffer.
constexpr uint8_t DISPLAY_KIND_EFI_FRAMEBUFFER = 0x70;
// feature_flags: set whenever the record is filled, and when the base needs its high half.
constexpr uint32_t DISPLAY_FEATURE_FILLED = 1u << 0;
constexpr uint32_t DISPLAY_FEATURE_BASE_HIGH = 1u << 1;

// The configuration-table GUID the kernel looks the record up by. A writable global in the
// image's initialised data.
extern EFI_GUID DISPLAY_RECORD_TABLE_GUID;

// A new, zeroed record in EfiACPIReclaimMemory pool, already installed under
// DISPLAY_RECORD_TABLE_GUID; NULL (and nothing left allocated or installed) when the allocation
// or the installation fails. Logs nothing.
display_record* publish_display_record();
// The boot path's way to a record: publish_display_record's result, unchanged.
display_record* create_display_record();
// Removes the table entry and frees the record; NULL makes no firmware call. Both statuses are
// ignored, so a record whose entry has already vanished is still freed.
void withdraw_display_record(display_record* record);

// A channel of a pixel as width and lowest bit, read from its mask: the width spans from the
// lowest to the highest set bit, clear bits inside included; a mask of 0 gives 0/0.
struct pixel_channel {
    uint8_t bits;
    uint8_t shift;
};
constexpr pixel_channel channel_from_mask(uint32_t mask) {
    if (mask == 0) return {0, 0};
    const uint8_t low = static_cast<uint8_t>(__builtin_ctz(mask));
    const uint8_t high = static_cast<uint8_t>(31 - __builtin_clz(mask));
    return {static_cast<uint8_t>(high - low + 1), low};
}
static_assert(channel_from_mask(0xF800).bits == 5 && channel_from_mask(0xF800).shift == 11);
static_assert(channel_from_mask(0x0F0F).bits == 12 && channel_from_mask(0x0F0F).shift == 0);
static_assert(channel_from_mask(0xC0000000).bits == 2 && channel_from_mask(0xC0000000).shift == 30);

// Writes the mode described by info and frame_buffer_base into the record: kind, size, base,
// channels and line length by the pixel format. Only the named fields are written; the flag
// bits are ORed in and never cleared.
void fill_display_record(display_record* record, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info,
                         EFI_PHYSICAL_ADDRESS frame_buffer_base);

}  // namespace zimg
