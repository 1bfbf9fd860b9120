// `mkzimg build`: compresses a kernel image into one zstd frame, links it with the stub's
// objects into the container, verifies the result and puts it in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mkzimg {

constexpr int default_compression_level = 19;

struct build_request {
    std::string kernel_path;
    std::string output_path;
    std::optional<uint64_t> code_size;  // image_code_size; the build refuses to guess it
    int level = default_compression_level;
    std::string stub_dir;
    std::string linker;   // ld.lld
    std::string objcopy;  // llvm-objcopy
};

struct build_result {
    uint64_t file_size = 0;
    uint32_t payload_size = 0;
    uint32_t inflated_size = 0;
    uint32_t image_code_size = 0;
};

// Throws tool_error with a message saying what is wrong; leaves no file behind on failure.
build_result build_image(const build_request& request);

}  // namespace mkzimg
