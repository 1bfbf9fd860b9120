// The standard arm64 Image header, as far as the builder needs it: the magic that identifies
// it and the image size, i.e. the memory the kernel occupies once loaded, including its
// zero-initialised area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mkzimg {

constexpr size_t arm64_header_size = 64;
constexpr size_t arm64_image_size_offset = 0x10;
constexpr size_t arm64_magic_offset = 0x38;
constexpr uint32_t arm64_magic = 0x644D5241;  // "ARM\x64"

// The inflated size travels in a 32-bit word, and the kernel file is part of what inflates.
constexpr uint64_t max_inflated_size = UINT32_MAX;
constexpr const char* inflated_size_limit = "the inflated-size word is 32 bits";

struct arm64_header_info {
    bool present = false;     // the magic is there
    uint64_t image_size = 0;  // the header's image size (valid when present)
};

arm64_header_info read_arm64_header(std::span<const uint8_t> kernel);

// The frame's content for a kernel file: the file itself, zero-padded up to the image size its
// arm64 header records (a file without the header is taken as it is). Returns an empty string
// and fills `content`, or says why the kernel cannot be used.
std::string make_inflated_content(std::vector<uint8_t> kernel, std::vector<uint8_t>& content);

}  // namespace mkzimg
