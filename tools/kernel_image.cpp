#include "kernel_image.h"

#include "byte_order.h"
#include "text.h"

namespace mkzimg {

arm64_header_info read_arm64_header(std::span<const uint8_t> kernel) {
    arm64_header_info info;
    if (kernel.size() < arm64_header_size || load_u32(kernel.data() + arm64_magic_offset) != arm64_magic)
        return info;
    info.present = true;
    info.image_size = load_u64(kernel.data() + arm64_image_size_offset);
    return info;
}

std::string make_inflated_content(std::vector<uint8_t> kernel, std::vector<uint8_t>& content) {
    if (kernel.empty()) return "the kernel image is empty";
    const arm64_header_info header = read_arm64_header(kernel);
    if (header.present) {
        // A zero image size comes from kernels too old to record their memory footprint: the
        // stub could not know how much memory the kernel needs past its file.
        if (header.image_size == 0)
            return "the kernel's arm64 Image header records an image size of 0";
        if (kernel.size() > header.image_size)
            return format_text("the kernel file (%zu bytes) is larger than the image size its arm64 Image "
                               "header records (%llu bytes)",
                               kernel.size(), static_cast<unsigned long long>(header.image_size));
    }
    const uint64_t inflated = header.present ? header.image_size : kernel.size();
    if (inflated > max_inflated_size)
        return format_text("the kernel's inflated size (%llu bytes) does not fit the 32-bit size word",
                           static_cast<unsigned long long>(inflated));
    kernel.resize(inflated, 0);
    content = std::move(kernel);
    return {};
}

}  // namespace mkzimg
