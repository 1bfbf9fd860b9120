/*
 * Compresses a byte span into a single zstd frame in memory and returns it only once its header
 * and length have passed a check. The parameters and the pledged size are set on the context
 * before the first ZSTD_compressStream2 call, because that call starts the frame. The input then
 * goes in as 4 MiB chunks, while the output is collected through a small window that slides along
 * a growing buffer. Every failure leaves as a tool_error, and the context is freed by its
 * unique_ptr.
 */
#include "compress_payload.h"

#include <sched.h>

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "container.h"
#include "host_files.h"
#include "text.h"

namespace mkzimg {
namespace {

constexpr size_t progress_threshold = 8u << 20;  // smaller inputs compress too fast to watch
constexpr size_t input_chunk = 4u << 20;
constexpr size_t output_window = 256u << 10;

using cctx_ptr = std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)>;

void set_parameter(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value, const char* name) {
    const size_t r = ZSTD_CCtx_setParameter(cctx, parameter, value);
    if (ZSTD_isError(r))
        throw tool_error(format_text("zstd rejects %s = %d: %s", name, value, ZSTD_getErrorName(r)));
}

// Counts the CPUs in the process's affinity mask, not those installed: a run pinned to 2 of 16
// cores asks for 2 workers. If the query fails, one is assumed.
int worker_count() {
    cpu_set_t cpus;
    int n = 1;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = CPU_COUNT(&cpus);
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    // A libzstd built without threads reports an upper bound of 0. The inner max keeps clamp's
    // range valid, and the request for one worker then fails in set_parameter instead of yielding
    // a single-threaded frame.
    return std::clamp(n, 1, std::max(1, bounds.upperBound));
}

double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The frame must carry exactly what the stub's decoder and the format expect.
void check_frame_header(std::span<const uint8_t> frame) {
    // ZSTD_getFrameHeader returns 0 on success and a positive count when it needs more bytes, so
    // both cases are refused. The size test must precede frame[4], the byte behind the magic. The
    // length comparison rules out anything following the frame.
    ZSTD_FrameHeader header{};
    const size_t r = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
    if (ZSTD_isError(r) || r != 0 || frame.size() < 5 || frame[4] != frame_header_descriptor ||
        !header.checksumFlag || header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN || header.dictID != 0 ||
        header.windowSize > (uint64_t{1} << max_window_log) ||
        ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
        throw tool_error("internal error: the compressor produced a frame of the wrong form");
}

class progress_line {
public:
    // An enabled line needs a non-zero total, since update divides by it; the size threshold in
    // compress_payload ensures that.
    progress_line(bool enabled, uint64_t total) : enabled_(enabled), total_(total) {}
    void update(uint64_t done) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        // The first call gets through at once, later ones at most five times a second.
        if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
        shown_ = true;
        last_ = now;
        std::fprintf(stderr, "\rmkzimg: compressing %3d%% (%.1f of %.1f MiB)", static_cast<int>(100 * done / total_),
                     mebibytes(done), mebibytes(total_));
        std::fflush(stderr);
    }
    void finish(uint64_t produced) {
        if (!enabled_) return;
        // The trailing blanks wipe out what is left of the longer progress text.
        std::fprintf(stderr, "\rmkzimg: compressed %.1f MiB into %.1f MiB          \n", mebibytes(total_),
                     mebibytes(produced));
    }

private:
    bool enabled_;
    uint64_t total_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

std::vector<uint8_t> compress_payload(std::span<const uint8_t> content, int level, bool show_progress) {
    cctx_ptr cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) throw tool_error("out of memory for the zstd compressor");
    ZSTD_CCtx* c = cctx.get();
    set_parameter(c, ZSTD_c_compressionLevel, level, "the compression level");
    set_parameter(c, ZSTD_c_checksumFlag, 1, "the content checksum");
    // Without this the size pledged below would be written into the header, and check_frame_header
    // would refuse the frame.
    set_parameter(c, ZSTD_c_contentSizeFlag, 0, "the content size flag");
    set_parameter(c, ZSTD_c_dictIDFlag, 0, "the dictionary ID flag");
    // The worker threads' output does not depend on how many there are, only on running at
    // least one: the same input gives the same frame on any machine.
    set_parameter(c, ZSTD_c_nbWorkers, worker_count(), "the number of worker threads");
    // Looked up only to learn the level's window: a level that picks 2^23 keeps it, and just a
    // larger one than the cap is overridden.
    const ZSTD_compressionParameters chosen = ZSTD_getCParams(level, content.size(), 0);
    if (chosen.windowLog > max_window_log)
        set_parameter(c, ZSTD_c_windowLog, static_cast<int>(max_window_log), "the window log");
    const size_t pledged = ZSTD_CCtx_setPledgedSrcSize(c, content.size());
    if (ZSTD_isError(pledged)) throw tool_error(format_text("zstd: %s", ZSTD_getErrorName(pledged)));

    std::vector<uint8_t> frame(ZSTD_compressBound(content.size()));
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    progress_line progress(show_progress && content.size() >= progress_threshold, content.size());
    size_t fed = 0;
    for (;;) {
        // 10 MiB of input ends its chunks at 4, 8 and 10 MiB, the last with ZSTD_e_end. Empty
        // input goes straight to ZSTD_e_end and gives a valid empty frame.
        const size_t chunk_end = std::min(content.size(), fed + input_chunk);
        const ZSTD_EndDirective mode = chunk_end == content.size() ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in{content.data() + fed, chunk_end - fed, 0};
        size_t remaining = 0;
        // A middle chunk is done when its input is taken; the last one only when zstd returns 0,
        // as compressed bytes may still wait inside the library.
        do {
            if (out.pos == frame.size()) frame.resize(frame.size() + (frame.size() >> 3) + 4096);
            // A small output window makes the library return as the oldest job's output comes
            // in rather than at the end of the frame, so that progress can be shown; where the
            // output goes has no effect on the frame.
            out.dst = frame.data();
            out.size = std::min(frame.size(), out.pos + output_window);
            remaining = ZSTD_compressStream2(c, &out, &in, mode);
            if (ZSTD_isError(remaining))
                throw tool_error(format_text("zstd compression failed: %s", ZSTD_getErrorName(remaining)));
            progress.update(ZSTD_getFrameProgression(c).consumed);
        } while (mode == ZSTD_e_end ? remaining != 0 : in.pos < in.size);
        fed = chunk_end;
        if (mode == ZSTD_e_end) break;
    }
    frame.resize(out.pos);
    progress.finish(frame.size());
    check_frame_header(frame);
    return frame;
}

}  // namespace mkzimg
