// Payload inflation: one zstd call decodes every frame of the payload straight into the
// kernel's pages, with the decoder's context in a page workspace of exactly its size and no
// allocator given to the library.
#include "core/inflate.h"

#include "console/console.h"
#include "core/executable_image.h"
#include "core/memory_map.h"
#include "image/payload.h"
#include "zstd.h"

namespace zimg {

void* inflation_workspace;
uint8_t inflation_workspace_allocated;

namespace {
uint64_t workspace_size() { return inflation_workspace_allocated ? INFLATION_WORKSPACE_SIZE : 0; }
}  // namespace

EFI_STATUS allocate_inflation_workspace(uint64_t* inflated_size) {
    inflation_workspace_allocated = 1;
    uint64_t address = 0;
    EFI_STATUS status = allocate_pages_below(INFLATION_WORKSPACE_SIZE, &address, ~0ull);
    if (status != EFI_SUCCESS) return status;
    inflation_workspace = reinterpret_cast<void*>(address);

    // The size word directly follows the frame, at whatever alignment that gives.
    uint32_t size_word;
    __builtin_memcpy(&size_word, payload_location().end - sizeof(size_word), sizeof(size_word));
    *inflated_size = size_word;
    return EFI_SUCCESS;
}

void release_inflation_workspace() {
    // A workspace that was requested but never obtained has no pages to give back.
    if (!inflation_workspace) return;
    free_pages_rounded(workspace_size(), reinterpret_cast<uint64_t>(inflation_workspace));
}

EFI_STATUS inflate_payload(uint64_t destination, uint64_t size) {
    ZSTD_DCtx* context = nullptr;
    if (inflation_workspace) context = ZSTD_initStaticDCtx(inflation_workspace, workspace_size());

    // Without a context the decoder must not run; on the boot path this cannot happen, since
    // the workspace exists with the context size and page alignment.
    if (!context) {
        release_inflation_workspace();
        print_log_message(LOG_ERR "ERROR: Failed to create the ZSTD decompression context\n");
        return EFI_LOAD_ERROR;
    }

    const payload_bounds payload = payload_location();
    const size_t result = ZSTD_decompressDCtx(context, reinterpret_cast<void*>(destination), size, payload.frame,
                                              static_cast<size_t>(payload.end - payload.frame - 4));
    release_inflation_workspace();

    if (ZSTD_isError(result)) {
        print_log_message(LOG_ERR "ERROR: ZSTD-decompression failed with status %d\n",
                          static_cast<int32_t>(0 - result));
        return EFI_LOAD_ERROR;
    }

    // Fewer bytes than the destination holds are accepted: the rest keeps what it held.
    prepare_image_for_execution(destination, size);
    return EFI_SUCCESS;
}

}  // namespace zimg
