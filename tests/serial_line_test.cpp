// The serial line over a pseudo-terminal, with the terminal calls watched
// through the seam. A pseudo-terminal keeps neither character size nor
// parity, so those are checked on the settings record the line writes.
#include "serial_line.h"

#include "pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ncbridge::serial {
namespace {

using namespace std::chrono_literals;
using ncbridge::testing::PseudoTerminal;
using Clock = std::chrono::steady_clock;

// A cooked terminal as a login shell leaves it, with the flow control and
// parity marking that must not survive.
termios cooked_terminal() {
    termios t{};
    t.c_iflag = BRKINT | ICRNL | IXON | IXOFF | IMAXBEL | IUTF8 | PARMRK | IGNPAR | ISTRIP | INLCR;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL | CRTSCTS | PARODD | B9600;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    return t;
}

TEST(SerialSettings, RawModePassesEveryByteUnchangedAndReturnsOnTheFirstByte) {
    const termios raw = raw_settings(cooked_terminal());
    EXPECT_EQ(raw.c_iflag & (BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY | PARMRK | IMAXBEL), 0u);
    EXPECT_EQ(raw.c_oflag & (OPOST | ONLCR | OCRNL), 0u);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(raw.c_cflag & PARENB, 0u);
    EXPECT_EQ(raw.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL)) << "receiver on, modem lines ignored";
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
}

TEST(SerialSettings, LineIs4800Baud7DataBitsEvenParity2StopBitsWithoutFlowControl) {
    const termios raw = raw_settings(cooked_terminal());
    const termios line = line_settings(raw);
    EXPECT_EQ(::cfgetispeed(&line), static_cast<speed_t>(B4800));
    EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B4800));
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_NE(line.c_cflag & PARENB, 0u);
    EXPECT_EQ(line.c_cflag & (PARODD | CMSPAR), 0u) << "even parity";
    EXPECT_NE(line.c_iflag & INPCK, 0u) << "parity checked on input";
    EXPECT_NE(line.c_iflag & PARMRK, 0u) << "a damaged character is marked";
    EXPECT_EQ(line.c_iflag & (IGNPAR | ISTRIP | IGNBRK | BRKINT), 0u) << "nothing damaged is dropped or hidden";
    EXPECT_NE(line.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY), 0u);
    // The second step leaves raw mode as it was.
    EXPECT_EQ(line.c_oflag, raw.c_oflag);
    EXPECT_EQ(line.c_lflag, raw.c_lflag);
    EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(line.c_cc[VMIN], 1);
    EXPECT_EQ(line.c_cc[VTIME], 0);
}


// Every terminal call the line makes, by name, with one step made to fail.
struct CallLog {
    std::vector<std::string> calls;
    std::string failing;  // the step that fails with EIO
    bool read_back_differs = false;
    int line_fd = -1;
    int open_flags = 0;
    termios last_written{};
    TerminalCalls real = real_terminal_calls();
    os::SystemCalls real_os = os::real_system_calls();
    int get_count = 0;
    int set_count = 0;

    bool fails(const std::string& step) {
        calls.push_back(step);
        if (step != failing) return false;
        errno = EIO;
        return true;
    }
};
CallLog* log_in_use = nullptr;

int logged_open(const char* path, int flags, mode_t mode) {
    int fd = log_in_use->real_os.open(path, flags, mode);
    log_in_use->calls.push_back("open");
    log_in_use->line_fd = fd;
    log_in_use->open_flags = flags;
    return fd;
}
int logged_close(int fd) {
    if (fd == log_in_use->line_fd) log_in_use->calls.push_back("close");
    return log_in_use->real_os.close(fd);
}
int logged_get(int fd, termios* settings) {
    const bool read_back = ++log_in_use->get_count > 1;
    if (log_in_use->fails(read_back ? "read back" : "get settings")) return -1;
    int rc = log_in_use->real.get_attributes(fd, settings);
    if (read_back && log_in_use->read_back_differs) settings->c_lflag |= ECHO;
    return rc;
}
int logged_set(int fd, const termios* settings) {
    const bool line = ++log_in_use->set_count > 1;
    if (log_in_use->fails(line ? "set line" : "set raw")) return -1;
    log_in_use->last_written = *settings;
    return log_in_use->real.set_attributes(fd, settings);
}
int logged_control(int fd, unsigned long request) {
    if (log_in_use->fails(request == TIOCEXCL ? "TIOCEXCL" : request == TIOCNXCL ? "TIOCNXCL" : "ioctl")) return -1;
    return log_in_use->real.control(fd, request);
}
int logged_lock(int fd, int operation) {
    if (log_in_use->fails("lock")) return -1;
    return log_in_use->real.lock(fd, operation);
}
int logged_get_flags(int fd) {
    if (log_in_use->fails("get flags")) return -1;
    return log_in_use->real.get_flags(fd);
}
int logged_set_flags(int fd, int flags) {
    if (log_in_use->fails((flags & O_NONBLOCK) == 0 ? "blocking reads" : "set flags")) return -1;
    return log_in_use->real.set_flags(fd, flags);
}

class SerialOpen : public ::testing::Test {
protected:
    void SetUp() override {
        log_in_use = &log;
        terminal_calls = {logged_get,       logged_set,   logged_control,
                          logged_get_flags, logged_set_flags, logged_lock,
                          real_terminal_calls().get_counters};
        os::system_calls.open = logged_open;
        os::system_calls.close = logged_close;
    }
    void TearDown() override {
        terminal_calls = real_terminal_calls();
        os::system_calls = os::real_system_calls();
        log_in_use = nullptr;
    }

    CallLog log;
    PseudoTerminal pty;
};

TEST_F(SerialOpen, RunsTheStepsInOrderAndEndsWithTheLineSettings) {
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    Result<SerialLine> line = SerialLine::open(pty.path.c_str());
    ASSERT_TRUE(line.ok()) << line.error().description();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"open", "TIOCEXCL", "lock", "get settings", "set raw",
                                                   "read back", "get flags", "blocking reads", "set line"}));
    EXPECT_EQ(log.open_flags & O_ACCMODE, O_RDWR);
    for (int flag : {O_NOCTTY, O_NONBLOCK, O_CLOEXEC}) EXPECT_NE(log.open_flags & flag, 0) << flag;

    // The record written last is the line format, built on the raw form of
    // what the device had.
    const termios expected = line_settings(raw_settings(before));
    EXPECT_TRUE(same_flags(log.last_written, expected));
    EXPECT_EQ(::cfgetispeed(&log.last_written), static_cast<speed_t>(B4800));
    EXPECT_EQ(::cfgetospeed(&log.last_written), static_cast<speed_t>(B4800));
    EXPECT_EQ(log.last_written.c_cc[VMIN], 1);
    EXPECT_EQ(log.last_written.c_cc[VTIME], 0);
    // What a pseudo-terminal keeps of it: raw mode and the speed.
    termios current{};
    ASSERT_EQ(::tcgetattr(pty.slave, &current), 0);
    EXPECT_EQ(current.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(::cfgetispeed(&current), static_cast<speed_t>(B4800));

    const int status = ::fcntl(line.value().descriptor(), F_GETFL);
    EXPECT_EQ(status & O_NONBLOCK, 0) << "reads block again once the line is set up";
}

struct OpenFailure {
    const char* step;
    bool read_back_differs;
    const char* description;
    std::vector<std::string> calls;
};
void PrintTo(const OpenFailure& failure, std::ostream* out) {
    *out << (failure.read_back_differs ? "read back differs" : failure.step);
}

class SerialOpenFailure : public SerialOpen, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(SerialOpenFailure, ReleasesTheClaimAndClosesTheDevice) {
    log.failing = GetParam().step;
    log.read_back_differs = GetParam().read_back_differs;
    Result<SerialLine> line = SerialLine::open(pty.path.c_str());
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().description(), GetParam().description);
    EXPECT_EQ(line.error().kind(), Error::Kind::os);
    EXPECT_EQ(log.calls, GetParam().calls);
}

const std::vector<std::string> through_read_back = {"open",    "TIOCEXCL", "lock",
                                                    "get settings", "set raw", "read back"};
std::vector<std::string> then(std::vector<std::string> calls, std::initializer_list<const char*> more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, SerialOpenFailure,
    ::testing::Values(
        OpenFailure{"TIOCEXCL", false, "claiming exclusive use: Input/output error", {"open", "TIOCEXCL", "close"}},
        OpenFailure{"lock", false, "locking the line: Input/output error",
                    {"open", "TIOCEXCL", "lock", "TIOCNXCL", "close"}},
        OpenFailure{"get settings", false, "reading the line settings: Input/output error",
                    {"open", "TIOCEXCL", "lock", "get settings", "TIOCNXCL", "close"}},
        // The raw write and its read-back have no error of their own: a
        // failure of either shows as a difference.
        OpenFailure{"set raw", false, "Settings did not apply correctly", then(through_read_back, {"TIOCNXCL", "close"})},
        OpenFailure{"read back", false, "Settings did not apply correctly", then(through_read_back, {"TIOCNXCL", "close"})},
        OpenFailure{"", true, "Settings did not apply correctly", then(through_read_back, {"TIOCNXCL", "close"})},
        OpenFailure{"get flags", false, "reading the descriptor flags: Input/output error",
                    then(through_read_back, {"get flags", "TIOCNXCL", "close"})},
        OpenFailure{"blocking reads", false, "switching to blocking reads: Input/output error",
                    then(through_read_back, {"get flags", "blocking reads", "TIOCNXCL", "close"})},
        OpenFailure{"set line", false, "setting 4800 baud, 7 data bits, even parity, 2 stop bits: Input/output error",
                    then(through_read_back, {"get flags", "blocking reads", "set line", "TIOCNXCL", "close"})}),
    [](const auto& param_info) {
        std::string name = param_info.param.read_back_differs ? "read back differs" : param_info.param.step;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        return name;
    });

TEST(SerialOpenDevice, GivesTheSystemsDescriptionForADeviceThatCannotBeUsed) {
    Result<SerialLine> missing = SerialLine::open("/nonexistent/ttyUSB9");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().description(), "No such file or directory");

    char file[] = "/tmp/ncbridge-not-a-tty-XXXXXX";
    int fd = ::mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    Result<SerialLine> regular = SerialLine::open(file);
    ::unlink(file);
    ASSERT_FALSE(regular.ok());
    EXPECT_EQ(regular.error().description(), "claiming exclusive use: Inappropriate ioctl for device");
}

TEST(SerialOpenDevice, ALineInUseIsRefusedAlsoToPrivilegedProcesses) {
    PseudoTerminal pty;
    Result<SerialLine> first = SerialLine::open(pty.path.c_str());
    ASSERT_TRUE(first.ok()) << first.error().description();
    // The exclusive claim stops unprivileged opens only; the lock stops all.
    ASSERT_EQ(::ioctl(first.value().descriptor(), TIOCNXCL), 0);
    Result<SerialLine> second = SerialLine::open(pty.path.c_str());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().description(), "the line is in use by another process, which holds its lock");
}

class SerialReceive : public ::testing::Test {
protected:
    void SetUp() override {
        Result<SerialLine> opened = SerialLine::open(pty.path.c_str());
        ASSERT_TRUE(opened.ok()) << opened.error().description();
        line.emplace(std::move(opened).value());
    }
    void TearDown() override { os::system_calls = os::real_system_calls(); }

    std::string receive(std::chrono::milliseconds wait = 2000ms) {
        LineRead read = line->receive(buffer, wait);
        EXPECT_NE(read.outcome, LineRead::Outcome::lost) << read.error->description();
        return std::string(buffer, read.size);
    }

    PseudoTerminal pty;
    std::optional<SerialLine> line;
    char buffer[4096];
};

TEST_F(SerialReceive, ReadsEveryByteUnchangedAndSendsNothingBack) {
    const std::string bytes("%\r\nO0001\0\x7f\x03\x1a\x11\x13\n", 14);
    ASSERT_EQ(::write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string got;
    while (got.size() < bytes.size()) {
        std::string more = receive();
        ASSERT_FALSE(more.empty());
        got += more;
    }
    EXPECT_EQ(got, bytes);
    pollfd echo{pty.master, POLLIN, 0};
    EXPECT_EQ(::poll(&echo, 1, 100), 0) << "nothing is echoed on the line";
}

TEST_F(SerialReceive, ARealFFIsEscapedSoNoByteCanPassForAnErrorMark) {
    ASSERT_EQ(::write(pty.master, "a\xff" "b", 3), 3);
    std::string got;
    while (got.size() < 4) got += receive();
    EXPECT_EQ(got, "a\xff\xff" "b");
}

TEST_F(SerialReceive, ReadsAtMostTheBufferAndLeavesTheRestForTheNextRead) {
    const std::string bytes(5000, 'x');
    ASSERT_EQ(::write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    size_t total = 0;
    while (total < bytes.size()) {
        LineRead read = line->receive(buffer, 2000ms);
        ASSERT_EQ(read.outcome, LineRead::Outcome::bytes);
        ASSERT_LE(read.size, sizeof buffer);
        total += read.size;
    }
    EXPECT_EQ(total, bytes.size());
}

TEST_F(SerialReceive, AQuietLineWaitsAndAWakeUpEndsTheWait) {
    const auto start = Clock::now();
    EXPECT_EQ(line->receive(buffer, 100ms).outcome, LineRead::Outcome::quiet);
    EXPECT_GE(Clock::now() - start, 100ms);
    Result<os::Wakeup> wake = os::Wakeup::create();
    ASSERT_TRUE(wake.ok());
    wake.value().signal();
    EXPECT_EQ(line->receive(buffer, 60s, wake.value().descriptor()).outcome, LineRead::Outcome::woken);
}

int failing_poll(pollfd*, nfds_t, int) {
    errno = EIO;
    return -1;
}
ssize_t failing_read(int, void*, size_t) {
    errno = EIO;
    return -1;
}

TEST_F(SerialReceive, AHungUpOrFailingLineIsLostAndSaysWhy) {
    os::system_calls.poll = failing_poll;
    LineRead read = line->receive(buffer, 100ms);
    EXPECT_EQ(read.outcome, LineRead::Outcome::lost);
    EXPECT_EQ(read.error->description(), "waiting for the line: Input/output error");
    os::system_calls = os::real_system_calls();

    ASSERT_EQ(::write(pty.master, "x", 1), 1);
    os::system_calls.read = failing_read;
    read = line->receive(buffer, 2000ms);
    EXPECT_EQ(read.outcome, LineRead::Outcome::lost);
    EXPECT_EQ(read.error->description(), "reading the line: Input/output error");
    os::system_calls = os::real_system_calls();
    EXPECT_EQ(receive(), "x") << "the byte is still there after the failed read";

    pty.hang_up();
    read = line->receive(buffer, 2000ms);
    EXPECT_EQ(read.outcome, LineRead::Outcome::lost);
    EXPECT_FALSE(line->counters().has_value()) << "a pseudo-terminal keeps no error counters";
}

}  // namespace
}  // namespace ncbridge::serial
