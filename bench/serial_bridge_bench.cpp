// What the default mode costs, measured on the built program running on a
// pseudo-terminal against the virtual controller:
//
//  - the CPU that ncbridge uses, all its threads together, on an idle line
//    (the receiving and the delivering thread should both sleep in the
//    kernel, never poll in a loop);
//  - the time from the closing '%' of a '%'-framed program to the
//    controller's cnc_dwnstart4 for it: such a program is complete at its
//    closing '%', so this is storing it in the outbox and handing it over;
//  - the time from the last byte of a program without '%' framing to its
//    cnc_dwnstart4: the 500 ms of silence that ends such a program, plus the
//    same;
//  - the resident memory after 100 and after all of many transfers, which
//    should stay flat.
//
// The moment of each controller call is taken from the virtual controller's
// call trace (FOCAS_SIM_TRACE), watched with inotify.
//
//   serial_bridge_bench [idle seconds (10)] [programs per latency (10)] [transfers (1000)]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The ncbridge started here, stopped also when the benchmark gives up.
pid_t running_bridge = -1;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "serial_bridge_bench: %s\n", what.c_str());
    if (running_bridge > 0) {
        ::kill(running_bridge, SIGTERM);
        ::waitpid(running_bridge, nullptr, 0);
    }
    std::exit(1);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CPU time of the whole process, every thread included. /proc/<pid>/stat
// counts it in clock ticks; the threads' schedstat files count it exactly.
struct CpuTime {
    long long ticks_ns = 0;
    long long exact_ns = 0;
    int threads = 0;
};

CpuTime cpu_time(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    CpuTime cpu;
    const std::string stat = read_file(proc / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    // Fields are counted from 3 (the state) on: 14 and 15 are user and
    // system time, 20 the number of threads.
    for (int i = 3; i <= 20 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stoll(field);
        if (i == 20) cpu.threads = std::stoi(field);
    }
    cpu.ticks_ns = ticks * 1000000000LL / ::sysconf(_SC_CLK_TCK);
    for (const auto& task : std::filesystem::directory_iterator(proc / "task")) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long on_cpu = 0;
        if (schedstat >> on_cpu) cpu.exact_ns += on_cpu;
    }
    return cpu;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    fail("no VmRSS for ncbridge");
}

// A file another process appends to, read as it grows. Finds a text after
// what was already found, and tells the moment its last byte was read.
class GrowingFile {
public:
    explicit GrowingFile(std::filesystem::path path) : path_(std::move(path)) {
        { std::ofstream create(path_, std::ios::app); }
        notify_ = ::inotify_init1(IN_CLOEXEC);
        if (notify_ < 0 || ::inotify_add_watch(notify_, path_.c_str(), IN_MODIFY) < 0) fail("inotify on " + path_.string());
        file_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (file_ < 0) fail("open " + path_.string());
    }
    ~GrowingFile() {
        ::close(file_);
        ::close(notify_);
    }
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;

    // `alive` is asked about once a second while nothing comes.
    Clock::time_point wait_for(const std::string& text, const std::function<bool()>& alive,
                               std::chrono::seconds timeout = 30s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            read_new();
            const size_t at = content_.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                const auto read = std::upper_bound(reads_.begin(), reads_.end(), seen_ - 1,
                                                   [](size_t offset, const Read& r) { return offset < r.end; });
                return read->time;
            }
            if (Clock::now() >= deadline || !alive()) {
                fail("no \"" + text + "\" in " + path_.filename().string() + " in time");
            }
            pollfd request{notify_, POLLIN, 0};
            if (::poll(&request, 1, 1000) > 0) {
                char events[4096];
                if (::read(notify_, events, sizeof events) < 0) fail("inotify read");
            }
        }
    }

private:
    void read_new() {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(file_, buffer, sizeof buffer);
            if (got <= 0) return;
            content_.append(buffer, static_cast<size_t>(got));
            reads_.push_back({content_.size(), Clock::now()});
        }
    }

    std::filesystem::path path_;
    int notify_ = -1;
    int file_ = -1;
    std::string content_;
    size_t seen_ = 0;
    // Where each read ended in content_, and when it was made.
    struct Read {
        size_t end;
        Clock::time_point time;
    };
    std::vector<Read> reads_;
};

class Bridge {
public:
    Bridge(const std::filesystem::path& dir, const std::string& port)
        : output_path_(dir / "output.txt"), output_(output_path_), trace_(dir / "trace.txt") {
        std::filesystem::create_directories(dir / "work");
        pid_ = ::fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            if (::chdir((dir / "work").c_str()) != 0) ::_exit(126);
            // Only the settings chosen here reach the bridge and the virtual
            // controller; the library's log stays out of /var/log.
            std::vector<std::string> names;
            for (char** entry = environ; *entry != nullptr; ++entry) {
                const std::string name(*entry, std::strcspn(*entry, "="));
                if (name.rfind("FOCAS_SIM_", 0) == 0 || name.rfind("NCBRIDGE_", 0) == 0 ||
                    name == "CNC_DOWNLOAD_FOLDER") {
                    names.push_back(name);
                }
            }
            for (const std::string& name : names) ::unsetenv(name.c_str());
            ::setenv("FOCAS_SIM_DIR", (dir / "memory").c_str(), 1);
            ::setenv("FOCAS_SIM_TRACE", (dir / "trace.txt").c_str(), 1);
            ::setenv("FOCAS_SIM_LOG", (dir / "library.log").c_str(), 1);
            // A file, not a pipe: nothing has to drain it while the benchmark
            // waits on the trace.
            const int out = ::open((dir / "output.txt").c_str(), O_WRONLY | O_APPEND);
            if (out < 0) ::_exit(126);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(NCBRIDGE_BINARY, NCBRIDGE_BINARY, "-p", port.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        running_bridge = pid_;
    }
    ~Bridge() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        running_bridge = -1;
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    pid_t pid() const { return pid_; }

    Clock::time_point wait_for_output(const std::string& text) { return output_.wait_for(text, alive()); }
    Clock::time_point wait_for_call(const std::string& text) { return trace_.wait_for(text, alive()); }

private:
    std::function<bool()> alive() {
        return [this] {
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
            running_bridge = -1;
            std::fprintf(stderr, "ncbridge ended; it printed:\n%s", read_file(output_path_).c_str());
            return false;
        };
    }

    std::filesystem::path output_path_;
    GrowingFile output_;
    GrowingFile trace_;
    pid_t pid_ = -1;
};

// A program as a 4800-baud device sends it: 11 bits per character. Returns
// when the byte at `mark` was written.
Clock::time_point send_paced(int master, const std::string& bytes, size_t mark) {
    const auto per_character = std::chrono::nanoseconds(11 * 1000000000LL / 4800);
    auto next = Clock::now();
    Clock::time_point marked;
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::this_thread::sleep_until(next);
        if (::write(master, &bytes[i], 1) != 1) fail("write to the line");
        if (i == mark) marked = Clock::now();
        next += per_character;
    }
    return marked;
}

void send_whole(int master, const std::string& bytes) {
    for (size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(master, bytes.data() + written, bytes.size() - written);
        if (n <= 0) fail("write to the line");
        written += static_cast<size_t>(n);
    }
}

std::string program_body(int number) {
    char head[64];
    std::snprintf(head, sizeof head, "O%05d (BENCH)\n", number);
    std::string text = head;
    for (int i = 0; i < 20; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "N%d G01 X%d. F500.\n", i * 10, i);
        text += line;
    }
    return text + "M30\n";
}

std::string framed(int number) { return "%\n" + program_body(number) + "%\n"; }

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report_latencies(const char* what, std::vector<double> latencies) {
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double share) {
        return latencies[static_cast<size_t>(std::ceil(share * static_cast<double>(latencies.size()))) - 1];
    };
    std::printf("%s, %zu programs: min %.1f ms, median %.1f ms, p90 %.1f ms, max %.1f ms\n", what, latencies.size(),
                latencies.front(), latencies[(latencies.size() - 1) / 2], at(0.9), latencies.back());
}

std::string registered(int number) {
    char line[64];
    std::snprintf(line, sizeof line, "registered O%05d\n", number);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // Each figure is seen as soon as it is measured, also in a log file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int programs = argc > 2 ? std::atoi(argv[2]) : 10;
    const int transfers = argc > 3 ? std::atoi(argv[3]) : 1000;
    if (idle_seconds < 1 || programs < 1 || programs > 9999 || transfers < 0 || transfers > 69999) {
        fail("usage: serial_bridge_bench [idle seconds] [programs 1..9999] [transfers 0..69999]");
    }

    char dir_template[] = "/tmp/ncbridge-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) fail("mkdtemp");
    const std::filesystem::path dir = dir_template;
    int master = -1, device = -1;
    char device_path[256] = {};
    if (::openpty(&master, &device, device_path, nullptr, nullptr) != 0) fail("openpty");

    {
        Bridge bridge(dir, device_path);
        bridge.wait_for_output("Found no data!\n");

        const CpuTime before = cpu_time(bridge.pid());
        const auto idle_start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const CpuTime after = cpu_time(bridge.pid());
        const double wall_ms = milliseconds(Clock::now() - idle_start);
        const double ticks_ms = static_cast<double>(after.ticks_ns - before.ticks_ns) / 1e6;
        const double exact_ms = static_cast<double>(after.exact_ns - before.exact_ns) / 1e6;
        std::printf("idle line, %d s, %d threads: %.0f ms of CPU by /proc/<pid>/stat = %.2f %% of one core "
                    "(%.2f ms by schedstat = %.3f %%)\n",
                    idle_seconds, after.threads, ticks_ms, 100.0 * ticks_ms / wall_ms, exact_ms,
                    100.0 * exact_ms / wall_ms);

        // Each program is sent once the one before it is through, the
        // controller's settling pause included, so the controller is free.
        std::vector<double> latencies;
        for (int i = 0; i < programs; ++i) {
            const std::string text = framed(10000 + i);
            const auto closing = send_paced(master, text, text.size() - 2);
            latencies.push_back(milliseconds(bridge.wait_for_call("cnc_dwnstart4 ") - closing));
            bridge.wait_for_call(registered(10000 + i));
            bridge.wait_for_output("download nc file success.\n");
        }
        report_latencies(("closing % to cnc_dwnstart4, " + std::to_string(framed(0).size()) +
                          "-byte %-framed programs at 4800 baud")
                             .c_str(),
                         latencies);

        latencies.clear();
        for (int i = 0; i < programs; ++i) {
            const std::string text = program_body(20000 + i);
            const auto last_byte = send_paced(master, text, text.size() - 1);
            latencies.push_back(milliseconds(bridge.wait_for_call("cnc_dwnstart4 ") - last_byte));
            bridge.wait_for_call(registered(20000 + i));
            bridge.wait_for_output("download nc file success.\n");
        }
        report_latencies(("last byte to cnc_dwnstart4, " + std::to_string(program_body(0).size()) +
                          "-byte unframed programs at 4800 baud")
                             .c_str(),
                         latencies);

        // Whole programs in one write each; the next goes out as soon as the
        // one before is registered, so it is received while the delivery
        // side pauses.
        if (transfers > 0) {
            const long start_kib = resident_kib(bridge.pid());
            std::vector<long> every_100_kib;
            const auto start = Clock::now();
            for (int i = 0; i < transfers; ++i) {
                send_whole(master, framed(30000 + i));
                bridge.wait_for_call(registered(30000 + i));
                if ((i + 1) % 100 == 0) every_100_kib.push_back(resident_kib(bridge.pid()));
            }
            for (int i = 0; i < transfers; ++i) bridge.wait_for_output("download nc file success.\n");
            const long end_kib = resident_kib(bridge.pid());
            std::printf("resident memory (VmRSS) over %d transfers in %.0f s: %ld KiB before the first, %ld KiB after "
                        "the last",
                        transfers, milliseconds(Clock::now() - start) / 1000.0, start_kib, end_kib);
            if (!every_100_kib.empty()) {
                std::printf("; growth from 100 to %d: %+ld KiB; every 100:", transfers, end_kib - every_100_kib.front());
                for (long kib : every_100_kib) std::printf(" %ld", kib);
            }
            std::printf("\n");
        }
    }
    ::close(master);
    ::close(device);
    std::filesystem::remove_all(dir);
    return 0;
}
