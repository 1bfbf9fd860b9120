// Making the inflated image executable: cache maintenance over the code region and the
// firmware's memory attributes for code and data.
#pragma once

#include "zimg/efi.h"

namespace zimg {

// Cleans the data cache over the code region to the point of coherency (unless the cache
// registers say it is not needed), invalidates the instruction cache, then applies the
// memory attributes.
void prepare_image_for_execution(uint64_t base, uint64_t size);
// Code [base, base + code_size) read-only and executable, the rest of the image
// non-executable, through the Memory Attribute protocol when the firmware has one.
void apply_image_memory_attributes(uint64_t base, uint32_t image_size, uint64_t code_size);

}  // namespace zimg
