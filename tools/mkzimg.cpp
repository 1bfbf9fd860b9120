// mkzimg: builds zimg boot images around a kernel image, and inspects or verifies them.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "build_image.h"
#include "container.h"
#include "host_files.h"
#include "text.h"

#ifndef ZIMG_DEFAULT_STUB_DIR
#error "the build defines ZIMG_DEFAULT_STUB_DIR"
#endif

namespace mkzimg {
namespace {

// Status 1 means the work failed or the image is malformed; 2 means the command line was wrong.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr const char* general_usage =
    "usage: mkzimg COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  build    make a boot image from a kernel image\n"
    "  inspect  print the headers and payload of a boot image and check them\n"
    "  verify   check a boot image; exit status only\n"
    "\n"
    "Run 'mkzimg COMMAND --help' for the options of a command.\n";

constexpr const char* build_usage =
    "usage: mkzimg build --kernel FILE --output FILE --code-size BYTES [--level N] [--stub-dir DIR]\n"
    "\n"
    "Compresses the kernel image into one zstd frame and links it with the stub into a boot image.\n"
    "A kernel with an arm64 Image header is padded with zeros to the image size the header records.\n"
    "\n"
    "  --kernel FILE      the kernel image\n"
    "  --output FILE      the boot image to write, replaced in one step when the build succeeds\n"
    "                     (a symbolic link is itself replaced; its target is left as it was)\n"
    "  --code-size BYTES  length of the kernel's code region (headers and text, up to its first\n"
    "                     writable section): a multiple of 64 KiB, decimal or 0x-hexadecimal;\n"
    "                     required, since it cannot be read from the kernel image\n"
    "  --level N          zstd compression level, 1 to 22 (default 19)\n"
    "  --stub-dir DIR     the stub's link inputs (default: $ZIMG_STUB_DIR, else $ZIMG_TARGET_DIR/stub,\n"
    "                     else " ZIMG_DEFAULT_STUB_DIR ")\n"
    "\n"
    "The linker and objcopy are ld.lld and llvm-objcopy from PATH, or $ZIMG_LD and $ZIMG_OBJCOPY.\n";

constexpr const char* inspect_usage =
    "usage: mkzimg inspect [--] FILE\n"
    "\n"
    "Prints the container header, the PE headers and sections, the payload (offset, size,\n"
    "inflated size, code size, compression ratio) and the signature (certificate table, if the image\n"
    "is signed) of a boot image, after checking all of it; a malformed image gives an error and exit\n"
    "status 1.\n";

constexpr const char* verify_usage =
    "usage: mkzimg verify [--] FILE\n"
    "\n"
    "Checks a boot image as inspect does and prints nothing when it is well formed; a malformed\n"
    "image gives an error and exit status 1.\n";

// Returns the exit status so that callers can report and leave in one statement. The text goes to
// stderr, whereas requested help goes to stdout.
int usage_error(const char* usage, const std::string& problem) {
    std::fprintf(stderr, "mkzimg: %s\n%s", problem.c_str(), usage);
    return exit_usage;
}

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

// Decimal or 0x-hexadecimal, no sign, no suffix.
std::optional<uint64_t> parse_number(const std::string& text) {
    // strtoull would accept these itself: "-1" would come back as the largest 64-bit value.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    // A bare "0x" is too short to count as hexadecimal; it is parsed as decimal, stops at the "x"
    // and is refused. A leading zero does not mean octal: "010" is 10.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoull sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // The whole text must be used up: "64K" stops at "K" and is refused, while "0x10000" gives
    // 65536.
    if (errno != 0 || *end != '\0' || end == text.c_str()) return std::nullopt;
    return v;
}

// A variable set to an empty string counts as unset.
std::string environment_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

int run_build(const std::vector<std::string>& args) {
    // Empty values are refused, so an empty field is one the arguments did not give.
    build_request request;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        if (is_help(option)) {
            std::fputs(build_usage, stdout);
            return 0;
        }
        std::optional<std::string> value;
        if (const size_t eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option.resize(eq);
        }
        const bool known = option == "--kernel" || option == "--output" || option == "--code-size" ||
                           option == "--level" || option == "--stub-dir";
        if (!known) return usage_error(build_usage, format_text("build: unknown argument '%s'", args[i].c_str()));
        if (!value) {
            if (i + 1 >= args.size())
                return usage_error(build_usage, format_text("build: %s needs a value", option.c_str()));
            value = args[++i];
        }
        if (value->empty())
            return usage_error(build_usage, format_text("build: %s needs a non-empty value", option.c_str()));
        if (option == "--kernel") {
            request.kernel_path = *value;
        } else if (option == "--output") {
            if (value->back() == '/')
                return usage_error(build_usage, format_text("build: --output '%s' ends in '/'; name a file",
                                                            value->c_str()));
            request.output_path = *value;
        } else if (option == "--stub-dir") {
            request.stub_dir = *value;
        } else if (option == "--code-size") {
            const std::optional<uint64_t> n = parse_number(*value);
            if (!n)
                return usage_error(build_usage,
                                   format_text("build: --code-size '%s' is not a number of bytes", value->c_str()));
            request.code_size = n;
        } else {
            const std::optional<uint64_t> n = parse_number(*value);
            if (!n || *n < 1 || *n > static_cast<uint64_t>(ZSTD_maxCLevel()))
                return usage_error(build_usage, format_text("build: --level '%s' is not a level from 1 to %d",
                                                            value->c_str(), ZSTD_maxCLevel()));
            request.level = static_cast<int>(*n);
        }
    }
    if (request.kernel_path.empty()) return usage_error(build_usage, "build: --kernel FILE is required");
    if (request.output_path.empty()) return usage_error(build_usage, "build: --output FILE is required");
    if (request.stub_dir.empty()) {
        const std::string from_env = environment_or("ZIMG_STUB_DIR", "");
        const std::string target = environment_or("ZIMG_TARGET_DIR", "");
        request.stub_dir = !from_env.empty() ? from_env : !target.empty() ? target + "/stub" : ZIMG_DEFAULT_STUB_DIR;
    }
    request.linker = environment_or("ZIMG_LD", "ld.lld");
    request.objcopy = environment_or("ZIMG_OBJCOPY", "llvm-objcopy");
    build_result result;
    try {
        result = build_image(request);
    } catch (const std::bad_alloc&) {
        throw tool_error(format_text("out of memory while building %s from the kernel %s",
                                     request.output_path.c_str(), request.kernel_path.c_str()));
    }
    std::printf("mkzimg: wrote %s: %llu bytes; payload %u bytes, inflated %u bytes (%.2f:1), code size %u\n",
                request.output_path.c_str(), static_cast<unsigned long long>(result.file_size),
                result.payload_size, result.inflated_size,
                static_cast<double>(result.inflated_size) / result.payload_size, result.image_code_size);
    return 0;
}

// inspect and verify: one argument, the image.
int run_check(const std::vector<std::string>& args, const char* command, const char* usage, bool print) {
    std::optional<std::string> file;
    bool options_ended = false;
    for (const std::string& a : args) {
        if (!options_ended && a == "--") {
            options_ended = true;
            continue;
        }
        if (!options_ended && is_help(a)) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (!options_ended && a.size() > 1 && a[0] == '-')
            return usage_error(usage, format_text("%s: unknown option '%s'", command, a.c_str()));
        if (file) return usage_error(usage, format_text("%s: only one FILE, please", command));
        file = a;
    }
    if (!file) return usage_error(usage, format_text("%s: FILE is required", command));
    // The headers say how long the image is; only a file of that length is read whole.
    const input_file image(*file, "image", max_container_file_size, container_size_limit);
    container_facts facts;
    std::string e = check_container_headers(image.read_start(headers_size), image.size(), facts);
    if (e.empty()) e = check_container(image.read_start(image.size()), facts);
    if (!e.empty()) {
        std::fprintf(stderr, "mkzimg: %s: not a valid zimg boot image: %s\n", file->c_str(), e.c_str());
        return exit_failure;
    }
    if (print) std::printf("%s: zimg boot image\n%s", file->c_str(), describe_container(facts).c_str());
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) return usage_error(general_usage, "no command given");
    const std::string command = argv[1];
    // The argc test above must come first: with fewer than two arguments, argv + 2 would lie past
    // argv + argc.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (is_help(command)) {
        std::fputs(general_usage, stdout);
        return 0;
    }
    if (command == "build") return run_build(args);
    if (command == "inspect") return run_check(args, "inspect", inspect_usage, true);
    if (command == "verify") return run_check(args, "verify", verify_usage, false);
    return usage_error(general_usage, format_text("unknown command '%s'", command.c_str()));
}

}  // namespace
}  // namespace mkzimg

// Failures thrown from any command end here as one line on stderr and status 1. Stack unwinding on
// the way runs destructors, so a live work_folder removes its files before the message appears.
int main(int argc, char** argv) {
    try {
        return mkzimg::run(argc, argv);
    } catch (const mkzimg::tool_error& e) {
        std::fprintf(stderr, "mkzimg: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "mkzimg: out of memory\n");
    }
    return mkzimg::exit_failure;
}
