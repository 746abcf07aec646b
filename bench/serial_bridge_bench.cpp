// What the default mode costs, measured on the built program running on a
// pseudo-terminal against the virtual controller:
//
//  - the CPU that ncbridge uses on an idle line (it should sleep in the
//    kernel between its read waits, never poll in a loop);
//  - the time from the last byte of a program on the line to the
//    controller's cnc_dwnstart4 for it: the 500 ms of silence that ends a
//    program plus what storing it in temp.txt and opening the download take.
//
//   serial_bridge_bench [idle seconds (10)] [programs (10)]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "serial_bridge_bench: %s\n", what.c_str());
    std::exit(1);
}

// CPU time of a process in nanoseconds: schedstat counts it exactly,
// stat only in clock ticks.
long long cpu_nanoseconds(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    long long on_cpu = 0;
    if (schedstat >> on_cpu) return on_cpu;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stoll(field);
    }
    return ticks * 1000000000LL / ::sysconf(_SC_CLK_TCK);
}

class Bridge {
public:
    Bridge(const std::filesystem::path& dir, const std::string& port) {
        std::filesystem::create_directories(dir / "work");
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
        pid_ = ::fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            if (::chdir((dir / "work").c_str()) != 0) ::_exit(126);
            ::setenv("FOCAS_SIM_DIR", (dir / "memory").c_str(), 1);
            ::unsetenv("FOCAS_SIM_TRACE");
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::execl(NCBRIDGE_BINARY, NCBRIDGE_BINARY, "-p", port.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~Bridge() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    pid_t pid() const { return pid_; }

    // Reads the output until `text` appears after what was already seen;
    // returns when it arrived.
    Clock::time_point wait_for(const std::string& text, std::chrono::seconds timeout = 30s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            size_t at = output_.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return arrived_;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) fail("no \"" + text + "\" from ncbridge; it printed:\n" + output_);
            pollfd request{out_, POLLIN, 0};
            if (::poll(&request, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t got = ::read(out_, buffer, sizeof buffer);
            if (got <= 0) fail("ncbridge ended; it printed:\n" + output_);
            arrived_ = Clock::now();
            output_.append(buffer, static_cast<size_t>(got));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    size_t seen_ = 0;
    Clock::time_point arrived_;
};

// A program as a 4800-baud device sends it: 11 bits per character.
Clock::time_point send_paced(int master, const std::string& bytes) {
    const auto per_character = std::chrono::nanoseconds(11 * 1000000000LL / 4800);
    auto next = Clock::now();
    for (char byte : bytes) {
        std::this_thread::sleep_until(next);
        if (::write(master, &byte, 1) != 1) fail("write to the line");
        next += per_character;
    }
    return Clock::now();
}

std::string program(int number) {
    char head[64];
    std::snprintf(head, sizeof head, "%%\nO%04d (BENCH)\n", number);
    std::string text = head;
    for (int i = 0; i < 20; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "N%d G01 X%d. F500.\n", i * 10, i);
        text += line;
    }
    return text + "M30\n%\n";
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int programs = argc > 2 ? std::atoi(argv[2]) : 10;

    char dir_template[] = "/tmp/ncbridge-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) fail("mkdtemp");
    const std::filesystem::path dir = dir_template;
    int master = -1, device = -1;
    char device_path[256] = {};
    if (::openpty(&master, &device, device_path, nullptr, nullptr) != 0) fail("openpty");

    {
        Bridge bridge(dir, device_path);
        bridge.wait_for("Found no data!\n");

        const long long cpu_before = cpu_nanoseconds(bridge.pid());
        const auto idle_start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const double cpu_ms = static_cast<double>(cpu_nanoseconds(bridge.pid()) - cpu_before) / 1e6;
        const double wall_ms = milliseconds(Clock::now() - idle_start);
        std::printf("idle line, %d s: %.2f ms of CPU = %.3f %% of one core\n", idle_seconds, cpu_ms,
                    100.0 * cpu_ms / wall_ms);

        std::vector<double> latencies;
        for (int i = 0; i < programs; ++i) {
            const std::string text = program(1000 + i);
            const auto last_byte = send_paced(master, text);
            const auto started = bridge.wait_for("cnc_dwnstart4 ......  success\n");
            latencies.push_back(milliseconds(started - last_byte));
            bridge.wait_for("download nc file success.\n");
        }
        std::sort(latencies.begin(), latencies.end());
        std::printf("last byte of a program to cnc_dwnstart4, %d programs of %zu bytes at 4800 baud: "
                    "min %.1f ms, median %.1f ms, max %.1f ms\n",
                    programs, program(0).size(), latencies.front(), latencies[latencies.size() / 2],
                    latencies.back());
    }
    ::close(master);
    ::close(device);
    std::filesystem::remove_all(dir);
    return 0;
}
