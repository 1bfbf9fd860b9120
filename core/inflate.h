// Payload inflation: the decoder's workspace and the one-call decode into the kernel's pages.
#pragma once

#include "zimg/efi.h"

namespace zimg {

// The decoder's workspace: the size of the zstd 1.5.7 decompression context as this build
// compiles it (0x176E0 bytes on AArch64 and x86-64). ZSTD_initStaticDCtx refuses a smaller
// workspace, so the target build fails when the linked library's context outgrows it.
constexpr uint64_t INFLATION_WORKSPACE_SIZE = 95968;

// The workspace pages; NULL until allocated, not cleared after they are released.
extern void* inflation_workspace;
// 1 once the workspace was requested, whatever the outcome: the workspace then counts as
// INFLATION_WORKSPACE_SIZE bytes, before that as 0.
extern uint8_t inflation_workspace_allocated;

// Takes the workspace pages and reports the inflated size from the word behind the payload.
[[nodiscard]] EFI_STATUS allocate_inflation_workspace(uint64_t* inflated_size);
// Decodes the payload into [destination, destination + size), releases the workspace and makes
// the image executable. EFI_LOAD_ERROR when decoding failed (the workspace is released then too).
[[nodiscard]] EFI_STATUS inflate_payload(uint64_t destination, uint64_t size);
// Gives the workspace back the way inflate_payload does (nothing when it was never requested).
void release_inflation_workspace();

}  // namespace zimg
