#include "image/payload.h"

// Defined by image/zimg.ld around the builder's payload object.
extern "C" const uint8_t zimg_payload_start[];
extern "C" const uint8_t zimg_payload_end[];
extern "C" const uint32_t image_code_size;

namespace zimg {

payload_bounds payload_location() { return {zimg_payload_start, zimg_payload_end}; }

uint32_t image_code_size() { return ::image_code_size; }

}  // namespace zimg
