// The graphics request of the "video=efifb:..." option, recorded while the command line is
// parsed and read once by the graphics setup after inflation.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zimg {

constexpr uint32_t VIDEO_REQUEST_NONE = 0;        // keep the current mode
constexpr uint32_t VIDEO_REQUEST_MODE = 1;        // set mode number mode_or_width
constexpr uint32_t VIDEO_REQUEST_RESOLUTION = 2;  // find mode_or_width x height (format, depth)
constexpr uint32_t VIDEO_REQUEST_AUTO = 3;        // pick the largest mode
constexpr uint32_t VIDEO_REQUEST_LIST = 4;        // list the modes and wait for a key

constexpr int32_t VIDEO_PIXEL_FORMAT_ANY = -1;
constexpr int32_t VIDEO_PIXEL_FORMAT_RGB = 0;  // PixelRedGreenBlueReserved8BitPerColor
constexpr int32_t VIDEO_PIXEL_FORMAT_BGR = 1;  // PixelBlueGreenRedReserved8BitPerColor

struct video_request_record {
    uint32_t kind;
    uint32_t mode_or_width;   // mode number (kind 1) or width in pixels (kind 2)
    uint32_t height;          // kind 2
    int32_t pixel_format;     // kind 2: VIDEO_PIXEL_FORMAT_*
    uint8_t bits_per_pixel;   // kind 2: 0 for any depth
};
static_assert(offsetof(video_request_record, kind) == 0);
static_assert(offsetof(video_request_record, mode_or_width) == 4);
static_assert(offsetof(video_request_record, height) == 8);
static_assert(offsetof(video_request_record, pixel_format) == 12);
static_assert(offsetof(video_request_record, bits_per_pixel) == 16);
static_assert(sizeof(video_request_record) == 20);

// All zero when the image starts; written only by parse_efifb_options.
extern video_request_record video_request;

// Reads the comma-separated items after "efifb:" into video_request; the last recognised item
// wins, anything else is skipped. Never fails, prints nothing.
void parse_efifb_options(const char* text);

}  // namespace zimg
