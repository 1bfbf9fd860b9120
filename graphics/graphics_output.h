// Graphics output: the choice of the Graphics Output Protocol instance and of its mode as the
// "efifb:" request asks, the mode list with its key wait, and the display record of the mode in
// force.
#pragma once

#include "graphics/display_record.h"
#include "zimg/efi.h"
#include "zimg/protocols/graphics_output.h"

namespace zimg {

// Length of the EDID block copied for a caller.
constexpr uint64_t EDID_BLOCK_SIZE = 128;
// How long the mode list waits for a key, and the pause when no key can be read.
constexpr uint64_t MODE_LIST_WAIT_US = 10'000'000;

// Called for every mode a scan can query: the mode's information, its number and the scan's
// context. True ends the scan.
using mode_scan_callback = bool (*)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode_number,
                                    uint64_t context);

// Best mode so far of the automatic choice; all zero at the start.
struct auto_mode_choice {
    uint32_t mode;
    uint32_t area;
    uint8_t depth;
};

// Picks a GOP (the console's output device first, else the first usable one), carries out
// video_request, sets the chosen mode and fills record (when not NULL) from the mode in force;
// copies 128 bytes of EDID into edid when it is not NULL. EFI_SUCCESS whenever a usable GOP was
// found, whatever became of the request; LocateHandleBuffer's failing status; or EFI_NOT_FOUND
// when no GOP handle is usable. On an error the record and the EDID buffer are untouched.
[[nodiscard]] EFI_STATUS configure_graphics_output(display_record* record, uint8_t* edid);

// Calls callback for each mode that QueryMode answers, freeing each mode's information after
// it; returns the first mode whose callback said true, else the low 32 bits of context.
uint32_t scan_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, mode_scan_callback callback, uint64_t context);

// Whether the mode fits video_request's resolution, format and depth. Number and context are
// not looked at.
bool mode_matches_requested_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode_number,
                                       uint64_t context);
// Keeps the largest usable mode (area, then depth; the earlier one on a tie) in the
// auto_mode_choice at address context. Always false.
bool pick_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode_number, uint64_t context);
// Prints the mode's list line; context is the current mode number. Always false.
bool print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, uint32_t mode_number, uint64_t context);

// Waits for a key or for timeout_us microseconds, whichever comes first: ReadKeyStroke's
// status after a key, EFI_TIMEOUT when the time ran out, EFI_UNSUPPORTED without console input,
// or the failing status of CreateEvent, SetTimer or WaitForEvent. The timer is always closed.
[[nodiscard]] EFI_STATUS await_key_or_timeout(uint64_t timeout_us, EFI_INPUT_KEY* key);

// Bits per pixel of a mode as matching, the automatic choice and the list see it: 32 for the
// 8-bit-per-colour formats, the span of the ORed masks for PixelBitMask.
uint8_t graphics_mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info);

}  // namespace zimg
