#include "status/file_content.h"

#include "base/os.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace ncbridge::status {
namespace {

constexpr size_t read_chunk = 65536;

Status read_to_end(int fd, std::string& text, std::string_view context) {
    for (;;) {
        const size_t used = text.size();
        text.resize(used + read_chunk);
        Result<size_t> got = os::read_some(fd, text.data() + used, read_chunk, context);
        if (!got) {
            text.resize(used);
            return got.error();
        }
        text.resize(used + got.value());
        if (got.value() == 0) return success();
    }
}

// The first line gzip printed, without its "gzip: <file>: " prefix, which
// the caller's context already says.
std::string gzip_complaint(std::string said, const std::string& path) {
    said = said.substr(0, said.find('\n'));
    const std::string prefix = "gzip: " + path + ": ";
    if (said.rfind(prefix, 0) == 0) said.erase(0, prefix.size());
    return said;
}

struct Pipe {
    os::FileDescriptor read_end;
    os::FileDescriptor write_end;
};

Result<Pipe> make_pipe(std::string_view context) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return os::os_error(context, errno);
    return Pipe{os::FileDescriptor(ends[0]), os::FileDescriptor(ends[1])};
}

}  // namespace

Result<std::optional<FileContent>> read_file(const std::string& path) {
    Result<os::FileDescriptor> file = os::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (!file && os::last_errno() == ENOENT) return std::optional<FileContent>();
    if (!file) return file.error();
    Result<struct stat> status = os::file_status(file.value().get(), path);
    if (!status) return status.error();
    // A FIFO or device would block or never end.
    if (!S_ISREG(status.value().st_mode)) return Error::message(path + ": not a regular file");
    FileContent content;
    const timespec& modified = status.value().st_mtim;
    content.modified = TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(modified.tv_sec) +
                                                                             std::chrono::nanoseconds(modified.tv_nsec)));
    Status read = read_to_end(file.value().get(), content.text, path);
    if (!read) return read.error();
    return std::optional<FileContent>(std::move(content));
}

Result<std::string> read_gzip_file(const std::string& path) {
    Result<Pipe> output = make_pipe(path);
    if (!output) return output.error();
    Result<Pipe> complaints = make_pipe(path);
    if (!complaints) return complaints.error();

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, output.value().write_end.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, complaints.value().write_end.get(), 2);
    std::string file_argument = path;
    std::vector<char*> argv = {const_cast<char*>("gzip"), const_cast<char*>("-dc"), const_cast<char*>("--"),
                               file_argument.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "gzip", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return os::os_error(path + ": cannot run gzip", spawned);
    output.value().write_end.reset();
    complaints.value().write_end.reset();

    // gzip says little on standard error, far less than a pipe holds, so
    // reading its output first cannot leave it stuck on its complaints.
    std::string text;
    Status read = read_to_end(output.value().read_end.get(), text, path);
    // After a failed read gzip may still be writing: closing makes it stop
    // (SIGPIPE) instead of waiting for a reader that is gone.
    output.value().read_end.reset();
    std::string said;
    (void)read_to_end(complaints.value().read_end.get(), said, path);
    complaints.value().read_end.reset();
    int wait_status = 0;
    while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (!read) return read.error();
    // Status 2 is a warning only, such as trailing garbage after the data.
    if (WIFEXITED(wait_status) && (WEXITSTATUS(wait_status) == 0 || WEXITSTATUS(wait_status) == 2)) return text;
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 127) {
        return Error::message(path + ": cannot run gzip");
    }
    std::string complaint = gzip_complaint(std::move(said), path);
    if (complaint.empty()) {
        complaint = WIFEXITED(wait_status) ? "gzip -dc exited with status " + std::to_string(WEXITSTATUS(wait_status))
                                           : "gzip -dc ended by signal " + std::to_string(WTERMSIG(wait_status));
    }
    return Error::message(path + ": " + complaint);
}

}  // namespace ncbridge::status
