// The program's few contacts with the operating system: descriptors, reads,
// writes, waits, renames, folders, locks, datagrams and folder watches. Every call goes
// through `system_calls`, a seam that tests replace to inject EINTR, EIO and
// short writes, and to model a power cut at any call.
#pragma once

#include "base/result.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::os {

struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*fchmod)(int fd, mode_t mode);
    int (*socket)(int domain, int type, int protocol);
    ssize_t (*sendto)(int fd, const void* data, size_t size, int flags, const sockaddr* to, socklen_t to_size);
    int (*mkdir)(const char* path, mode_t mode);
    int (*unlink)(const char* path);
    int (*fstat)(int fd, struct stat* info);
    int (*flock)(int fd, int operation);
    DIR* (*opendir)(const char* path);
    int (*lstat)(const char* path, struct stat* info);
    int (*inotify_init1)(int flags);
    int (*inotify_add_watch)(int fd, const char* path, uint32_t events);
    int (*ftruncate)(int fd, off_t length);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    // fcntl(fd, F_SETLEASE, type).
    int (*set_lease)(int fd, int type);
};

// The calls in use; tests swap entries and restore them.
extern SystemCalls system_calls;
// The real calls, for restoring the seam.
SystemCalls real_system_calls();

// "context: system message" for the errno value `error_number`.
Error os_error(std::string_view context, int error_number);

// Owns one open descriptor and closes it once (close is not retried on EINTR:
// on Linux the descriptor is gone either way).
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release();
    void reset();
    // Closes now and reports what the system says, for files whose last
    // errors show only at close. The descriptor is gone either way.
    Status close(std::string_view context);

private:
    int fd_ = -1;
};

// Opens `path` (O_CLOEXEC is always added). The error names the path.
Result<FileDescriptor> open(const char* path, int flags, mode_t mode = 0666);

// Writes all of `data`, continuing after short writes and EINTR. On failure
// part of the data may have been written; the error carries errno's text and
// `last_errno()` tells which errno it was.
Status write_all(int fd, std::string_view data, std::string_view context);

// Reads what is available, up to `size` bytes, retrying EINTR. 0 means end of
// file (or a hung-up line).
Result<size_t> read_some(int fd, char* buffer, size_t size, std::string_view context);

// Waits until `fd` is readable or `timeout` has passed, sleeping in the
// kernel. A signal does not cut the wait short: the remaining time is
// recomputed from a monotonic deadline. True when readable (or when the
// descriptor reports hang-up or an error, which the next read then shows).
Result<bool> wait_readable(int fd, std::chrono::milliseconds timeout, std::string_view context);

// The outcome of waiting on a line together with a wake-up descriptor.
enum class Readiness { readable, timed_out, woken };

// As wait_readable, but also returns early, with `woken`, once `wake_fd`
// (an eventfd, see Wakeup) becomes readable. `wake_fd` < 0 means none.
Result<Readiness> wait_readable_or_woken(int fd, int wake_fd, std::chrono::milliseconds timeout,
                                         std::string_view context);

// What the system knows of an open file.
Result<struct stat> file_status(int fd, std::string_view context);

// What the system knows of the file at `path`, without following a symbolic
// link: a link is described as a link. Nothing is opened, so a FIFO or a
// device is not disturbed.
Result<struct stat> link_status(const std::string& path);

// A descriptor that reports the changes `events` (IN_* bits of inotify) in
// the folder `path`. It does not block: read_some on it gives the error
// EAGAIN (see last_errno) when no event is waiting.
Result<FileDescriptor> watch_folder(const std::string& path, uint32_t events);

// Takes an exclusive advisory lock on the open file without waiting: false
// when another open file description holds it.
Result<bool> try_lock_exclusive(int fd, std::string_view context);

// Whether any process holds a file open for writing.
enum class Writers {
    none,
    some,
    // Leases are not granted here: the caller is neither the file's owner
    // nor holds CAP_LEASE, or the file system has none.
    unknown,
};

// Asks whether a process holds the file open for writing, through `fd`
// opened read-only: the kernel refuses a read lease while any descriptor is
// open for writing. The lease is given back at once; a writer that opens the
// file in that instant breaks it, and the kernel tells that by SIGIO, which
// the first call makes this process ignore (no descriptor of the program is
// ever set to signal input).
Writers writers_of(int fd);

// Cuts the open file back to `length` bytes.
Status truncate(int fd, off_t length, std::string_view context);

// Reads up to `size` bytes from `offset` on without moving the file's
// position, retrying EINTR; fewer only at the end of the file.
Result<size_t> read_at(int fd, char* buffer, size_t size, off_t offset, std::string_view context);

// Flushes the file's data and metadata to the disk.
Status sync(int fd, std::string_view context);

// Makes a directory entry change (a rename, a new file) durable.
Status sync_directory(const std::string& path);

// Renames within one file system, replacing `to` atomically.
Status rename(const std::string& from, const std::string& to);

// Creates a directory; one that exists already is fine. True when this call
// created it, so the caller knows its parent needs a sync.
Result<bool> make_directory(const std::string& path);

// Removes a file; one that is already gone is fine.
Status remove_file(const std::string& path);

// The names in a directory, without "." and "..", in no particular order.
Result<std::vector<std::string>> list_directory(const std::string& path);

// A descriptor that one thread makes readable to wake another from a wait.
// Once signalled it stays readable.
class Wakeup {
public:
    static Result<Wakeup> create();
    void signal() const;
    // Sleeps up to `timeout`; true once signalled.
    bool wait(std::chrono::milliseconds timeout) const;
    int descriptor() const { return fd_.get(); }

private:
    explicit Wakeup(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

// Bytes an unprivileged user may still write on the file system of `path`.
Result<uint64_t> free_space(const std::string& path);

// The name of group `gid`, or its number when the system knows no name.
std::string group_name(gid_t gid);

// A part for a file name that no other call, in this process or any
// other, ever gives: the process, the time and a count.
std::string unique_name_part();

// The errno behind the most recent failed call of this module.
int last_errno();

}  // namespace ncbridge::os
