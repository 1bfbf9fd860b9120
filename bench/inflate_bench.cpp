// Inflation of a 64 MiB kernel-like image (48 MiB of real AArch64 machine code and a 16 MiB
// zero tail, as a kernel's text and its zero-initialised area), side by side:
//   - the stub's inflate_payload, whose decoder copies through the stub's memmove and so
//     through the fake firmware's CopyMem, as in the image;
//   - the raw library: ZSTD_decompressDCtx into the same buffer with libc's memcpy;
//   - zlib's inflate of the same image compressed with gzip -9;
//   - a 64 MiB memcpy.
// The payload is made as the builder makes it: checksum on, no content size, window log 27.
// Set ZIMG_BENCH_LEVEL to change the zstd level (default 19).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "arch/host/arch_double.h"
#include "arch/host/payload_double.h"
#include "core/entry.h"
#include "core/inflate.h"
#include "core/memory.h"
#include "firmware/fake_firmware.h"
#include "zstd.h"

// The stub-path decoder's C library references, as the image resolves them: the stub's own
// copy and fill. Nothing allocates (the context lives in the static workspace).
extern "C" {
void* stubpath_memcpy(void* d, const void* s, size_t n) { return zimg::memmove(d, s, n); }
void* stubpath_memmove(void* d, const void* s, size_t n) { return zimg::memmove(d, s, n); }
void* stubpath_memset(void* p, int v, size_t n) { return zimg::memset(p, v, n); }
void* stubpath_malloc(size_t n) { return std::malloc(n); }
void* stubpath_calloc(size_t n, size_t m) { return std::calloc(n, m); }
void stubpath_free(void* p) { std::free(p); }
}

namespace {

constexpr size_t IMAGE_SIZE = 64u << 20;
constexpr size_t CODE_SIZE = 48u << 20;
constexpr const char* CODE_DIR = "/usr/aarch64-linux-gnu/lib";

// The .text section of an AArch64 ELF64 file, or nothing.
std::vector<uint8_t> text_section(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, &file[o], 2); return v; };
    auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, &file[o], 4); return v; };
    auto u64 = [&](size_t o) { uint64_t v; std::memcpy(&v, &file[o], 8); return v; };
    if (file.size() < 64 || std::memcmp(file.data(), "\x7f" "ELF\x02\x01", 6) != 0 || u16(18) != 183) return {};
    const uint64_t shoff = u64(40);
    const uint16_t shentsize = u16(58), shnum = u16(60), shstrndx = u16(62);
    if (shoff + uint64_t{shnum} * shentsize > file.size() || shstrndx >= shnum) return {};
    const uint64_t names = u64(shoff + shstrndx * shentsize + 24);
    for (uint16_t i = 0; i < shnum; ++i) {
        const size_t h = shoff + i * shentsize;
        const uint64_t offset = u64(h + 24), size = u64(h + 32);
        if (names + u32(h) + 6 <= file.size() && std::strcmp(reinterpret_cast<const char*>(&file[names + u32(h)]), ".text") == 0 &&
            offset + size <= file.size())
            return std::vector<uint8_t>(file.begin() + offset, file.begin() + offset + size);
    }
    return {};
}

struct bench_data {
    std::vector<uint8_t> image;  // the 64 MiB image
    size_t distinct_code = 0;    // bytes of machine code before it repeats
    std::vector<uint8_t> payload;  // zstd frame + size word
    std::vector<uint8_t> gzip;
    std::string error;
};

// The kernel-like image: the .text sections of the cross libraries in name order, cycled to
// CODE_SIZE, then zeros up to IMAGE_SIZE. Fills image and distinct_code, or error.
void make_kernel_like_image(bench_data& d) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(CODE_DIR, ec))
        if (e.is_regular_file() && e.path().filename().string().find(".so") != std::string::npos) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<uint8_t> code;
    for (const auto& f : files) {
        std::vector<uint8_t> text = text_section(f);
        code.insert(code.end(), text.begin(), text.end());
        if (code.size() >= CODE_SIZE) break;
    }
    if (code.size() < (1u << 20)) {
        d.error = std::string("no AArch64 machine code in ") + CODE_DIR +
                  " (install the *-arm64-cross packages listed in scripts/setup.sh)";
        return;
    }
    d.distinct_code = std::min(code.size(), CODE_SIZE);
    d.image.assign(IMAGE_SIZE, 0);
    for (size_t at = 0; at < CODE_SIZE; at += code.size())
        std::memcpy(&d.image[at], code.data(), std::min(code.size(), CODE_SIZE - at));
}

bench_data make_data() {
    bench_data d;
    make_kernel_like_image(d);
    if (!d.error.empty()) return d;

    const char* level_text = std::getenv("ZIMG_BENCH_LEVEL");
    const int level = level_text ? std::atoi(level_text) : 19;
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(std::thread::hardware_concurrency()));
    d.payload.resize(ZSTD_compressBound(IMAGE_SIZE) + 4);
    const size_t frame = ZSTD_compress2(cctx, d.payload.data(), d.payload.size(), d.image.data(), IMAGE_SIZE);
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(frame)) {
        d.error = ZSTD_getErrorName(frame);
        return d;
    }
    d.payload.resize(frame);
    for (int i = 0; i < 4; ++i) d.payload.push_back(static_cast<uint8_t>(IMAGE_SIZE >> (8 * i)));

    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    d.gzip.resize(deflateBound(&z, IMAGE_SIZE));
    z.next_in = d.image.data();
    z.avail_in = IMAGE_SIZE;
    z.next_out = d.gzip.data();
    z.avail_out = static_cast<uInt>(d.gzip.size());
    deflate(&z, Z_FINISH);
    d.gzip.resize(z.total_out);
    deflateEnd(&z);
    return d;
}

bench_data& data() {
    static bench_data d = make_data();
    return d;
}

// One fake firmware for the whole run: backed memory for the workspace and the image.
struct firmware_setup {
    fakefw::FakeFirmware fw;
    uint8_t* destination = nullptr;
    firmware_setup() {
        fw.add_backed_memory_anywhere((IMAGE_SIZE + (4u << 20)) / 4096);
        zimg::system_table = fw.system_table();
        zimg::arch_double::reset(1ull << 28, 0);  // IDC: no cleaning loop in the host double
        uint64_t address = 0;
        if (fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderCode, IMAGE_SIZE / 4096, &address) ==
            EFI_SUCCESS)
            destination = reinterpret_cast<uint8_t*>(address);
    }
};

firmware_setup& firmware() {
    static firmware_setup f;
    return f;
}

bool verify(benchmark::State& state, const uint8_t* out) {
    if (std::memcmp(out, data().image.data(), IMAGE_SIZE) == 0) return true;
    state.SkipWithError("inflated image differs from the original");
    return false;
}

bool ready(benchmark::State& state) {
    if (!data().error.empty()) {
        state.SkipWithError(data().error.c_str());
        return false;
    }
    if (!firmware().destination) {
        state.SkipWithError("no destination pages");
        return false;
    }
    return true;
}

void BM_StubInflatePayload(benchmark::State& state) {
    if (!ready(state)) return;
    const std::vector<uint8_t>& payload = data().payload;
    zimg::set_payload_for_test(payload.data(), payload.data() + payload.size(), CODE_SIZE);
    uint8_t* out = firmware().destination;
    const unsigned copies_before = firmware().fw.calls("CopyMem");
    for (auto _ : state) {
        uint64_t size = 0;
        zimg::inflation_workspace = nullptr;
        if (zimg::allocate_inflation_workspace(&size) != EFI_SUCCESS ||
            zimg::inflate_payload(reinterpret_cast<uint64_t>(out), size) != EFI_SUCCESS) {
            state.SkipWithError("inflate_payload failed");
            return;
        }
        benchmark::DoNotOptimize(out);
        zimg::arch_double::reset(1ull << 28, 0);
    }
    if (verify(state, out)) state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(IMAGE_SIZE));
    // Copies the decoder made through the stub's memmove, per inflation.
    state.counters["CopyMem_calls"] = benchmark::Counter(double(firmware().fw.calls("CopyMem") - copies_before),
                                                         benchmark::Counter::kAvgIterations);
}

void BM_RawZstdDecompressDCtx(benchmark::State& state) {
    if (!ready(state)) return;
    const std::vector<uint8_t>& payload = data().payload;
    std::vector<uint64_t> workspace(zimg::INFLATION_WORKSPACE_SIZE / 8 + 1);
    uint8_t* out = firmware().destination;
    for (auto _ : state) {
        ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size() * 8);
        const size_t n = ZSTD_decompressDCtx(dctx, out, IMAGE_SIZE, payload.data(), payload.size() - 4);
        if (ZSTD_isError(n)) {
            state.SkipWithError(ZSTD_getErrorName(n));
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    if (verify(state, out)) state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(IMAGE_SIZE));
}

void BM_ZlibInflateGzip9(benchmark::State& state) {
    if (!ready(state)) return;
    std::vector<uint8_t>& gz = data().gzip;
    uint8_t* out = firmware().destination;
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, 15 + 16);
        z.next_in = gz.data();
        z.avail_in = static_cast<uInt>(gz.size());
        z.next_out = out;
        z.avail_out = IMAGE_SIZE;
        const int rc = inflate(&z, Z_FINISH);
        inflateEnd(&z);
        if (rc != Z_STREAM_END) {
            state.SkipWithError("zlib inflate failed");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    if (verify(state, out)) state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(IMAGE_SIZE));
}

void BM_Memcpy64MiB(benchmark::State& state) {
    if (!ready(state)) return;
    const uint8_t* in = data().image.data();
    uint8_t* out = firmware().destination;
    for (auto _ : state) {
        std::memcpy(out, in, IMAGE_SIZE);
        benchmark::ClobberMemory();
    }
    if (verify(state, out)) state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(IMAGE_SIZE));
}

// The fastest repetition is the best estimate of each side's speed on a shared machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_StubInflatePayload)->Unit(benchmark::kMillisecond)->MinTime(0.5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_RawZstdDecompressDCtx)->Unit(benchmark::kMillisecond)->MinTime(0.5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ZlibInflateGzip9)->Unit(benchmark::kMillisecond)->MinTime(0.5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond)->MinTime(0.5)->ComputeStatistics("min", fastest);

// Console output as usual, plus the time per iteration of each run for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The fastest of the repetitions when there are several, else the single run.
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string& name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "min" : !seconds.count(name))
                seconds[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

// --write-image=FILE: writes the kernel-like image alone, for the target benchmark
// (bench/target_inflate.sh), which has mkzimg compress it as it compresses a kernel.
int write_image(const char* path) {
    bench_data d;
    make_kernel_like_image(d);
    if (!d.error.empty()) {
        std::fprintf(stderr, "%s\n", d.error.c_str());
        return 1;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(d.image.data()), static_cast<std::streamsize>(d.image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view write_option = "--write-image=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(write_option))
        return write_image(argv[1] + write_option.size());
    // By default twelve interleaved repetitions, so that a busy machine does not favour one side.
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=12";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (argc == 1) args.insert(args.end(), {repetitions, interleave, aggregates});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const bench_data& d = data();
    if (d.error.empty())
        std::printf("image: %zu MiB (%zu bytes of distinct AArch64 code, cycled to %zu MiB, then zeros); "
                    "zstd payload %zu bytes (%.2f:1), gzip -9 %zu bytes (%.2f:1)\n",
                    IMAGE_SIZE >> 20, d.distinct_code, CODE_SIZE >> 20, d.payload.size(),
                    double(IMAGE_SIZE) / double(d.payload.size()), d.gzip.size(),
                    double(IMAGE_SIZE) / double(d.gzip.size()));
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.seconds;
    auto ratio = [&](const char* a, const char* b) {
        if (t.count(a) && t.count(b) && t[a] > 0)
            std::printf("  %-28s %.3fx the speed of %s\n", a, t[b] / t[a], b);
    };
    std::printf("ratios (speed, higher is faster):\n");
    ratio("BM_StubInflatePayload", "BM_RawZstdDecompressDCtx");
    ratio("BM_ZlibInflateGzip9", "BM_RawZstdDecompressDCtx");
    ratio("BM_RawZstdDecompressDCtx", "BM_Memcpy64MiB");
    ratio("BM_StubInflatePayload", "BM_Memcpy64MiB");
    benchmark::Shutdown();
    return 0;
}
