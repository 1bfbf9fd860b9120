// The "efifb:" grammar on arbitrary text: it reads nothing past the NUL, never changes the
// text, only ever records one of the five kinds, and an unrecognised item changes nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmdline/video_request.h"
#include "fuzz_text.h"

namespace {

bool same_request(const zimg::video_request_record& a, const zimg::video_request_record& b) {
    return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
           a.pixel_format == b.pixel_format && a.bits_per_pixel == b.bits_per_pixel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The text ends at the first NUL of the input, or at the end of an exactly sized copy.
    char* text = fuzzfw::terminated_copy(data, size);
    size_t length = strlen(text);
    char* original = fuzzfw::terminated_copy(text, length);

    // Start from a request that no item can produce whole, so that a touched field shows.
    const zimg::video_request_record before = {0x7777, 0x12345678, 0x9abcdef0, 55, 0xA5};
    zimg::video_request = before;
    zimg::parse_efifb_options(text);
    if (memcmp(text, original, length + 1) != 0) abort();
    if (zimg::video_request.kind == before.kind) {
        if (!same_request(zimg::video_request, before)) abort();
    } else if (zimg::video_request.kind < zimg::VIDEO_REQUEST_MODE ||
               zimg::video_request.kind > zimg::VIDEO_REQUEST_LIST) {
        abort();
    }
    if (zimg::video_request.kind == zimg::VIDEO_REQUEST_RESOLUTION &&
        (zimg::video_request.pixel_format < -1 || zimg::video_request.pixel_format > 1))
        abort();

    // A list with no recognised item leaves the request as it was; the same holds for the
    // text with each item made unrecognisable by a leading blank.
    size_t items = 1;
    for (size_t i = 0; i < length; ++i) items += text[i] == ',';
    char* blanked = static_cast<char*>(malloc(length + items + 1));
    size_t out = 0;
    blanked[out++] = ' ';
    for (size_t i = 0; i < length; ++i) {
        blanked[out++] = text[i];
        if (text[i] == ',') blanked[out++] = ' ';
    }
    blanked[out] = 0;
    zimg::video_request = before;
    zimg::parse_efifb_options(blanked);
    if (!same_request(zimg::video_request, before)) abort();

    free(blanked);
    free(original);
    free(text);
    return 0;
}
