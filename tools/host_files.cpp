#include "host_files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "text.h"

extern char** environ;

namespace mkzimg {
namespace {

// What a terminating signal must remove: kept in fixed buffers, since the handler may only
// make async-signal-safe calls.
constexpr int max_cleanup_files = 4;
char cleanup_files[max_cleanup_files][PATH_MAX];
char cleanup_folder[PATH_MAX];
volatile sig_atomic_t cleanup_armed = 0;
volatile pid_t running_child = 0;  // the linker or objcopy while it runs

void remove_leftovers() {
    for (auto& file : cleanup_files)
        if (file[0]) unlink(file);
    if (cleanup_folder[0]) rmdir(cleanup_folder);
}

// The signals that end the program by default and come from outside it (a terminal, a parent,
// a resource limit). Each one removes the leftovers and then ends the program as it would have.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};

sigset_t ending_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals) sigaddset(&set, sig);
    return set;
}

void on_terminating_signal(int sig) {
    // A child would go on writing into the folder being removed: end it first.
    if (const pid_t child = running_child; child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    if (cleanup_armed) remove_leftovers();
    signal(sig, SIG_DFL);
    raise(sig);
}

void arm_cleanup_on_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = on_terminating_signal;
    action.sa_mask = ending_signal_set();  // one handler at a time
    for (int sig : ending_signals) {
        // A signal the caller ignores (nohup, a background job) stays ignored.
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

// Holds the ending signals off while the leftovers list changes, so that the handler never
// sees it half written.
class signals_held {
public:
    signals_held() {
        const sigset_t set = ending_signal_set();
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
    const sigset_t& previous() const { return previous_; }

private:
    sigset_t previous_;
};

void copy_path(char (&slot)[PATH_MAX], const std::string& path) {
    if (path.size() >= PATH_MAX) throw tool_error(format_text("path too long: %s", path.c_str()));
    std::memcpy(slot, path.c_str(), path.size() + 1);
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void write_all(int fd, std::span<const uint8_t> bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw tool_error(format_text("cannot write %s: %s", path.c_str(), std::strerror(errno)));
        done += static_cast<size_t>(n);
    }
}

mode_t default_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

input_file::input_file(const std::string& path, const char* what, uint64_t max_size, const char* limit)
    : path_(path), what_(what) {
    // Non-blocking, so that a FIFO or a device is refused at once rather than waited on.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw tool_error(format_text("cannot open %s %s: %s", what, path.c_str(), std::strerror(errno)));
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd_);
        throw tool_error(format_text("%s %s is not a regular file", what, path.c_str()));
    }
    const int flags = fcntl(fd_, F_GETFL);
    if (flags != -1) (void)fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ > max_size) {
        close(fd_);
        throw tool_error(format_text("%s %s is too large: %llu bytes, more than %llu (%s)", what, path.c_str(),
                                     static_cast<unsigned long long>(size_),
                                     static_cast<unsigned long long>(max_size), limit));
    }
}

input_file::~input_file() { close(fd_); }

std::vector<uint8_t> input_file::read_start(uint64_t length) const {
    length = std::min(length, size_);
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        throw tool_error(format_text("cannot read %s %s: out of memory for its %llu bytes", what_, path_.c_str(),
                                     static_cast<unsigned long long>(length)));
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw tool_error(format_text("cannot read %s %s: %s", what_, path_.c_str(), std::strerror(errno)));
        if (n == 0) break;  // the file shrank while we read it
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::vector<uint8_t> read_whole_file(const std::string& path, const char* what, uint64_t max_size,
                                     const char* limit) {
    const input_file file(path, what, max_size, limit);
    return file.read_start(file.size());
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void write_whole_file(const std::string& path, std::span<const uint8_t> bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw tool_error(format_text("cannot create %s: %s", path.c_str(), std::strerror(errno)));
    try {
        write_all(fd, bytes, path);
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0) throw tool_error(format_text("cannot write %s: %s", path.c_str(), std::strerror(errno)));
}

work_folder::work_folder(const std::string& parent) {
    std::string pattern = parent + "/.mkzimg-XXXXXX";
    // Every name the handler may have to remove must fit its buffers before anything is made.
    for (const char* name : {payload_object, linked_image, flat_image})
        if (pattern.size() + 1 + std::strlen(name) >= PATH_MAX)
            throw tool_error(format_text("cannot create a temporary folder in %s: the path is too long",
                                         parent.c_str()));
    arm_cleanup_on_signals();
    const signals_held held;
    if (!mkdtemp(pattern.data()))
        throw tool_error(format_text("cannot create a temporary folder in %s: %s", parent.c_str(),
                                     std::strerror(errno)));
    path_ = pattern;
    copy_path(cleanup_folder, path_);
    copy_path(cleanup_files[0], path_of(payload_object));
    copy_path(cleanup_files[1], path_of(linked_image));
    copy_path(cleanup_files[2], path_of(flat_image));
    cleanup_armed = 1;
}

work_folder::~work_folder() {
    const signals_held held;
    for (const char* name : {payload_object, linked_image, flat_image}) unlink(path_of(name).c_str());
    rmdir(path_.c_str());
    for (int i = 0; i < 3; ++i) cleanup_files[i][0] = 0;
    cleanup_folder[0] = 0;
    cleanup_armed = cleanup_files[3][0] != 0;
}

std::string work_folder::path_of(const char* name) const { return path_ + "/" + name; }

void replace_file(const std::string& destination, std::span<const uint8_t> bytes) {
    const std::string folder = folder_of(destination);
    std::string temp = folder + "/." + base_name_of(destination) + ".tmp-XXXXXX";
    arm_cleanup_on_signals();
    int fd = -1;
    {
        const signals_held held;
        copy_path(cleanup_files[3], temp);  // the name must fit the handler's buffer before the file is made
        fd = mkstemp(temp.data());
        if (fd < 0) {
            const int e = errno;
            cleanup_files[3][0] = 0;
            throw tool_error(format_text("cannot create a temporary file in %s: %s", folder.c_str(),
                                         std::strerror(e)));
        }
        copy_path(cleanup_files[3], temp);
        cleanup_armed = 1;
    }
    auto forget = [&] {
        const signals_held held;
        cleanup_files[3][0] = 0;
        cleanup_armed = cleanup_folder[0] != 0;
    };
    try {
        write_all(fd, bytes, temp);
        if (fchmod(fd, default_file_mode()) != 0 || fsync(fd) != 0)
            throw tool_error(format_text("cannot write %s: %s", temp.c_str(), std::strerror(errno)));
    } catch (...) {
        close(fd);
        unlink(temp.c_str());
        forget();
        throw;
    }
    if (close(fd) != 0) {
        const int e = errno;
        unlink(temp.c_str());
        forget();
        throw tool_error(format_text("cannot write %s: %s", temp.c_str(), std::strerror(e)));
    }
    if (rename(temp.c_str(), destination.c_str()) != 0) {
        const int e = errno;
        unlink(temp.c_str());
        forget();
        throw tool_error(format_text("cannot rename %s to %s: %s", temp.c_str(), destination.c_str(),
                                     std::strerror(e)));
    }
    forget();
}

void run_program(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The signals that end the build stay blocked from the spawn until running_child is set,
    // so that the handler always knows about a child that exists.
    pid_t pid = 0;
    int e = 0;
    {
        const signals_held held;
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setsigmask(&attributes, &held.previous());
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        e = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (e == 0) running_child = pid;
    }
    if (e != 0)
        throw tool_error(format_text("cannot run %s: %s", program.c_str(), std::strerror(e)));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            running_child = 0;
            throw tool_error(format_text("cannot wait for %s: %s", program.c_str(), std::strerror(errno)));
        }
    }
    running_child = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status))
        throw tool_error(format_text("%s failed (exit status %d)", program.c_str(), WEXITSTATUS(status)));
    throw tool_error(format_text("%s was killed by signal %d", program.c_str(),
                                 WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace mkzimg
