// Runs the built ncbridge as a user would: a real process with its own
// working directory, environment and standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace ncbridge::testing {

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

enum class Output {
    captured,     // a pipe the test reads to the end
    closed,       // the descriptor is not open in the program
    broken_pipe,  // a pipe whose reading end is already closed
};

struct RunOptions {
    std::vector<std::string> arguments;
    // Added to the test's own environment; an empty value unsets the name.
    std::map<std::string, std::string> environment;
    std::filesystem::path working_directory;
    Output stdout_mode = Output::captured;
    Output stderr_mode = Output::captured;
    // Standard input for the program; by default /dev/null.
    int stdin_fd = -1;
    std::chrono::milliseconds timeout{30000};
    // Bytes of address space the program may use (RLIMIT_AS, or the guest's
    // reserved space under the emulator); 0 for no limit.
    size_t address_space_limit = 0;
    // The user and group the program runs as, with no supplementary groups;
    // none for the test's own.
    std::optional<std::pair<uid_t, gid_t>> user;
};

struct RunResult {
    std::string out;
    std::string err;
    int exit_status = -1;   // when the program exited
    int signal = 0;         // when a signal ended it
    bool timed_out = false; // killed by the harness
};

// The path of the built program and the folder of the stand-in library.
std::string ncbridge_path();
std::string standin_library_dir();

// Starts ncbridge (through the emulator in an emulated build) and returns
// its process id; its stdout and stderr go to the given descriptors.
pid_t spawn_ncbridge(const RunOptions& options, int stdout_fd, int stderr_fd);

// Runs ncbridge to the end (or the timeout) and collects what it printed.
RunResult run_ncbridge(const RunOptions& options);

// Environment that makes ncbridge load the shared library `library` before
// all others (LD_PRELOAD), so it can stand between the program and the C
// library. Under the emulator the library is loaded into the emulated
// program, not into the emulator.
std::map<std::string, std::string> preload_into_ncbridge(const std::filesystem::path& library);

// Environment for a run against the virtual controller whose program memory
// is `memory` and whose call trace goes to `trace`. The library's own log goes
// to library.log beside the trace, never to the system's log.
std::map<std::string, std::string> virtual_controller(const std::filesystem::path& memory,
                                                     const std::filesystem::path& trace);

}  // namespace ncbridge::testing
