/*
 * Wraps POSIX file calls so that they return a Result or Status instead of setting errno. The
 * wrappers call through the replaceable table `system_calls`, retry when a signal interrupts open,
 * read, write or poll, and on failure go through remember(), which keeps the error number for
 * last_errno().
 */
#include "os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ncbridge::os {
namespace {

// ::open is variadic, so the table needs this function with fixed parameters to point at.
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// One value per thread, so a failure in one thread does not overwrite what another is about to
// read. Success does not clear it: it means something only right after a failed call.
thread_local int last_error_number = 0;

Error remember(std::string_view context, int error_number) {
    last_error_number = error_number;
    return os_error(context, error_number);
}

}  // namespace

SystemCalls real_system_calls() {
    return SystemCalls{real_open, ::close, ::read, ::write, ::poll, ::rename, ::fchmod, ::socket, ::sendto};
}

SystemCalls system_calls = real_system_calls();

int last_errno() { return last_error_number; }

Error os_error(std::string_view context, int error_number) {
    std::string text(context);
    if (!text.empty()) text += ": ";
    text += std::strerror(error_number);
    return Error::of_kind(Error::Kind::os, std::move(text));
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check a move onto itself would close the descriptor and leave -1 behind.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// The caller takes over closing the descriptor; reset() does nothing afterwards.
int FileDescriptor::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset() {
    if (fd_ >= 0) system_calls.close(fd_);
    fd_ = -1;
}

Result<FileDescriptor> open(const char* path, int flags, mode_t mode) {
    for (;;) {
        // O_CLOEXEC is added to every open, so a program started with exec does not inherit the
        // descriptor.
        int fd = system_calls.open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0) return FileDescriptor(fd);
        if (errno != EINTR) return remember(path, errno);
    }
}

Status write_all(int fd, std::string_view data, std::string_view context) {
    while (!data.empty()) {
        ssize_t written = system_calls.write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return remember(context, errno);
        }
        // A write that makes no progress is turned into an error, as the loop would otherwise
        // never end.
        if (written == 0) return remember(context, EIO);
        // A write may take only part of the data: if 4 of 10 bytes went out, the next round sends
        // the other 6. After an error, some bytes may therefore already have been written.
        data.remove_prefix(static_cast<size_t>(written));
    }
    return success();
}

Result<size_t> read_some(int fd, char* buffer, size_t size, std::string_view context) {
    for (;;) {
        ssize_t got = system_calls.read(fd, buffer, size);
        // A result of 0 is a success and means end of file; a short read is returned as it is.
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return remember(context, errno);
    }
}

Result<bool> wait_readable(int fd, std::chrono::milliseconds timeout, std::string_view context) {
    using Clock = std::chrono::steady_clock;
    // A fixed deadline keeps repeated signals from stretching the wait, since each retry polls
    // only for the time left.
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of giving up early. The clamp
        // below matters because a negative timeout makes poll wait forever.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd request{fd, POLLIN, 0};
        int ready = system_calls.poll(&request, 1, static_cast<int>(left.count()));
        // poll also reports a hang-up or an error this way, so the read that follows may return
        // end of file or fail.
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return remember(context, errno);
    }
}

}  // namespace ncbridge::os
