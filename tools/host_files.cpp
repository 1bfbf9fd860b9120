#include "host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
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

// What an ending signal must remove ("" while there is none), and the tool to end first: kept in
// a fixed buffer and plain flags, since the handler may make only async-signal-safe calls. The
// buffer changes only while the ending signals are held.
char cleanup_folder[PATH_MAX];
volatile sig_atomic_t ending_signal = 0;  // the first one received
volatile pid_t running_group = 0;         // the process group of the linker or objcopy while it runs

// How long a tool's group has, after SIGTERM, to end by itself before it gets SIGKILL.
constexpr long tool_grace_ms = 1000;
constexpr long group_poll_ms = 10;

// How deep a tool's own folders inside the work folder are followed; each level holds one
// buffer on the stack, so that the handler can use this too.
constexpr int max_folder_depth = 8;

// Removes whatever the open folder holds, folders of its own included. Async-signal-safe.
void remove_entries(int fd, int depth) {
    alignas(dirent64) char entries[4096];
    // Entries removed during a read may make it skip others: read again until none is left.
    for (bool removed = true; removed;) {
        removed = false;
        if (lseek(fd, 0, SEEK_SET) != 0) return;
        ssize_t n = 0;
        while ((n = getdents64(fd, entries, sizeof entries)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                if (unlinkat(fd, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (errno != EISDIR || depth >= max_folder_depth) continue;
                if (const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); sub >= 0) {
                    remove_entries(sub, depth + 1);
                    close(sub);
                }
                if (unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
            }
        }
    }
}

// Removes the folder and whatever it holds: a tool may leave files there under names of its own
// (a linker's temporary output), or folders of files. Async-signal-safe, for the handler too.
void remove_folder(const char* path) {
    if (const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        remove_entries(fd, 1);
        close(fd);
    }
    rmdir(path);
}

// The signals that end the program by default and come from outside it (a terminal, a parent,
// a resource limit). Each one removes the work folder and then ends the program as it would have.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};

sigset_t ending_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals) sigaddset(&set, sig);
    return set;
}

// Removes the work folder, if there is one, and raises `sig` again with its default action, which
// ends the program as soon as the signal is no longer held. Async-signal-safe.
void remove_work_folder_and_raise(int sig) {
    if (cleanup_folder[0]) remove_folder(cleanup_folder);
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_ending_signal(int sig) {
    if (!ending_signal) ending_signal = sig;
    // A running tool would go on writing into the folder: end its whole group, and leave the
    // rest to the main path, which the signal wakes from its wait for the tool (this program has
    // a single thread while a tool runs).
    if (const pid_t group = running_group; group > 0) {
        const int saved_errno = errno;
        kill(-group, SIGTERM);
        errno = saved_errno;
        return;
    }
    // No tool runs, so nothing but this program, stopped here, writes into the folder.
    remove_work_folder_and_raise(sig);
}

void arm_cleanup_on_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // What a tool leaves running when it ends becomes this program's child, so that the members
    // of its group can be reaped and seen gone, rather than linger as zombies nobody reaps.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    action.sa_mask = ending_signal_set();  // one handler at a time
    for (int sig : ending_signals) {
        // A signal the caller ignores (nohup, a background job) stays ignored.
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

// Holds the ending signals off while the cleanup state changes, so that the handler never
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

// Reaps the group's members that are this program's children and says whether the whole group
// has ended, waiting for it up to `limit_ms` (or for good, when negative).
bool wait_for_group(pid_t group, long limit_ms) {
    for (long waited = 0;; waited += group_poll_ms) {
        while (waitpid(-group, nullptr, WNOHANG) > 0) {
        }
        if (kill(-group, 0) != 0 && errno == ESRCH) return true;
        if (limit_ms >= 0 && waited >= limit_ms) return false;
        const timespec pause{0, group_poll_ms * 1000000};
        nanosleep(&pause, nullptr);
    }
}

// After an ending signal that came while a tool ran (and had its group sent SIGTERM): once the
// whole group has ended, by itself or by SIGKILL after the grace, removes the work folder and
// ends this program by that signal.
[[noreturn]] void end_by_signal(pid_t group) {
    const sigset_t set = ending_signal_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (!wait_for_group(group, tool_grace_ms)) {
        kill(-group, SIGKILL);
        wait_for_group(group, -1);
    }
    running_group = 0;
    const int sig = ending_signal;
    remove_work_folder_and_raise(sig);  // the signal stays held until the mask opens
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + sig);
}

// The size check leaves room for the terminating NUL: at most PATH_MAX - 1 characters fit.
void copy_path(char (&slot)[PATH_MAX], const std::string& path) {
    if (path.size() >= PATH_MAX) throw tool_error(format_text("path too long: %s", path.c_str()));
    std::memcpy(slot, path.c_str(), path.size() + 1);
}

// write may accept only part of the bytes, so the loop goes on from what is done. A result of 0
// counts as failure, since retrying it could loop forever.
void write_all(int fd, std::span<const uint8_t> bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw tool_error(format_text("cannot write %s: %s", path.c_str(), std::strerror(errno)));
        done += static_cast<size_t>(n);
    }
}

// A new file of these bytes, synced to the disk when `durable`.
void write_new_file(const std::string& path, std::span<const uint8_t> bytes, mode_t mode, bool durable) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw tool_error(format_text("cannot create %s: %s", path.c_str(), std::strerror(errno)));
    try {
        write_all(fd, bytes, path);
        if (durable && fsync(fd) != 0)
            throw tool_error(format_text("cannot write %s: %s", path.c_str(), std::strerror(errno)));
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0) throw tool_error(format_text("cannot write %s: %s", path.c_str(), std::strerror(errno)));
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
    write_new_file(path, bytes, 0600, false);
}

work_folder::work_folder(const std::string& parent) {
    std::string pattern = parent + "/.mkzimg-XXXXXX";
    // Every file in it is named to the linker and objcopy by its whole path.
    for (const char* name : {payload_object, linked_image, flat_image, finished_image})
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
}

work_folder::~work_folder() {
    const signals_held held;
    remove_folder(path_.c_str());
    cleanup_folder[0] = 0;
}

std::string work_folder::path_of(const char* name) const { return path_ + "/" + name; }

void replace_file(const work_folder& work, const std::string& destination, std::span<const uint8_t> bytes) {
    // With the mode any new file gets (0666 less the umask); until the rename only we can reach it.
    const std::string finished = work.path_of(work_folder::finished_image);
    write_new_file(finished, bytes, 0666, true);
    if (rename(finished.c_str(), destination.c_str()) != 0)
        throw tool_error(format_text("cannot rename %s to %s: %s", finished.c_str(), destination.c_str(),
                                     std::strerror(errno)));
}

void run_program(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    arm_cleanup_on_signals();
    // The signals that end the build stay blocked from the spawn until running_group is set,
    // so that the handler always knows about a tool that exists. The tool leads a group of its
    // own: a terminal's ^C reaches this program alone, which ends the group when it is ready to.
    pid_t pid = 0;
    int e = 0;
    {
        const signals_held held;
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setsigmask(&attributes, &held.previous());
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        e = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (e == 0) running_group = pid;
    }
    if (e != 0)
        throw tool_error(format_text("cannot run %s: %s", program.c_str(), std::strerror(e)));
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR && !ending_signal) {
    }
    const int wait_error = errno;
    {
        const signals_held held;
        if (ending_signal) end_by_signal(pid);
        running_group = 0;
    }
    if (waited < 0)
        throw tool_error(format_text("cannot wait for %s: %s", program.c_str(), std::strerror(wait_error)));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status))
        throw tool_error(format_text("%s failed (exit status %d)", program.c_str(), WEXITSTATUS(status)));
    throw tool_error(format_text("%s was killed by signal %d", program.c_str(),
                                 WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace mkzimg
