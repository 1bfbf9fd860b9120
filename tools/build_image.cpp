#include "build_image.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "container.h"
#include "host_files.h"
#include "kernel_image.h"
#include "payload_object.h"
#include "text.h"

namespace mkzimg {
namespace {

// Files the target build collects for the final link.
constexpr const char* stub_files[] = {"zimg.ld", "header.o", "libzimg_stub.a", "libzimg_zstd.a",
                                      "libzimg_fdt.a"};

constexpr size_t progress_threshold = 8u << 20;  // smaller inputs compress too fast to watch
constexpr size_t input_chunk = 4u << 20;
constexpr size_t output_window = 256u << 10;

using cctx_ptr = std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)>;

void set_parameter(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value, const char* name) {
    const size_t r = ZSTD_CCtx_setParameter(cctx, parameter, value);
    if (ZSTD_isError(r))
        throw tool_error(format_text("zstd rejects %s = %d: %s", name, value, ZSTD_getErrorName(r)));
}

int worker_count() {
    cpu_set_t cpus;
    int n = 1;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = CPU_COUNT(&cpus);
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    return std::clamp(n, 1, std::max(1, bounds.upperBound));
}

double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Paths handed to the linker and objcopy must not read as options.
std::string as_path_argument(const std::string& path) {
    return path.empty() || path[0] == '/' ? path : "./" + path;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void check_stub_dir(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw tool_error(format_text("stub directory %s does not exist (build the target preset first, or "
                                     "pass --stub-dir)",
                                     dir.c_str()));
    for (const char* name : stub_files) {
        const std::string path = dir + "/" + name;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw tool_error(format_text("stub directory %s lacks %s (build the target preset first)", dir.c_str(),
                                         name));
    }
}

// --output names the file to write, so a folder there is refused before any work (rather than by
// the final rename, after the whole compression and link).
void check_output(const std::string& output) {
    struct stat st {};
    if (lstat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw tool_error(format_text("--output %s is a directory; name a file", output.c_str()));
}

void check_code_size(const std::optional<uint64_t>& code_size, uint64_t inflated_size) {
    if (!code_size)
        throw tool_error("the kernel's code size is not known: pass --code-size BYTES, the length of the "
                         "kernel image's headers and text up to its first writable section, a multiple of "
                         "64 KiB");
    if (*code_size == 0 || *code_size % code_size_granule != 0)
        throw tool_error(format_text("--code-size %llu is not a non-zero multiple of 64 KiB (65536)",
                                     static_cast<unsigned long long>(*code_size)));
    if (*code_size > inflated_size)
        throw tool_error(format_text("--code-size %llu is larger than the kernel's inflated size (%llu bytes)",
                                     static_cast<unsigned long long>(*code_size),
                                     static_cast<unsigned long long>(inflated_size)));
}

// The frame must carry exactly what the stub's decoder and the format expect.
void check_frame_header(std::span<const uint8_t> frame) {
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
    progress_line(bool enabled, uint64_t total) : enabled_(enabled), total_(total) {}
    void update(uint64_t done) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
        shown_ = true;
        last_ = now;
        std::fprintf(stderr, "\rmkzimg: compressing %3d%% (%.1f of %.1f MiB)", static_cast<int>(100 * done / total_),
                     mebibytes(done), mebibytes(total_));
        std::fflush(stderr);
    }
    void finish(uint64_t produced) {
        if (!enabled_) return;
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
    set_parameter(c, ZSTD_c_contentSizeFlag, 0, "the content size flag");
    set_parameter(c, ZSTD_c_dictIDFlag, 0, "the dictionary ID flag");
    // The worker threads' output does not depend on how many there are, only on running at
    // least one: the same input gives the same frame on any machine.
    set_parameter(c, ZSTD_c_nbWorkers, worker_count(), "the number of worker threads");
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
        const size_t chunk_end = std::min(content.size(), fed + input_chunk);
        const ZSTD_EndDirective mode = chunk_end == content.size() ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in{content.data() + fed, chunk_end - fed, 0};
        size_t remaining = 0;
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

build_result build_image(const build_request& request) {
    // The image is renamed over --output at the end, in one step: --output is then the old file
    // or the new one, never a part. The rename replaces the name itself, so a symbolic link
    // there is replaced by the image and its target keeps its content. An --output that leads
    // to the kernel's own file, through a link or not, is refused all the same.
    if (same_file(request.kernel_path, request.output_path))
        throw tool_error(format_text("--output %s is the kernel %s itself; name another file",
                                     request.output_path.c_str(), request.kernel_path.c_str()));
    check_output(request.output_path);
    std::vector<uint8_t> content;
    if (std::string e = make_inflated_content(
            read_whole_file(request.kernel_path, "kernel", max_inflated_size, inflated_size_limit),
            content);
        !e.empty())
        throw tool_error(format_text("kernel %s: %s", request.kernel_path.c_str(), e.c_str()));
    const auto inflated_size = static_cast<uint32_t>(content.size());
    check_code_size(request.code_size, inflated_size);
    const auto code_size = static_cast<uint32_t>(*request.code_size);
    check_stub_dir(request.stub_dir);
    // Made before compressing, so that an output folder that is missing or cannot be written to
    // is reported at once.
    work_folder work(folder_of(request.output_path));

    const std::vector<uint8_t> frame = compress_payload(content, request.level, isatty(STDERR_FILENO) == 1);
    content = {};
    if (frame.size() > UINT32_MAX - headers_size)
        throw tool_error("the compressed kernel does not fit a 32-bit payload_size");

    const std::string object = work.path_of(work_folder::payload_object);
    const std::string elf = work.path_of(work_folder::linked_image);
    const std::string flat = work.path_of(work_folder::flat_image);
    write_whole_file(object, make_payload_object(frame, inflated_size));

    const std::string stub = as_path_argument(request.stub_dir) + "/";
    run_program(request.linker,
                {"-T", stub + "zimg.ld", "--gc-sections", "-static", "-nostdlib", "--no-undefined",
                 "--build-id=none", format_text("--defsym=zimg_image_code_size_value=0x%X", code_size), "-o",
                 as_path_argument(elf), stub + "header.o", as_path_argument(object), stub + "libzimg_stub.a",
                 stub + "libzimg_zstd.a", stub + "libzimg_fdt.a"});
    run_program(request.objcopy, {"-O", "binary", as_path_argument(elf), as_path_argument(flat)});
    const std::vector<uint8_t> image =
        read_whole_file(flat, "linked image", max_container_file_size, container_size_limit);

    container_facts facts;
    if (std::string e = check_container(image, facts); !e.empty())
        throw tool_error(format_text("the linked image is not a valid container: %s", e.c_str()));
    if (facts.payload_size != frame.size() ||
        std::memcmp(image.data() + facts.payload_offset, frame.data(), frame.size()) != 0 ||
        facts.inflated_size != inflated_size || facts.image_code_size != code_size)
        throw tool_error("the linked image does not carry the payload, size word and code size it was built with");
    // Checksum and signature come later, from whoever signs the image.
    if (facts.checksum != 0 || facts.certificate_table_offset != 0 || facts.certificate_table_size != 0)
        throw tool_error("the linked image has a CheckSum or a certificate table; a fresh image has neither");

    replace_file(work, request.output_path, image);
    return {image.size(), facts.payload_size, facts.inflated_size, facts.image_code_size};
}

}  // namespace mkzimg
