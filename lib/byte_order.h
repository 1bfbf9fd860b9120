// Fixed-width fields of byte-packed records, read and written a byte at a time: firmware
// records (event logs, SMBIOS, device paths) are little-endian and need not be aligned, the
// device tree is big-endian. The stores are plain byte writes and never a library copy, so they
// also serve where no firmware service may be called any more.
#pragma once

#include <stdint.h>

namespace zimg {

inline uint16_t read_little_endian_u16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

inline uint32_t read_little_endian_u32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

inline uint64_t read_little_endian_u64(const uint8_t* bytes) {
    return static_cast<uint64_t>(read_little_endian_u32(bytes)) |
           static_cast<uint64_t>(read_little_endian_u32(bytes + 4)) << 32;
}

inline uint32_t read_big_endian_u32(const void* bytes) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           static_cast<uint32_t>(b[3]);
}

// The low `width` bytes of value, most significant first.
inline void store_big_endian(uint8_t* out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

}  // namespace zimg
