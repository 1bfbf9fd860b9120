// Inflation of a 64 MiB kernel-like image (a 48 MiB code region of real AArch64 machine code,
// every object taken once, and a 16 MiB zero tail, as a kernel's text and its zero-initialised
// area), side by side:
//   - the stub's inflate_payload, whose decoder copies through the stub's memmove and so
//     through the fake firmware's CopyMem, as in the image;
//   - the raw library: ZSTD_decompressDCtx into the same buffer with libc's memcpy;
//   - zlib's inflate of the same image compressed with gzip -9;
//   - a 64 MiB memcpy.
// The frame is the builder's own: mkzimg's compress_payload makes it. Every side's output is
// poisoned before each decode and compared with the image after it, outside the timing.
// Set ZIMG_BENCH_LEVEL to change the zstd level (default: mkzimg's).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "arch/host/arch_double.h"
#include "arch/host/payload_double.h"
#include "build_image.h"
#include "byte_order.h"
#include "compress_payload.h"
#include "core/entry.h"
#include "core/inflate.h"
#include "core/memory.h"
#include "firmware/fake_firmware.h"
#include "host_files.h"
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
constexpr uint8_t POISON = 0xA5;
// Where Debian's -arm64-cross packages put their libraries: shared objects and static archives
// in the first, static archives of each compiler version in the folders under the second.
constexpr const char* LIBRARY_DIR = "/usr/aarch64-linux-gnu/lib";
constexpr const char* COMPILER_DIRS = "/usr/lib/gcc-cross/aarch64-linux-gnu";

// A little-endian field of `size` bytes (2, 4 or 8) at `offset`; 0 past the end of the file.
uint64_t field(std::string_view file, uint64_t offset, size_t size) {
    if (offset > file.size() || size > file.size() - offset) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(file.data() + offset);
    return size == 2 ? mkzimg::load_u16(p) : size == 4 ? mkzimg::load_u32(p) : mkzimg::load_u64(p);
}

// The code sections (.text and the .text.* of function sections) of an AArch64 ELF64 object,
// in section order, or nothing.
std::string elf_code(std::string_view file) {
    auto u16 = [&](uint64_t o) { return static_cast<uint16_t>(field(file, o, 2)); };
    auto u32 = [&](uint64_t o) { return static_cast<uint32_t>(field(file, o, 4)); };
    auto u64 = [&](uint64_t o) { return field(file, o, 8); };
    constexpr uint32_t SHT_PROGBITS = 1;
    if (file.size() < 64 || file.substr(0, 6) != std::string_view("\x7f" "ELF\x02\x01", 6) || u16(18) != 183) return {};
    const uint64_t shoff = u64(40);
    const uint16_t shentsize = u16(58), shnum = u16(60), shstrndx = u16(62);
    if (shentsize < 64 || shoff > file.size() || uint64_t{shnum} * shentsize > file.size() - shoff || shstrndx >= shnum)
        return {};
    const uint64_t names = u64(shoff + uint64_t{shstrndx} * shentsize + 24);
    std::string code;
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t h = shoff + uint64_t{i} * shentsize;
        const uint64_t name = names + u32(h), offset = u64(h + 24), size = u64(h + 32);
        if (u32(h + 4) != SHT_PROGBITS || name >= file.size() || offset > file.size() || size > file.size() - offset)
            continue;
        const std::string_view section = file.substr(name, file.find('\0', name) - name);
        if (section == ".text" || section.starts_with(".text.")) code.append(file.substr(offset, size));
    }
    return code;
}

// The ELF objects a file holds: itself, or the members of a static archive.
std::vector<std::string_view> objects_of(std::string_view file) {
    constexpr std::string_view magic = "!<arch>\n";
    if (!file.starts_with(magic)) return {file};
    std::vector<std::string_view> members;
    for (size_t at = magic.size(); at + 60 <= file.size();) {
        const std::string size_field(file.substr(at + 48, 10));
        const uint64_t size = std::strtoull(size_field.c_str(), nullptr, 10);
        if (file.substr(at + 58, 2) != "`\n" || size > file.size() - at - 60) break;
        members.push_back(file.substr(at + 60, size));
        at += 60 + size + (size & 1);
    }
    return members;
}

// Each library file once, whatever links lead to it: shared objects first, then static
// archives, each group in name order. An archive's code is largely its shared object's built
// again; the two groups keep such pairs apart, farther than level 19's 8 MiB window here.
std::vector<std::filesystem::path> library_files() {
    std::vector<std::filesystem::path> folders{LIBRARY_DIR};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(COMPILER_DIRS, ec))
        if (e.is_directory()) folders.push_back(e.path());
    std::set<std::filesystem::path> files;
    for (const auto& folder : folders)
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || (name.find(".so") == std::string::npos && !name.ends_with(".a"))) continue;
            if (auto real = std::filesystem::canonical(e.path(), ec); !ec) files.insert(real);
        }
    std::vector<std::filesystem::path> ordered(files.begin(), files.end());
    auto key = [](const std::filesystem::path& p) {
        return std::make_tuple(p.extension() == ".a", p.filename().string(), p.string());
    };
    std::sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return ordered;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct bench_data {
    std::vector<uint8_t> image;    // the 64 MiB image
    size_t distinct_code = 0;      // bytes of machine code in the code region before any repeats
    unsigned objects = 0, files = 0;  // where that code comes from
    int level = mkzimg::default_compression_level;
    uint64_t window = 0;           // the frame's window size
    std::vector<uint8_t> payload;  // zstd frame + size word
    std::vector<uint8_t> gzip;
    std::string error;
};

// The kernel-like image: the code of every AArch64 object the cross libraries hold, each
// object once (an archive member that is byte for byte another object's code is left out), up
// to CODE_SIZE, then zeros up to IMAGE_SIZE. Fills image, distinct_code, objects and files, or
// error.
void make_kernel_like_image(bench_data& d) {
    std::string code;
    std::unordered_set<std::string> seen;
    for (const auto& path : library_files()) {
        const std::string file = read_file(path);
        bool used = false;
        for (std::string_view object : objects_of(file)) {
            std::string text = elf_code(object);
            if (text.empty() || seen.contains(text)) continue;
            code += text;
            seen.insert(std::move(text));
            ++d.objects;
            used = true;
            if (code.size() >= CODE_SIZE) break;
        }
        d.files += used;
        if (code.size() >= CODE_SIZE) break;
    }
    if (code.size() < (1u << 20)) {
        d.error = std::string("no AArch64 machine code in ") + LIBRARY_DIR + " or " + COMPILER_DIRS +
                  " (install the *-arm64-cross packages listed in scripts/setup.sh)";
        return;
    }
    d.distinct_code = std::min(code.size(), CODE_SIZE);
    d.image.assign(IMAGE_SIZE, 0);
    for (size_t at = 0; at < CODE_SIZE; at += code.size())
        std::memcpy(&d.image[at], code.data(), std::min(code.size(), CODE_SIZE - at));
}

// The image and its frame as mkzimg builds it, with the size word behind it, and the same image
// at gzip -9. Code that must repeat to fill the code region does so only farther apart than
// the frame's window, where the decoder cannot refer back to it.
bench_data make_data() {
    bench_data d;
    make_kernel_like_image(d);
    if (!d.error.empty()) return d;

    if (const char* level_text = std::getenv("ZIMG_BENCH_LEVEL")) d.level = std::atoi(level_text);
    try {
        d.payload = mkzimg::compress_payload(d.image, d.level, false);
    } catch (const mkzimg::tool_error& e) {
        d.error = e.what();
        return d;
    }
    ZSTD_FrameHeader header{};
    if (ZSTD_getFrameHeader(&header, d.payload.data(), d.payload.size()) != 0) {
        d.error = "the frame has no readable header";
        return d;
    }
    d.window = header.windowSize;
    if (d.distinct_code < CODE_SIZE && d.distinct_code <= d.window) {
        d.error = "only " + std::to_string(d.distinct_code) + " bytes of distinct AArch64 code, no more than the frame's " +
                  std::to_string(d.window) + "-byte window: install the *-arm64-cross packages listed in scripts/setup.sh";
        return d;
    }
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

// Before each decode, outside the timing: the destination holds none of the image, so a side
// that leaves bytes unwritten cannot pass on what an earlier side or iteration left there.
uint8_t* poisoned_destination(benchmark::State& state) {
    state.PauseTiming();
    uint8_t* out = firmware().destination;
    std::memset(out, POISON, IMAGE_SIZE);
    state.ResumeTiming();
    return out;
}

// After each decode, outside the timing: `decoded` says the side reported success with the
// whole image, and the destination must hold the image byte for byte.
bool decoded_image(benchmark::State& state, bool decoded, const char* failure) {
    state.PauseTiming();
    const bool same = decoded && std::memcmp(firmware().destination, data().image.data(), IMAGE_SIZE) == 0;
    state.ResumeTiming();
    if (!same) state.SkipWithError(decoded ? "inflated image differs from the original" : failure);
    return same;
}

void BM_StubInflatePayload(benchmark::State& state) {
    if (!ready(state)) return;
    const std::vector<uint8_t>& payload = data().payload;
    zimg::set_payload_for_test(payload.data(), payload.data() + payload.size(), CODE_SIZE);
    const unsigned copies_before = firmware().fw.calls("CopyMem");
    for (auto _ : state) {
        uint8_t* out = poisoned_destination(state);
        uint64_t size = 0;
        zimg::inflation_workspace = nullptr;
        const bool decoded = zimg::allocate_inflation_workspace(&size) == EFI_SUCCESS && size == IMAGE_SIZE &&
                             zimg::inflate_payload(reinterpret_cast<uint64_t>(out), size) == EFI_SUCCESS;
        benchmark::DoNotOptimize(out);
        if (!decoded_image(state, decoded, "inflate_payload failed")) return;
        zimg::arch_double::reset(1ull << 28, 0);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(IMAGE_SIZE));
    // Copies the decoder made through the stub's memmove, per inflation.
    state.counters["CopyMem_calls"] = benchmark::Counter(double(firmware().fw.calls("CopyMem") - copies_before),
                                                         benchmark::Counter::kAvgIterations);
}

void BM_RawZstdDecompressDCtx(benchmark::State& state) {
    if (!ready(state)) return;
    const std::vector<uint8_t>& payload = data().payload;
    std::vector<uint64_t> workspace(zimg::INFLATION_WORKSPACE_SIZE / 8 + 1);
    for (auto _ : state) {
        uint8_t* out = poisoned_destination(state);
        ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace.data(), workspace.size() * 8);
        const size_t n = ZSTD_decompressDCtx(dctx, out, IMAGE_SIZE, payload.data(), payload.size() - 4);
        benchmark::DoNotOptimize(out);
        if (!decoded_image(state, !ZSTD_isError(n) && n == IMAGE_SIZE, "ZSTD_decompressDCtx failed")) return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(IMAGE_SIZE));
}

void BM_ZlibInflateGzip9(benchmark::State& state) {
    if (!ready(state)) return;
    std::vector<uint8_t>& gz = data().gzip;
    for (auto _ : state) {
        uint8_t* out = poisoned_destination(state);
        z_stream z{};
        inflateInit2(&z, 15 + 16);
        z.next_in = gz.data();
        z.avail_in = static_cast<uInt>(gz.size());
        z.next_out = out;
        z.avail_out = IMAGE_SIZE;
        const int rc = inflate(&z, Z_FINISH);
        const uLong produced = z.total_out;
        inflateEnd(&z);
        benchmark::DoNotOptimize(out);
        if (!decoded_image(state, rc == Z_STREAM_END && produced == IMAGE_SIZE, "zlib inflate failed")) return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(IMAGE_SIZE));
}

void BM_Memcpy64MiB(benchmark::State& state) {
    if (!ready(state)) return;
    const uint8_t* in = data().image.data();
    for (auto _ : state) {
        uint8_t* out = poisoned_destination(state);
        std::memcpy(out, in, IMAGE_SIZE);
        benchmark::ClobberMemory();
        if (!decoded_image(state, true, "")) return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(IMAGE_SIZE));
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double slowest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// The fastest repetition is the best estimate of each side's speed on a shared machine; the
// slowest shows the spread.
void timed_side(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->MinTime(0.5)->ComputeStatistics("min", fastest)->ComputeStatistics("max", slowest);
}
BENCHMARK(BM_StubInflatePayload)->Apply(timed_side);
BENCHMARK(BM_RawZstdDecompressDCtx)->Apply(timed_side);
BENCHMARK(BM_ZlibInflateGzip9)->Apply(timed_side);
BENCHMARK(BM_Memcpy64MiB)->Apply(timed_side);

// Console output as usual, plus each side's fastest, median and slowest time per iteration.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    explicit ratio_reporter(OutputOptions options) : ConsoleReporter(options) {}
    struct times {
        std::map<std::string, double> aggregates;  // by statistic, when there are repetitions
        std::vector<double> runs;                  // every run the reporter was shown
        double statistic(const std::string& name) const {
            if (auto a = aggregates.find(name); a != aggregates.end()) return a->second;
            if (runs.empty()) return 0;
            std::vector<double> sorted = runs;
            std::sort(sorted.begin(), sorted.end());
            return name == "min" ? sorted.front() : name == "max" ? sorted.back() : sorted[sorted.size() / 2];
        }
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) {
                failed = true;
                continue;
            }
            times& t = sides[r.run_name.function_name];
            if (r.run_type == Run::RT_Aggregate)
                t.aggregates[r.aggregate_name] = r.GetAdjustedRealTime();
            else
                t.runs.push_back(r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, times> sides;
    bool failed = false;  // a side skipped with an error, a failed check among them
};

// --write-image=FILE: writes the kernel-like image alone, for the target benchmark
// (bench/target_inflate.sh), which has mkzimg compress it as it compresses a kernel. The image
// passes the same checks as here, its frame's window included.
int write_image(const char* path) {
    const bench_data& d = data();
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

void print_image(const bench_data& d) {
    std::printf("image: %zu MiB: a %zu MiB code region holding %zu bytes of AArch64 code (%u objects from %u "
                "files, each once)",
                IMAGE_SIZE >> 20, CODE_SIZE >> 20, d.distinct_code, d.objects, d.files);
    if (d.distinct_code < CODE_SIZE) std::printf(" repeated every %zu bytes", d.distinct_code);
    const size_t frame = d.payload.size() - 4;
    std::printf(", then zeros\nzstd frame (mkzimg's, level %d, %llu KiB window): %zu bytes (%.2f:1); gzip -9: %zu bytes "
                "(%.2f:1)\n",
                d.level, static_cast<unsigned long long>(d.window >> 10), frame, double(IMAGE_SIZE) / double(frame),
                d.gzip.size(), double(IMAGE_SIZE) / double(d.gzip.size()));
}

void print_figures(const ratio_reporter& reporter) {
    const auto& t = reporter.sides;
    std::printf("time per pass (fastest, median, slowest repetition):\n");
    for (const auto& [name, s] : t) {
        const double best = s.statistic("min");
        if (best <= 0) continue;
        std::printf("  %-26s %7.2f ms (%.2f GB/s)  %7.2f ms  %7.2f ms  (spread %.0f%%)\n", name.c_str(), best,
                    double(IMAGE_SIZE) / (best * 1e6), s.statistic("median"), s.statistic("max"),
                    100.0 * (s.statistic("max") / best - 1));
    }
    auto ratio = [&](const char* a, const char* b) {
        const auto x = t.find(a), y = t.find(b);
        if (x == t.end() || y == t.end() || x->second.statistic("min") <= 0 || x->second.statistic("median") <= 0)
            return;
        std::printf("  %-26s %.3fx the speed of %s (medians: %.3fx)\n", a,
                    y->second.statistic("min") / x->second.statistic("min"),
                    b, y->second.statistic("median") / x->second.statistic("median"));
    };
    std::printf("ratios of the fastest repetitions (speed, higher is faster):\n");
    ratio("BM_StubInflatePayload", "BM_RawZstdDecompressDCtx");
    ratio("BM_ZlibInflateGzip9", "BM_RawZstdDecompressDCtx");
    ratio("BM_RawZstdDecompressDCtx", "BM_Memcpy64MiB");
    ratio("BM_StubInflatePayload", "BM_Memcpy64MiB");
}

// The value the caller gave a Google Benchmark setting on the command line ("" for a bare
// flag), or through the environment variable the library reads it from; NULL when neither.
const char* caller_setting(const std::vector<char*>& args, std::string_view flag) {
    const char* value = nullptr;
    for (const char* arg : args) {
        std::string_view a(arg);
        if (!a.starts_with("-")) continue;
        a.remove_prefix(a.starts_with("--") ? 2 : 1);
        if (a == flag) value = "";
        if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=') value = a.data() + flag.size() + 1;
    }
    if (value) return value;
    std::string variable(flag);
    std::transform(variable.begin(), variable.end(), variable.begin(), [](unsigned char c) { return std::toupper(c); });
    return std::getenv(variable.c_str());
}

// Colours as the library's own console reporter would: on a terminal, unless switched off.
benchmark::ConsoleReporter::OutputOptions console_options(const std::vector<char*>& args) {
    const char* color = caller_setting(args, "benchmark_color");
    const bool off = color && (std::string_view(color) == "false" || std::string_view(color) == "no" ||
                               std::string_view(color) == "0");
    const bool on = color && (std::string_view(color) == "true" || std::string_view(color) == "yes" ||
                              std::string_view(color) == "1" || std::string_view(color).empty());
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    return on || (!off && terminal) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view write_option = "--write-image=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(write_option))
        return write_image(argv[1] + write_option.size());
    // Twelve interleaved repetitions reported as their statistics, so that a busy machine does
    // not favour one side; each stays as it is wherever the caller sets it.
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=12";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    const std::vector<char*> given = args;
    if (!caller_setting(given, "benchmark_repetitions")) args.push_back(repetitions);
    if (!caller_setting(given, "benchmark_enable_random_interleaving")) args.push_back(interleave);
    if (!caller_setting(given, "benchmark_report_aggregates_only") &&
        !caller_setting(given, "benchmark_display_aggregates_only"))
        args.push_back(aggregates);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const bench_data& d = data();
    if (d.error.empty()) print_image(d);
    ratio_reporter reporter(console_options(given));
    const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    print_figures(reporter);
    benchmark::Shutdown();
    if (!d.error.empty()) std::fprintf(stderr, "%s\n", d.error.c_str());
    return ran > 0 && d.error.empty() && !reporter.failed ? 0 : 1;
}
