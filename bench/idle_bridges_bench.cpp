// What a box of many idle bridges costs: N copies of the built ncbridge, each
// on a pseudo-terminal of its own against the virtual controller, with
// metrics files as the service writes them, and nothing sent. Measured over
// a fixed interval once all listen:
//
//  - the CPU of all of them together, every thread included (schedstat);
//  - the wake-ups per bridge and second: the context switches of all their
//    threads (voluntary and not, from /proc/<pid>/task/*/status).
//
//   idle_bridges_bench [bridges (100)] [seconds (30)] [idle notices 0|1 (0)] [ncbridge binary]
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Process ids in start order, so index i here belongs to the directory "bridge" + i. A forked
// child holds a copy of this list, which is why it leaves through _exit and never through fail(),
// which would stop its siblings.
std::vector<pid_t> started;

// Signals every bridge before waiting for the first, so they shut down side by side and the wait
// is about that of the slowest, not the sum.
void stop_all() {
    for (pid_t pid : started) ::kill(pid, SIGTERM);
    for (pid_t pid : started) ::waitpid(pid, nullptr, 0);
    started.clear();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "idle_bridges_bench: %s\n", what.c_str());
    stop_all();
    std::exit(1);
}

// A file that does not exist yet reads as an empty string, so the start-up loop can poll for it
// without a separate check.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Both are running totals since each thread began; only the difference of two snapshots says
// something about the interval.
struct Usage {
    long long cpu_ns = 0;
    long long switches = 0;
};

// Every thread of every bridge.
Usage usage_of(const std::vector<pid_t>& pids) {
    Usage usage;
    for (pid_t pid : pids) {
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            std::ifstream schedstat(task.path() / "schedstat");
            long long on_cpu = 0;
            // The first number in schedstat is the thread's time on the CPU in nanoseconds.
            if (schedstat >> on_cpu) usage.cpu_ns += on_cpu;
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                // rfind with position 0 tests for a prefix. Both names are needed, as
                // "nonvoluntary" does not begin with "voluntary".
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                    line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                    usage.switches += std::stoll(line.substr(line.find(':') + 1));
                }
            }
        }
    }
    return usage;
}

pid_t start_bridge(const std::filesystem::path& dir, const std::string& port, const std::string& binary,
                   bool idle_notices) {
    // Made before the fork so the child can change into it; this also creates dir itself, where
    // the metrics, log and output files go.
    std::filesystem::create_directories(dir / "work");
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid > 0) return pid;
    if (::chdir((dir / "work").c_str()) != 0) ::_exit(126);
    // Names are collected first and unset afterwards, because unsetenv changes the array this loop
    // walks.
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string name(*entry, std::strcspn(*entry, "="));
        if (name.rfind("FOCAS_SIM_", 0) == 0 || name.rfind("NCBRIDGE_", 0) == 0 || name == "NOTIFY_SOCKET") {
            names.push_back(name);
        }
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
    ::setenv("FOCAS_SIM_DIR", (dir / "memory").c_str(), 1);
    ::setenv("FOCAS_SIM_LOG", (dir / "library.log").c_str(), 1);
    ::setenv("NCBRIDGE_METRICS_FILE", (dir / "metrics.prom").c_str(), 1);
    ::setenv("NCBRIDGE_IDLE_NOTICE", idle_notices ? "1" : "0", 1);
    // Output goes to a file, so no bridge can block on a full pipe, and main can quote it if the
    // bridge ends early.
    const int out = ::open((dir / "output.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(binary.c_str(), binary.c_str(), "-p", port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int bridges = argc > 1 ? std::atoi(argv[1]) : 100;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    const bool idle_notices = argc > 3 && std::string(argv[3]) == "1";
    // Absolute: each bridge starts in a working directory of its own.
    const std::string binary = std::filesystem::absolute(argc > 4 ? argv[4] : NCBRIDGE_BINARY).string();
    // atoi turns text that is no number into 0, which is rejected here, before any process or
    // directory exists.
    if (bridges < 1 || bridges > 500 || seconds < 1) {
        fail("usage: idle_bridges_bench [bridges 1..500] [seconds] [idle notices 0|1] [ncbridge binary]");
    }

    char dir_template[] = "/tmp/ncbridge-idle-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) fail("mkdtemp");
    const std::filesystem::path dir = dir_template;
    std::vector<int> masters;
    for (int i = 0; i < bridges; ++i) {
        int master = -1, device = -1;
        char device_path[256] = {};
        if (::openpty(&master, &device, device_path, nullptr, nullptr) != 0) fail("openpty");
        ::close(device);
        // The master end stays open until the bridges have stopped, since closing it would hang up
        // the line.
        masters.push_back(master);
        started.push_back(
            start_bridge(dir / ("bridge" + std::to_string(i)), device_path, binary, idle_notices));
    }

    // All listen once each has written a metrics file with its line up.
    const auto deadline = Clock::now() + 120s;
    // The bridges start side by side, so waiting for them in turn under one shared deadline is
    // enough.
    for (int i = 0; i < bridges; ++i) {
        const auto metrics = dir / ("bridge" + std::to_string(i)) / "metrics.prom";
        // The opening brace skips comment lines that merely mention the metric; the second search
        // looks for a closing brace with the value 1 after that point, whatever the labels are.
        while (read_file(metrics).find("ncbridge_line_up{") == std::string::npos ||
               read_file(metrics).find("} 1\n", read_file(metrics).find("ncbridge_line_up{")) ==
                   std::string::npos) {
            // With WNOHANG, 0 means the child still runs; anything else ends the wait at once
            // instead of at the deadline.
            if (::waitpid(started[static_cast<size_t>(i)], nullptr, WNOHANG) != 0) {
                fail("bridge " + std::to_string(i) + " ended: " +
                     read_file(dir / ("bridge" + std::to_string(i)) / "output.txt"));
            }
            if (Clock::now() > deadline) fail("bridge " + std::to_string(i) + " does not listen");
            std::this_thread::sleep_for(100ms);
        }
    }
    std::this_thread::sleep_for(2s);  // past the start's own work

    const Usage before = usage_of(started);
    const auto began = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage after = usage_of(started);
    // Measured rather than taken from the argument, as the sleep may overrun and the second scan
    // takes time too.
    const double wall_s = std::chrono::duration<double>(Clock::now() - began).count();

    const double cpu_ms = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e6;
    const double wakeups = static_cast<double>(after.switches - before.switches);
    // For example, 100 bridges using 600 ms in 30 s with 6000 switches give 2.00 % of one core and
    // 6000 / 100 / 30 = 2.00 wake-ups.
    std::printf("%d idle bridges, idle notices %s, %.0f s: CPU %.0f ms = %.2f %% of one core in all; "
                "%.2f wake-ups per bridge and second\n",
                bridges, idle_notices ? "on" : "off", wall_s, cpu_ms, 100.0 * cpu_ms / (wall_s * 1000.0),
                wakeups / bridges / wall_s);

    // The bridges must be gone before the directory is removed, because they keep their files in
    // it.
    stop_all();
    for (int master : masters) ::close(master);
    std::filesystem::remove_all(dir);
    return 0;
}
