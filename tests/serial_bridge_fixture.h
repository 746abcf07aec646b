// The bridge as a user runs it, for end-to-end tests: the built program on
// one end of a pseudo-terminal, the test sending on the other end, the
// virtual controller registering what arrives.
#pragma once

#include "e2e_support.h"
#include "pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ncbridge::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string started = "Statup focas proceess success.\n\n";
inline const std::string no_data = "Found no data!\n";
inline const std::string downloaded = "CncAdapter::download_file(): download nc file success.\n";

inline size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// An NC program of about `lines` lines, with a zero byte and a DEL in a
// comment: the line carries any byte. Framed by '%', as a tape is.
inline std::string nc_program(const std::string& number, int lines) {
    std::string text = "%\n" + number + " (SERIAL TEST)\n";
    for (int i = 0; i < lines; ++i) text += "N" + std::to_string(i * 10) + " G01 X" + std::to_string(i) + ".5 F200\r\n";
    text += std::string("(\0\x7f)\n", 5);
    return text + "M30\n%";
}

// ncbridge running in the default mode on the test's pseudo-terminal.
class SerialBridge : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    void start(std::map<std::string, std::string> extra = {}, std::string port = {}) {
        std::filesystem::create_directories(dir_ / "work");
        RunOptions options;
        options.arguments = {"-p", port.empty() ? pty_.path : port};
        options.environment = virtual_controller(dir_ / "memory", dir_ / "trace");
        for (auto& [name, value] : extra) options.environment[name] = value;
        options.working_directory = dir_ / "work";
        options.user = user_;
        int out[2], err[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        pid_ = spawn_ncbridge(options, out[1], err[1]);
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }

    // Started and reading the line: the first wait has passed without data.
    void start_and_wait_until_reading(std::map<std::string, std::string> extra = {}) {
        start(std::move(extra));
        ASSERT_TRUE(wait_for(err_, no_data)) << err_;
    }

    // Reads the program's output until `text` has appeared `count` times.
    bool wait_for(const std::string& stream, const std::string& text, size_t count = 1,
                  std::chrono::milliseconds timeout = 30s) {
        const auto deadline = Clock::now() + timeout;
        while (count_of(stream, text) < count) {
            if (Clock::now() >= deadline || !pump(deadline)) return false;
        }
        return true;
    }

    // Reads the program's output for `duration`.
    void watch_for(std::chrono::milliseconds duration) {
        const auto deadline = Clock::now() + duration;
        while (Clock::now() < deadline && pump(deadline)) {
        }
    }

    // Ends the program as a service manager does, and collects what is left.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // A bridge a test held still goes on to its stop.
        ::kill(pid_, SIGCONT);
        while (pump(Clock::now() + 10s)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the bridge ran until it was stopped";
        ::close(out_fd_);
        ::close(err_fd_);
    }

    // Ends the program at once, as a power cut or the OOM killer would.
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ::close(out_fd_);
        ::close(err_fd_);
    }

    // Waits until the virtual controller's trace holds `text` `count` times.
    bool wait_for_trace(const std::string& text, size_t count = 1, std::chrono::milliseconds timeout = 60s) {
        const auto deadline = Clock::now() + timeout;
        while (count_of(trace(), text) < count) {
            if (Clock::now() >= deadline) return false;
            watch_for(50ms);
        }
        return true;
    }

    std::string trace() const { return read_file(dir_ / "trace"); }
    std::string registered(const std::string& name) const { return read_file(dir_ / "memory" / name); }
    std::string temp_txt() const { return read_file(dir_ / "work" / "temp.txt"); }
    std::vector<std::string> files_in(const std::string& folder) const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "work" / folder, ignored)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The order in which the virtual controller registered programs.
    std::vector<std::string> registrations() const {
        std::vector<std::string> names;
        std::istringstream lines(trace());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("registered ", 0) == 0) names.push_back(line.substr(11));
        }
        return names;
    }

    TempDir dir_;
    PseudoTerminal pty_;
    // The user the bridge runs as; none for the test's own.
    std::optional<std::pair<uid_t, gid_t>> user_;
    pid_t pid_ = -1;
    std::string out_, err_;

private:
    // One read from whichever stream has output; false once both are closed.
    bool pump(Clock::time_point deadline) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return true;
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready <= 0) return true;
        bool open = false;
        for (auto& [fd, text] : {std::pair{&fds[0], &out_}, std::pair{&fds[1], &err_}}) {
            if (fd->revents == 0) {
                open = true;
                continue;
            }
            char buffer[4096];
            ssize_t got = ::read(fd->fd, buffer, sizeof buffer);
            if (got > 0) {
                text->append(buffer, static_cast<size_t>(got));
                open = true;
            }
        }
        return open;
    }

    int out_fd_ = -1;
    int err_fd_ = -1;
};

// The end a service manager listens on: a datagram socket that collects
// what the bridge sends by the sd_notify protocol, with the time it came.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { ::close(fd_); }
    void drain() {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
            messages.emplace_back(Clock::now(), std::string(buffer, static_cast<size_t>(got)));
        }
    }
    // Collects for `duration`, each datagram stamped as it arrives.
    void collect_for(std::chrono::milliseconds duration) {
        const auto deadline = Clock::now() + duration;
        for (auto left = duration; left.count() > 0;
             left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())) {
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(left.count())) > 0) drain();
        }
    }
    size_t count(const std::string& part) const {
        return static_cast<size_t>(std::count_if(messages.begin(), messages.end(),
                                                 [&](const auto& m) { return m.second.find(part) != std::string::npos; }));
    }
    std::string last_status() const {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            const size_t at = it->second.find("STATUS=");
            if (at != std::string::npos) return it->second.substr(at + 7, it->second.find('\n', at) - at - 7);
        }
        return "";
    }
    std::vector<std::pair<Clock::time_point, std::string>> messages;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace ncbridge::testing
