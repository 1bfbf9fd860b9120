#pragma once
#include "image/payload.h"

namespace zimg {
// frame..end holds the zstd frame followed by the 4-byte inflated-size word.
void set_payload_for_test(const uint8_t* frame, const uint8_t* end, uint32_t code_size);
}  // namespace zimg
