// Where the stub finds its payload: build-time, PC-relative references to the first byte of
// the zstd frame and to the first byte behind the inflated-size word, and the code-size word in
// the read-only data. The target build takes them from the linker script; the host build from
// values a test sets (arch/host/payload.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zimg {

struct payload_bounds {
    const uint8_t* frame;  // first byte of the zstd frame
    const uint8_t* end;    // first byte behind payload_inflated_size
};

payload_bounds payload_location();
uint32_t image_code_size();

}  // namespace zimg
