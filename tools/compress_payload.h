// The boot image's zstd frame, as `mkzimg build` makes it and the inflation benchmark measures it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mkzimg {

// One zstd frame of `content`: content checksum, no content size, no dictionary ID, the level's
// own window capped at 2^27, on worker threads (at least one, so that the bytes do not depend on
// the number of cores). Throws tool_error when zstd refuses a setting or fails.
std::vector<uint8_t> compress_payload(std::span<const uint8_t> content, int level, bool show_progress);

}  // namespace mkzimg
