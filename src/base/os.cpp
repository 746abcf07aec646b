/*
 * Wraps Linux system calls so that failures come back as Error values and most interrupted calls
 * are repeated. Calls go through the `system_calls` table, except some made directly, such as
 * eventfd, statvfs and readdir, which swapped entries do not reach. A failure usually passes
 * through `remember`, which stores errno for `last_errno` on the same thread and has `os_error`
 * build the text. `FileDescriptor` owns what `open` and `watch_folder` obtain, so early returns
 * close it. `Wakeup` builds on both: `signal` writes to an eventfd, which the wait functions then
 * see as readable.
 */
#include "base/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace ncbridge::os {
namespace {

// open is variadic, as is fcntl below, so its address does not fit the table's pointer with fixed
// parameters; a wrapper does.
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_fstat(int fd, struct stat* info) { return ::fstat(fd, info); }
int real_lstat(const char* path, struct stat* info) { return ::lstat(path, info); }
int real_ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
ssize_t real_pread(int fd, void* buffer, size_t size, off_t offset) { return ::pread(fd, buffer, size, offset); }
int real_set_lease(int fd, int type) { return ::fcntl(fd, F_SETLEASE, type); }

// One value per thread, so a failure elsewhere cannot replace it between a failed call and
// `last_errno`. Success does not clear it.
thread_local int last_error_number = 0;

// Takes errno by value, so library calls made while the text is built cannot change what is
// reported.
Error remember(std::string_view context, int error_number) {
    last_error_number = error_number;
    return os_error(context, error_number);
}

}  // namespace

SystemCalls real_system_calls() {
    // Filled by position: the order must match the members of SystemCalls. close and fsync have
    // the same type, so swapping those two would still compile.
    return SystemCalls{real_open,  ::close,  ::read,     ::write,         ::poll,
                       ::fsync,    ::rename, ::fchmod,   ::socket,        ::sendto,
                       ::mkdir,    ::unlink, real_fstat, ::flock,         ::opendir,
                       real_lstat, ::inotify_init1,      ::inotify_add_watch,
                       real_ftruncate, real_pread, real_set_lease};
}

SystemCalls system_calls = real_system_calls();

// Meaningful only after a failure on this same thread; before the first one it is 0.
int last_errno() { return last_error_number; }

// The process number separates running processes, the time separates a reused process number, and
// the count separates calls within one clock tick. The third call in process 812 gives "812-", the
// nanoseconds in hexadecimal, then "-2". The longest result needs 59 bytes with its terminator.
std::string unique_name_part() {
    static std::atomic<uint64_t> count{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char text[80];
    std::snprintf(text, sizeof text, "%ld-%llx-%llu", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                  static_cast<unsigned long long>(count++));
    return text;
}

// Only builds the error and leaves `last_errno` alone; an empty context gives the bare system
// message.
Error os_error(std::string_view context, int error_number) {
    std::string text(context);
    if (!text.empty()) text += ": ";
    text += std::strerror(error_number);
    return Error::of_kind(Error::Kind::os, std::move(text));
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check, assigning an object to itself would close its descriptor and keep -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int FileDescriptor::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Can be repeated, as the second call finds -1. The result of close is dropped; use `close` where
// it matters.
void FileDescriptor::reset() {
    if (fd_ >= 0) system_calls.close(fd_);
    fd_ = -1;
}

Status FileDescriptor::close(std::string_view context) {
    // Closing an object that holds nothing counts as success.
    if (fd_ < 0) return success();
    // Not repeated after EINTR: on Linux the descriptor is released anyway.
    const int result = system_calls.close(release());
    // `release` has already set the member to -1, so the destructor does not close the number
    // again, which by then could belong to another file.
    if (result != 0 && errno != EINTR) return remember(context, errno);
    return success();
}

Result<FileDescriptor> open(const char* path, int flags, mode_t mode) {
    for (;;) {
        // O_CLOEXEC is set in the same call, so another thread that forks and executes a program
        // in between cannot pass the descriptor on.
        int fd = system_calls.open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0) return FileDescriptor(fd);
        if (errno != EINTR) return remember(path, errno);
    }
}

// If write takes 4 of 10 bytes, the view shrinks to the remaining 6 and the loop goes on. Empty
// data succeeds without a call.
Status write_all(int fd, std::string_view data, std::string_view context) {
    while (!data.empty()) {
        ssize_t written = system_calls.write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return remember(context, errno);
        }
        // No progress and no errno: an error is reported, since repeating could loop forever.
        if (written == 0) return remember(context, EIO);
        data.remove_prefix(static_cast<size_t>(written));
    }
    return success();
}

Result<size_t> read_some(int fd, char* buffer, size_t size, std::string_view context) {
    for (;;) {
        ssize_t got = system_calls.read(fd, buffer, size);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return remember(context, errno);
    }
}

// With -1 as the wake-up descriptor `woken` cannot occur, so false means the time ran out.
Result<bool> wait_readable(int fd, std::chrono::milliseconds timeout, std::string_view context) {
    Result<Readiness> ready = wait_readable_or_woken(fd, -1, timeout, context);
    if (!ready) return ready.error();
    return ready.value() == Readiness::readable;
}

Result<Readiness> wait_readable_or_woken(int fd, int wake_fd, std::chrono::milliseconds timeout,
                                         std::string_view context) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Rounded up, so 0.4 ms left waits 1 ms; rounding down would poll with 0 and time out
        // before the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // After a signal the deadline may have passed already, and poll takes a negative timeout
        // as waiting without end.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd requests[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const nfds_t count = wake_fd >= 0 ? 2 : 1;
        int ready = system_calls.poll(requests, count, static_cast<int>(left.count()));
        // The wake-up wins when both are ready; unread input stays for the next wait. Any revents
        // bit counts, errors included.
        if (ready > 0) return count == 2 && requests[1].revents != 0 ? Readiness::woken : Readiness::readable;
        if (ready == 0) return Readiness::timed_out;
        if (errno != EINTR) return remember(context, errno);
    }
}

Result<struct stat> file_status(int fd, std::string_view context) {
    struct stat info {};
    if (system_calls.fstat(fd, &info) != 0) return remember(context, errno);
    return info;
}

Result<struct stat> link_status(const std::string& path) {
    struct stat info {};
    if (system_calls.lstat(path.c_str(), &info) != 0) return remember(path, errno);
    return info;
}

Result<FileDescriptor> watch_folder(const std::string& path, uint32_t events) {
    // Owned before the watch is added, so a failure there closes it on return.
    FileDescriptor watch(system_calls.inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch.is_open()) return remember("watching " + path, errno);
    if (system_calls.inotify_add_watch(watch.get(), path.c_str(), events) < 0) return remember(path, errno);
    return watch;
}

// The lock belongs to the open file description, so the caller keeps the descriptor open as long
// as it needs the lock.
Result<bool> try_lock_exclusive(int fd, std::string_view context) {
    for (;;) {
        if (system_calls.flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return remember(context, errno);
    }
}

Writers writers_of(int fd) {
    static std::once_flag lease_breaks_ignored;
    // Must come before the first lease: SIGIO would otherwise end the process by default. The
    // setting holds for the whole process.
    std::call_once(lease_breaks_ignored, [] { ::signal(SIGIO, SIG_IGN); });
    int result;
    do {
        result = system_calls.set_lease(fd, F_RDLCK);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        last_error_number = errno;
        // EAGAIN is the kernel's refusal because of a conflicting open; other errors say nothing
        // about writers. `last_errno` keeps the cause in both cases.
        return errno == EAGAIN ? Writers::some : Writers::unknown;
    }
    (void)system_calls.set_lease(fd, F_UNLCK);
    return Writers::none;
}

Status truncate(int fd, off_t length, std::string_view context) {
    for (;;) {
        if (system_calls.ftruncate(fd, length) == 0) return success();
        if (errno != EINTR) return remember(context, errno);
    }
}

// Of 100 bytes wanted at offset 1000, a first read of 60 leaves 40 to read at 1060. An error
// discards the count, though the buffer may be partly filled.
Result<size_t> read_at(int fd, char* buffer, size_t size, off_t offset, std::string_view context) {
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = system_calls.pread(fd, buffer + filled, size - filled, offset + static_cast<off_t>(filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return remember(context, errno);
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    return filled;
}

Status sync(int fd, std::string_view context) {
    for (;;) {
        if (system_calls.fsync(fd) == 0) return success();
        if (errno != EINTR) return remember(context, errno);
    }
}

// A read-only descriptor is enough for fsync, and O_DIRECTORY makes any other kind of file fail at
// open.
Status sync_directory(const std::string& path) {
    Result<FileDescriptor> dir = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (!dir) return dir.error();
    Status synced = sync(dir.value().get(), path);
    if (!synced) return synced;
    return dir.value().close(path);
}

Status rename(const std::string& from, const std::string& to) {
    if (system_calls.rename(from.c_str(), to.c_str()) == 0) return success();
    // The message names only the target, not `from`.
    return remember(to, errno);
}

Result<bool> make_directory(const std::string& path) {
    // The process's umask narrows these permissions.
    if (system_calls.mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) return false;
    return remember(path, errno);
}

Status remove_file(const std::string& path) {
    if (system_calls.unlink(path.c_str()) == 0 || errno == ENOENT) return success();
    return remember(path, errno);
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
    DIR* dir = system_calls.opendir(path.c_str());
    if (dir == nullptr) return remember(path, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it
    // starts at 0.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved first, because closedir may change errno.
    const int read_error = errno;
    ::closedir(dir);
    if (read_error != 0) return remember(path, read_error);
    return names;
}

Result<Wakeup> Wakeup::create() {
    // Starting at 0 makes it unreadable until signalled; nonblocking keeps `signal` from ever
    // waiting on a full counter.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return remember("creating a wake-up descriptor", errno);
    return Wakeup(FileDescriptor(fd));
}

// A failed wait also gives true. The counter is not read, so later waits return at once after a
// signal.
bool Wakeup::wait(std::chrono::milliseconds timeout) const {
    Result<bool> ready = wait_readable(fd_.get(), timeout, "");
    return !ready || ready.value();
}

void Wakeup::signal() const {
    const uint64_t one = 1;
    // A full counter is already readable, which is all a waiter needs.
    (void)write_all(fd_.get(), std::string_view(reinterpret_cast<const char*>(&one), sizeof one), "");
}

Result<uint64_t> free_space(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return remember(path, errno);
    // f_bavail counts units of f_frsize: 1000 units of 4096 give 4096000 bytes. The cast comes
    // first so the product is computed in 64 bits.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string group_name(gid_t gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    // The name points into `buffer`, so it is copied into the returned string before the buffer
    // goes. A lookup error falls back to the number, as an unknown group does.
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
    return std::to_string(gid);
}

}  // namespace ncbridge::os
