#include "cmdline/video_request.h"

#include "lib/strings.h"

#include "lib/text.h"

namespace zimg {

video_request_record video_request;

namespace {

// An item counts only when it is complete: the byte after it ends the list or the item.
constexpr bool ends_item(char c) { return c == 0 || c == ','; }

const char* past_separator(const char* cursor) { return *cursor == ',' ? cursor + 1 : cursor; }

// "mode=" and a number in base-0 syntax; an empty number reads as 0.
bool parse_mode_item(const char* item, const char** next) {
    if (strncmp(item, "mode=", 5) != 0) return false;
    char* end = nullptr;
    uint64_t mode = parse_unsigned_number(item + 5, &end, 0);
    if (!ends_item(*end)) return false;
    video_request.kind = VIDEO_REQUEST_MODE;
    video_request.mode_or_width = static_cast<uint32_t>(mode);
    *next = past_separator(end);
    return true;
}

// W 'x' H, then optionally "-rgb", "-bgr" or '-' and a depth.
bool parse_resolution_item(const char* item, const char** next) {
    if (!is_digit(item[0])) return false;
    char* end = nullptr;
    uint64_t width = parse_unsigned_number(item, &end, 10);
    if (end[0] != 'x' || !is_digit(end[1])) return false;
    uint64_t height = parse_unsigned_number(end + 1, &end, 10);

    int32_t format = VIDEO_PIXEL_FORMAT_ANY;
    uint8_t depth = 0;
    if (*end == '-') {
        if (strncmp(end + 1, "rgb", 3) == 0) {
            format = VIDEO_PIXEL_FORMAT_RGB;
            end += 4;
        } else if (strncmp(end + 1, "bgr", 3) == 0) {
            format = VIDEO_PIXEL_FORMAT_BGR;
            end += 4;
        } else if (is_digit(end[1])) {
            depth = static_cast<uint8_t>(parse_unsigned_number(end + 1, &end, 10));
        } else {
            return false;
        }
    }
    if (!ends_item(*end)) return false;

    video_request.kind = VIDEO_REQUEST_RESOLUTION;
    video_request.mode_or_width = static_cast<uint32_t>(width);
    video_request.height = static_cast<uint32_t>(height);
    video_request.pixel_format = format;
    video_request.bits_per_pixel = depth;
    *next = past_separator(end);
    return true;
}

bool parse_keyword_item(const char* item, const char* keyword, uint32_t kind, const char** next) {
    size_t length = strlen(keyword);
    if (strncmp(item, keyword, length) != 0 || !ends_item(item[length])) return false;
    video_request.kind = kind;
    *next = past_separator(item + length);
    return true;
}

}  // namespace

void parse_efifb_options(const char* text) {
    const char* cursor = text;
    while (*cursor != 0) {
        const char* next = cursor;
        if (parse_mode_item(cursor, &next) || parse_resolution_item(cursor, &next) ||
            parse_keyword_item(cursor, "auto", VIDEO_REQUEST_AUTO, &next) ||
            parse_keyword_item(cursor, "list", VIDEO_REQUEST_LIST, &next)) {
            cursor = next;
            continue;
        }
        // Not recognised: skip to just past the next ',' and leave the request as it was.
        while (*cursor != 0 && *cursor != ',') ++cursor;
        cursor = past_separator(cursor);
    }
}

}  // namespace zimg
