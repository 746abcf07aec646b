// The default mode as a user runs it: the built program on one end of a
// pseudo-terminal, the test sending on the other end, the virtual controller
// registering what arrives.
#include "e2e_support.h"
#include "pseudo_terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace ncbridge::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const std::string started = "Statup focas proceess success.\n\n";
const std::string no_data = "Found no data!\n";
const std::string downloaded = "CncAdapter::download_file(): download nc file success.\n";

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// An NC program of about `lines` lines, with a zero byte and a DEL in a
// comment: the line carries any byte.
std::string nc_program(const std::string& number, int lines) {
    std::string text = "%\n" + number + " (SERIAL TEST)\n";
    for (int i = 0; i < lines; ++i) text += "N" + std::to_string(i * 10) + " G01 X" + std::to_string(i) + ".5 F200\r\n";
    text += std::string("(\0\x7f)\n", 5);
    return text + "M30\n%\n";
}

// CPU time (user and system) a process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stoll(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// ncbridge running in the default mode on the test's pseudo-terminal.
class SerialBridge : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    void start(std::map<std::string, std::string> extra = {}, std::string port = {}) {
        std::filesystem::create_directory(dir_ / "work");
        RunOptions options;
        options.arguments = {"-p", port.empty() ? pty_.path : port};
        options.environment = virtual_controller(dir_ / "memory", dir_ / "trace");
        for (auto& [name, value] : extra) options.environment[name] = value;
        options.working_directory = dir_ / "work";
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
        while (pump(Clock::now() + 10s)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the bridge ran until it was stopped";
        ::close(out_fd_);
        ::close(err_fd_);
    }

    std::string trace() const { return read_file(dir_ / "trace"); }
    std::string registered(const std::string& name) const { return read_file(dir_ / "memory" / name); }
    std::string temp_txt() const { return read_file(dir_ / "work" / "temp.txt"); }

    TempDir dir_;
    PseudoTerminal pty_;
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

TEST_F(SerialBridge, IdleLineSaysFoundNoDataTwiceASecondAndNothingElse) {
    start_and_wait_until_reading();
    const size_t before = count_of(err_, no_data);
    watch_for(3s);
    const size_t lines = count_of(err_, no_data) - before;
    EXPECT_GE(lines, 4u);
    EXPECT_LE(lines, 7u);
    stop();
    EXPECT_EQ(out_, started);
    EXPECT_EQ(err_.size(), count_of(err_, no_data) * no_data.size()) << err_;
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "temp.txt"));
}

TEST_F(SerialBridge, ProgramInSlowPiecesArrivesAsOneDownloadAndTheNextAfterSilenceAsAnother) {
    start_and_wait_until_reading();
    const std::string first = nc_program("O1234", 60);
    const std::string second = nc_program("O5678", 3);
    ASSERT_GT(first.size(), 1000u);
    pty_.send_paced(first, 64, 120ms);
    ASSERT_TRUE(wait_for(out_, downloaded)) << out_ << err_;
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 1u) << trace();
    EXPECT_EQ(registered("O1234"), first);
    EXPECT_EQ(temp_txt(), first);

    pty_.send(second);
    ASSERT_TRUE(wait_for(out_, downloaded, 2)) << out_ << err_;
    EXPECT_EQ(registered("O5678"), second);
    EXPECT_EQ(temp_txt(), second);
    EXPECT_TRUE(pty_.line_silent(100ms)) << "nothing is sent back on the line";
    stop();

    const std::string left_size = "CncAdapter::download_file(): cnc_download4 ...... left size = ";
    EXPECT_THAT(out_, HasSubstr("CncAdapter::download_file(): cnc_dwnstart4 ......  success\n" + left_size +
                                std::to_string(first.size()) + "\n"));
    EXPECT_EQ(count_of(out_, "cnc_dwnstart4 ......  success\n"), 2u);
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 2u);
    EXPECT_EQ(err_.size(), count_of(err_, no_data) * no_data.size()) << err_;
}

TEST_F(SerialBridge, FailedDownloadsAreReportedAndTheLoopGoesOn) {
    start_and_wait_until_reading();
    const std::string program = nc_program("O1", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;

    pty_.send("\xff\xfe not UTF-8\n");
    ASSERT_TRUE(wait_for(err_, "temp.txt: not valid UTF-8 at line 1, column 1 (byte 0xff)\n")) << err_;
    pty_.send(program);
    ASSERT_TRUE(wait_for(err_, "CncAdapter::download_file(): cnc_dwnend4 error.The same NC program has already been "
                               "registered!\n"))
        << err_;

    const std::string next = nc_program("O2", 2);
    pty_.send(next);
    ASSERT_TRUE(wait_for(out_, downloaded, 2)) << err_;
    EXPECT_EQ(registered("O2"), next);
    // The text that was not UTF-8 never reached the controller.
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 3u);
}

TEST_F(SerialBridge, TempTxtThatCannotBeWrittenIsReportedAndTheLoopGoesOn) {
    start_and_wait_until_reading();
    std::filesystem::create_directory(dir_ / "work" / "temp.txt");
    pty_.send(nc_program("O7", 2));
    ASSERT_TRUE(wait_for(err_, "temp.txt: Is a directory\n")) << err_;
    EXPECT_THAT(err_, HasSubstr("Received program dropped, it could not be stored: temp.txt: Is a directory\n"));
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));

    std::filesystem::remove(dir_ / "work" / "temp.txt");
    const std::string program = nc_program("O8", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O8"), program);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "memory" / "O7"));
}

TEST_F(SerialBridge, HungUpLineNeitherSpinsNorDownloads) {
    start_and_wait_until_reading();
    pty_.hang_up();
    const size_t before = count_of(err_, no_data);
    const auto cpu_before = cpu_time(pid_);
    watch_for(3s);
    const auto cpu_used = cpu_time(pid_) - cpu_before;
    const size_t lines = count_of(err_, no_data) - before;
    EXPECT_GE(lines, 4u);
    EXPECT_LE(lines, 7u) << "no more lines than an idle line gives";
    EXPECT_LT(cpu_used, 1s) << "a hung-up line is not polled in a loop";
    stop();
    EXPECT_EQ(out_, started);
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "temp.txt"));
}

TEST_F(SerialBridge, DeviceThatDoesNotExistIsAFatalStopAfterTheControllerConnection) {
    RunOptions options;
    options.arguments = {"-p", (dir_ / "ttyUSB9").string()};
    options.environment = virtual_controller(dir_ / "memory", dir_ / "trace");
    options.working_directory = dir_.path();
    RunResult r = run_ncbridge(options);
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.out, started);
    EXPECT_EQ(r.err, "Failed to open port " + (dir_ / "ttyUSB9").string() + ": No such file or directory\n");
    EXPECT_THAT(trace(), HasSubstr("cnc_allclibhndl3 address=127.0.0.1 port=8193 timeout=3\n"));
}

// Opens `path` as an unprivileged user would, in a child process; returns
// the errno of the open (0 when it succeeded), or -1 when privileges could
// not be dropped.
int unprivileged_open_error(const std::string& path) {
    const passwd* nobody = ::getpwnam("nobody");
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0) {
            if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                ::setuid(nobody->pw_uid) != 0) {
                ::_exit(255);
            }
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

TEST_F(SerialBridge, HoldsTheLineForItselfAgainstUnprivilegedProcesses) {
    ASSERT_EQ(::fchmod(pty_.slave, 0666), 0);
    const int before = unprivileged_open_error(pty_.path);
    if (before == -1) GTEST_SKIP() << "cannot drop privileges here";
    ASSERT_EQ(before, 0) << "the line is open to everyone before the bridge starts";
    start_and_wait_until_reading();
    EXPECT_EQ(unprivileged_open_error(pty_.path), EBUSY);
    // The line is still the bridge's: a program goes through as usual.
    const std::string program = nc_program("O9", 2);
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    EXPECT_EQ(registered("O9"), program);
}

}  // namespace
}  // namespace ncbridge::testing
