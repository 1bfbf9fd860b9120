// The relocatable AArch64 ELF object that carries the payload into the link: one allocatable,
// read-only section .zimg.payload holding the zstd frame and the inflated-size word behind it,
// with byte alignment so that the frame follows the stub's code directly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mkzimg {

std::vector<uint8_t> make_payload_object(std::span<const uint8_t> frame, uint32_t inflated_size);

}  // namespace mkzimg
