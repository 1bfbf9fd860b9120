#include "build_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "compress_payload.h"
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

// Paths handed to the linker and objcopy must not read as options.
std::string as_path_argument(const std::string& path) {
    // A relative "-o.img" becomes "./-o.img"; absolute and empty paths pass unchanged.
    return path.empty() || path[0] == '/' ? path : "./" + path;
}

// "out.img" gives ".", "a/b/c" gives "a/b". A file directly under the root needs its own case,
// since cutting at position 0 would leave an empty path.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Finds a missing stub file before minutes may be spent on compression. stat follows symbolic
// links, so linked files are accepted.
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

// Once this returns, code_size holds a value no larger than the 32-bit inflated size, so
// build_image may dereference it and narrow it without loss.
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

}  // namespace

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
