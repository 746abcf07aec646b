/*
 * Runs the ncbridge binary as a child process for end-to-end tests and collects its output and
 * exit state. run_ncbridge makes two pipes, hands their write ends to spawn_ncbridge, then drains
 * the read ends until end of file or the deadline before it reaps the child. spawn_ncbridge builds
 * arguments and environment in the parent, and applies directory, limits, descriptors and user in
 * the child between fork and execve. The maps from virtual_controller and preload_into_ncbridge
 * have the shape of the environment overrides that spawn_ncbridge merges last.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ncbridge::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ncbridge-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string must be writable, and
    // afterwards it holds the real directory name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure through its argument, so a failed removal does not
    // throw out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string ncbridge_path() { return NCBRIDGE_BINARY; }
std::string standin_library_dir() { return NCBRIDGE_STANDIN_DIR; }

// The log is placed next to the trace: a trace at /tmp/a/trace.txt puts it at /tmp/a/library.log.
std::map<std::string, std::string> virtual_controller(const std::filesystem::path& memory,
                                                     const std::filesystem::path& trace) {
    return {{"FOCAS_SIM_DIR", memory.string()},
            {"FOCAS_SIM_TRACE", trace.string()},
            {"FOCAS_SIM_LOG", (trace.parent_path() / "library.log").string()}};
}

std::map<std::string, std::string> preload_into_ncbridge(const std::filesystem::path& library) {
    std::map<std::string, std::string> environment;
    if (std::string(NCBRIDGE_EMULATOR).empty()) {
        environment["LD_PRELOAD"] = library.string();
    } else {
        // Under an emulator, LD_PRELOAD in the plain environment would act on the emulator's own
        // process; QEMU_SET_ENV makes QEMU set it for the emulated program instead.
        environment["QEMU_SET_ENV"] = "LD_PRELOAD=" + library.string();
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime insists on coming first; the library only
    // passes reads on, through it.
    const char* options = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front, joined by a colon: detect_leaks=0 becomes
    // detect_leaks=0:verify_asan_link_order=0.
    environment["ASAN_OPTIONS"] =
        std::string(options != nullptr && *options != '\0' ? std::string(options) + ":" : "") +
        "verify_asan_link_order=0";
#endif
    return environment;
}

// Returns the child's pid without waiting, so the caller must reap it. A negative stdout_fd or
// stderr_fd means the child starts with that stream closed. Setup failures in the child show up as
// exit status 126, a failed execve as 127.
pid_t spawn_ncbridge(const RunOptions& options, int stdout_fd, int stderr_fd) {
    std::vector<std::string> argv_text;
    std::string emulator = NCBRIDGE_EMULATOR;
    if (!emulator.empty()) argv_text.push_back(emulator);
    argv_text.push_back(ncbridge_path());
    argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());

    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        size_t eq = text.find('=');
        if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // The tests choose every fault of the virtual controller themselves.
    for (auto it = env.begin(); it != env.end();) {
        // rfind with position 0 can match only at the start, so this is a prefix test. erase
        // returns the next iterator, which keeps the loop valid after a removal.
        it = it->first.rfind("FOCAS_SIM_", 0) == 0 || it->first == "CNC_DOWNLOAD_FOLDER" ? env.erase(it) : std::next(it);
    }
    // The emulator reserves the whole 32-bit space up front, so it would not
    // start under RLIMIT_AS; the space it reserves is the limit instead.
    if (options.address_space_limit != 0 && !emulator.empty()) {
        env["QEMU_RESERVED_VA"] = std::to_string(options.address_space_limit);
    }
    // Applied after the inherited variables are filtered, so a test's own values win. An empty
    // value removes the variable: HOME mapped to "" leaves the child without HOME.
    for (const auto& [name, value] : options.environment) {
        if (value.empty()) env.erase(name);
        else env[name] = value;
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);

    // These pointers refer into argv_text and env_text, so both vectors must be complete by now;
    // growing them later could move the strings.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The directory changes before execve, so a relative program path would be resolved
        // against the new directory.
        if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) ::_exit(126);
        if (options.address_space_limit != 0 && emulator.empty()) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        int in = options.stdin_fd >= 0 ? options.stdin_fd : ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
        else ::close(1);
        if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
        else ::close(2);
        // Every descriptor but the three standard ones is closed.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        // Groups and gid must change while the process still has its privileges; after setuid to
        // an ordinary user those calls would fail.
        if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(options.user->second) != 0 ||
                             ::setuid(options.user->first) != 0)) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

namespace {

// Owns both descriptors. Whoever closes an end early must set it to -1, or the destructor would
// close that number again, perhaps after it was reused.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
};

}  // namespace

RunResult run_ncbridge(const RunOptions& options) {
    Pipe out_pipe, err_pipe;
    auto child_fd = [](Output mode, Pipe& pipe) {
        if (mode == Output::closed) return -1;
        // With the only read end closed before the fork, the child's writes raise SIGPIPE or fail
        // with EPIPE.
        if (mode == Output::broken_pipe) {
            ::close(pipe.read_end);
            pipe.read_end = -1;
        }
        return pipe.write_end;
    };
    pid_t pid = spawn_ncbridge(options, child_fd(options.stdout_mode, out_pipe), child_fd(options.stderr_mode, err_pipe));
    ::close(out_pipe.write_end);
    // The parent's copies of the write ends have to go before reading starts, since a pipe reports
    // end of file only once every write end is closed.
    out_pipe.write_end = -1;
    ::close(err_pipe.write_end);
    err_pipe.write_end = -1;

    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::vector<std::pair<int, std::string*>> open_pipes;
    if (out_pipe.read_end >= 0) open_pipes.emplace_back(out_pipe.read_end, &result.out);
    if (err_pipe.read_end >= 0) open_pipes.emplace_back(err_pipe.read_end, &result.err);
    // Both pipes are polled together, so a child that fills one while the other is silent cannot
    // block against the parent.
    while (!open_pipes.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is worked out anew on each pass, so neither output nor an interrupted
        // poll extends the deadline. Output read before the kill stays in the result.
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        std::vector<pollfd> fds;
        for (auto& [fd, sink] : open_pipes) fds.push_back({fd, POLLIN, 0});
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Going backwards keeps the indexes of fds and open_pipes matched: erasing entry 1 leaves
        // entry 0 where it was.
        for (size_t i = fds.size(); i-- > 0;) {
            // A hang-up without data also sets revents; the read then returns 0 and the pipe is
            // dropped.
            if (fds[i].revents == 0) continue;
            char buffer[65536];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) open_pipes[i].second->append(buffer, static_cast<size_t>(got));
            else open_pipes.erase(open_pipes.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    int status = 0;
    // An empty body is enough: the call is simply repeated when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace ncbridge::testing
