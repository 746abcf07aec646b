#include "base/console.h"

#include "base/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ncbridge::console {
namespace {

constexpr size_t out_buffer_limit = 64 * 1024;

[[noreturn]] void default_failure(Stream, const Error&) { std::_Exit(101); }

WriteFailureHandler failure_handler = default_failure;
std::string out_buffer;
// The bridge prints from two threads: each call's text goes out whole.
std::recursive_mutex output_mutex;

int descriptor(Stream stream) { return stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO; }

void write_through(Stream stream, std::string_view text) {
    Status written = os::write_all(descriptor(stream), text, "");
    // A stream that was closed before the program started is a sink.
    if (!written && os::last_errno() != EBADF) failure_handler(stream, written.error());
}

}  // namespace

std::string_view stream_name(Stream stream) { return stream == Stream::out ? "standard output" : "standard error"; }

void setup(WriteFailureHandler on_failure) {
    std::signal(SIGPIPE, SIG_IGN);
    // A standard descriptor that is not open would be handed to the next file
    // or device opened, and progress lines would land in temp.txt or on the
    // serial line. /dev/null holds its place, which also makes it a sink.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int placeholder = ::open("/dev/null", O_RDWR);
        if (placeholder >= 0 && placeholder != fd) ::close(placeholder);
    }
    failure_handler = on_failure;
}

void print(Stream stream, std::string_view text) {
    std::lock_guard lock(output_mutex);
    if (stream == Stream::err) {
        write_through(stream, text);
        return;
    }
    if (out_buffer.empty() && text.size() >= out_buffer_limit) {
        write_through(stream, text);
        return;
    }
    out_buffer.append(text);
    if (out_buffer.size() >= out_buffer_limit || text.find('\n') != std::string_view::npos) flush_out();
}

void flush_out() {
    std::lock_guard lock(output_mutex);
    if (out_buffer.empty()) return;
    // Cleared first, so a failure handler that prints does not see it again.
    std::string pending;
    pending.swap(out_buffer);
    write_through(Stream::out, pending);
    pending.clear();
    if (out_buffer.empty()) out_buffer.swap(pending);  // keeps the capacity
}

}  // namespace ncbridge::console
