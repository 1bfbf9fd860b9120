// Payloads as the builder lays them out, for tests that run the entry on the host: one zstd
// frame (content checksum on, content size off) followed by the inflated-size word.
#pragma once

#include <cstdint>
#include <vector>

#include "zstd.h"

// A kernel-like image: a half of varied bytes, a half of zeros.
inline std::vector<uint8_t> make_image(size_t size) {
    std::vector<uint8_t> image(size, 0);
    for (size_t i = 0; i < size / 2; ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return image;
}

inline std::vector<uint8_t> make_payload(const std::vector<uint8_t>& image, uint32_t size_word) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> payload(ZSTD_compressBound(image.size()) + 4);
    const size_t size = ZSTD_compress2(cctx, payload.data(), payload.size(), image.data(), image.size());
    ZSTD_freeCCtx(cctx);
    payload.resize(size);
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(size_word >> (8 * i)));
    return payload;
}
