// For tests that run the entry on the host: payloads as the builder lays them out (one zstd
// frame, content checksum on, content size off, followed by the inflated-size word), the stub's
// state as a freshly loaded image has it, and the run of the entry up to the kernel.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/host/arch_double.h"
#include "arch/host/kernel_branch_double.h"
#include "arch/host/payload_double.h"
#include "core/entry.h"
#include "core/inflate.h"
#include "firmware/fake_firmware.h"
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

// The inflation workspace, the processor's cache registers and the kernel branch as a freshly
// loaded image finds them, and `payload` (kept alive by the caller) as the image's payload.
inline void reset_entry_state(const std::vector<uint8_t>& payload) {
    zimg::inflation_workspace = nullptr;
    zimg::inflation_workspace_allocated = 0;
    zimg::arch_double::reset(1ull << 28, 0);
    zimg::kernel_branch_double::reset();
    zimg::set_payload_for_test(payload.data(), payload.data() + payload.size(), 0x10000);
}

// Runs the entry; a boot that reaches the kernel comes back here with entered_kernel set.
inline zimg::kernel_branch_double::outcome run_entry(fakefw::FakeFirmware& fw) {
    return zimg::kernel_branch_double::run_until_kernel_entry(
        [&] { return boot_compressed_payload(fw.image_handle(), fw.system_table()); });
}
