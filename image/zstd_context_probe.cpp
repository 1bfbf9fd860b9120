// The decoder's context is initialised inside the inflation workspace: it must fit. The symbol
// below carries the context's size into the object, where the build reads and prints it.
#include "core/inflate.h"
#include "decompress/zstd_decompress_internal.h"

static_assert(sizeof(ZSTD_DCtx) <= zimg::INFLATION_WORKSPACE_SIZE,
              "the zstd decompression context outgrows the inflation workspace");

extern "C" {
char zstd_dctx_size_probe[sizeof(ZSTD_DCtx)];
}
