// File and process helpers of the builder: reads of input files (their start, or all of them),
// the temporary files that never outlive a failed build, and running the linker and objcopy
// without a shell.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace mkzimg {

// A failure the builder reports as "mkzimg: <what>" and exits 1 on.
struct tool_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A regular file of at most `max_size` bytes, open for reading (`limit` says why, for the
// message); anything else is refused before any of it is read, and every message names the file
// (as `what` and its path) and the reason.
class input_file {
public:
    input_file(const std::string& path, const char* what, uint64_t max_size, const char* limit);
    ~input_file();
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    uint64_t size() const { return size_; }
    // Its first `length` bytes, all of it when it is shorter (and fewer if it shrank meanwhile).
    std::vector<uint8_t> read_start(uint64_t length) const;

private:
    std::string path_;
    const char* what_;
    int fd_;
    uint64_t size_;
};

// Reads a whole regular file of at most `max_size` bytes, as input_file opens it.
std::vector<uint8_t> read_whole_file(const std::string& path, const char* what, uint64_t max_size,
                                     const char* limit);

// Whether the two paths name one existing file (device and inode, links followed).
bool same_file(const std::string& a, const std::string& b);

void write_whole_file(const std::string& path, std::span<const uint8_t> bytes);

// A private folder for the build's intermediate files (payload object, linked ELF, flat image,
// and the finished image until it is put in place), removed with whatever it holds when the
// build ends, however it ends: an error, or an ending signal from outside, which also ends a
// running linker or objcopy with every process it started. One exists at a time.
class work_folder {
public:
    explicit work_folder(const std::string& parent);
    ~work_folder();
    work_folder(const work_folder&) = delete;
    work_folder& operator=(const work_folder&) = delete;
    std::string path_of(const char* name) const;  // name must be one of the fixed names below
    static constexpr const char* payload_object = "payload.o";
    static constexpr const char* linked_image = "image.elf";
    static constexpr const char* flat_image = "image.bin";
    static constexpr const char* finished_image = "image.efi";

private:
    std::string path_;
};

// Writes `bytes` to a new file in `work`, which must lie in the folder of `destination`, then
// renames it over `destination` in one step: `destination` is the old file or the new one,
// never a part, and a symbolic link there is itself replaced, its target left as it was. On
// any failure `destination` is untouched.
void replace_file(const work_folder& work, const std::string& destination, std::span<const uint8_t> bytes);

// Runs a program found on PATH (or given as a path) with these arguments, no shell in between,
// in a process group of its own; its output goes to ours. Fails with a message naming the
// program unless it exits with 0. An ending signal meanwhile ends the program's whole group
// (SIGTERM, then SIGKILL after a short grace), removes the work folder and ends this program by
// that signal.
void run_program(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace mkzimg
