// The serial line over a pseudo-terminal, with the terminal calls watched
// through the seam. A pseudo-terminal keeps neither character size nor
// parity, so those are checked on the settings record the line writes.
#include "line/serial_line.h"

#include "line/arbitrary_rate.h"
#include "pseudo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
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
    // Most of these input flags change, drop or act on bytes, so a raw form that forgot one would
    // show it in the tests below.
    termios t{};
    t.c_iflag = BRKINT | ICRNL | IXON | IXOFF | IMAXBEL | IUTF8 | PARMRK | IGNPAR | ISTRIP | INLCR;
    t.c_oflag = OPOST | ONLCR;
    // PARODD is on although PARENB is not. Even parity therefore comes out right only if the line
    // settings clear PARODD as well as set PARENB.
    t.c_cflag = CS8 | CREAD | HUPCL | CRTSCTS | PARODD | B9600;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    // With a minimum of 0 and a timer of 5, a read returns empty after half a second. Raw mode
    // must replace both values, or silence would look like the end of the input.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    return t;
}

TEST(SerialSettings, RawModePassesEveryByteUnchangedAndReturnsOnTheFirstByte) {
    // The cooked record is the worst start for this check: a flag that was off from the beginning
    // would prove nothing about being cleared.
    const termios raw = raw_settings(cooked_terminal());
    EXPECT_EQ(raw.c_iflag & (BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY | PARMRK | IMAXBEL), 0u);
    EXPECT_EQ(raw.c_oflag & (OPOST | ONLCR | OCRNL), 0u);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(raw.c_cflag & PARENB, 0u);
    // CLOCAL keeps the line usable when the other end raises no carrier; without CREAD nothing
    // would be received at all.
    EXPECT_EQ(raw.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL)) << "receiver on, modem lines ignored";
    // A minimum of 1 with no timer makes a blocking read return as soon as one byte is there, with
    // no wait for more.
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
}

TEST(SerialSettings, LineIs4800Baud7DataBitsEvenParity2StopBitsWithoutFlowControl) {
    const termios raw = raw_settings(cooked_terminal());
    // The settings are built in two steps: the raw form first, then the line format on top of it.
    // The checks below cover both what the second step adds and what it must leave alone.
    const termios line = line_settings(raw, LineSettings{});
    EXPECT_EQ(::cfgetispeed(&line), static_cast<speed_t>(B4800));
    EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B4800));
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_NE(line.c_cflag & PARENB, 0u);
    // CMSPAR would turn even or odd parity into space or mark parity, so it has to be off along
    // with PARODD.
    EXPECT_EQ(line.c_cflag & (PARODD | CMSPAR), 0u) << "even parity";
    EXPECT_NE(line.c_iflag & INPCK, 0u) << "parity checked on input";
    // Raw mode cleared PARMRK and the line format sets it again. With INPCK on but no marking, a
    // damaged character would read as a zero byte, which a sender may also send as data.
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
    // Makes the read-back after the raw write report a flag that raw mode clears, although each
    // call succeeds.
    bool read_back_differs = false;
    // What the driver reports after the line settings, when it does not
    // keep what was set: a rate code, the rate termios2 gives, or changes to
    // the record.
    std::optional<speed_t> kept_named_rate;
    std::optional<uint32_t> kept_rate;
    // The bits to clear are taken out before the bits to set are put in, so clearing CSIZE and
    // setting CS7 replaces the character size instead of mixing two sizes.
    tcflag_t kept_cflag_cleared = 0;
    tcflag_t kept_cflag_set = 0;
    // Set by the logged open, so that the logged close can tell the line's descriptor from others
    // closed through the same seam.
    int line_fd = -1;
    int open_flags = 0;
    termios last_written{};
    std::optional<uint32_t> rate_set;
    int modem_lines_raised = 0;
    int modem_lines_errno = ENOTTY;  // as a pseudo-terminal answers
    // The logged functions forward to these copies. Going through the seam instead would call the
    // logged function again without end.
    TerminalCalls real = real_terminal_calls();
    os::SystemCalls real_os = os::real_system_calls();
    int get_count = 0;
    int set_count = 0;

    // The step is recorded before it is made to fail, so a failing step is still the last attempt
    // seen in the list, ahead of the clean-up. EIO is what gives the "Input/output error" in the
    // expected descriptions.
    bool fails(const std::string& step) {
        calls.push_back(step);
        if (step != failing) return false;
        errno = EIO;
        return true;
    }
};
// The seam entries are plain functions without a context argument, so they reach the log of the
// running test through this pointer.
CallLog* log_in_use = nullptr;

int logged_open(const char* path, int flags, mode_t mode) {
    // The open itself cannot be made to fail here; its failure is tested on a path that does not
    // exist.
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
    // An open reads the settings three times: what the device had, the raw form, and the line
    // format. Only the order tells them apart, so the step is named by the count, which runs on if
    // one test opens the line again.
    const int count = ++log_in_use->get_count;
    if (log_in_use->fails(count == 1 ? "get settings" : count == 2 ? "read back" : "read back line")) return -1;
    int rc = log_in_use->real.get_attributes(fd, settings);
    // The record comes from the terminal and is altered afterwards, so the terminal itself stays
    // in raw mode and only the report is wrong.
    if (count == 2 && log_in_use->read_back_differs) settings->c_lflag |= ECHO;
    if (count == 3) {
        if (log_in_use->kept_named_rate) {
            ::cfsetispeed(settings, *log_in_use->kept_named_rate);
            ::cfsetospeed(settings, *log_in_use->kept_named_rate);
        }
        // Only the third read is altered, so these changes stand for a driver that accepted raw
        // mode but not the line format.
        settings->c_cflag &= ~log_in_use->kept_cflag_cleared;
        settings->c_cflag |= log_in_use->kept_cflag_set;
    }
    return rc;
}
// A driver that takes any rate: the rate is kept here, not on the
// pseudo-terminal, so these run where termios2 is missing too.
int logged_set_rate(int, uint32_t baud) {
    if (log_in_use->fails("set rate")) return -1;
    log_in_use->rate_set = baud;
    return 0;
}
// By default the rate just set is reported back, so the check after it passes. A kept_rate
// overrides that: 250000 set and 240000 kept reads back as 240000 in both directions.
int logged_get_rate(int, uint32_t* input, uint32_t* output) {
    if (log_in_use->fails("read rate")) return -1;
    *input = *output = log_in_use->kept_rate.value_or(log_in_use->rate_set.value_or(0));
    return 0;
}
// Even without a chosen failure this returns -1, with ENOTTY by default, as a pseudo-terminal
// does. The open must accept that refusal and yet stop at EIO, which is the difference the failure
// table tests.
int logged_raise_modem_lines(int, int lines) {
    if (log_in_use->fails("raise DTR RTS")) return -1;
    log_in_use->modem_lines_raised = lines;
    errno = log_in_use->modem_lines_errno;
    return -1;
}
int logged_set(int fd, const termios* settings) {
    // The first write of an open is raw mode and a later one is the line format. The count goes up
    // before the step can fail, so a failed write keeps its place in the order.
    const bool line = ++log_in_use->set_count > 1;
    if (log_in_use->fails(line ? "set line" : "set raw")) return -1;
    // The record is copied as the line wrote it, since a pseudo-terminal alters the character size
    // and parity it keeps.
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
    // The call is named by its effect: flags without O_NONBLOCK mean that reads will block from
    // here on.
    if (log_in_use->fails((flags & O_NONBLOCK) == 0 ? "blocking reads" : "set flags")) return -1;
    return log_in_use->real.set_flags(fd, flags);
}

class SerialOpen : public ::testing::Test {
protected:
    void SetUp() override {
        log_in_use = &log;
        // The entries go by position, so this list must follow the order of the members of
        // TerminalCalls. The counters and the pseudo-terminal check stay real; a test that needs
        // other answers replaces them after SetUp.
        terminal_calls = {logged_get,      logged_set,      logged_control,          logged_get_flags,
                          logged_set_flags, logged_lock,   real_terminal_calls().get_counters,
                          logged_set_rate, logged_get_rate, logged_raise_modem_lines,
                          real_terminal_calls().is_pseudo_terminal};
        os::system_calls.open = logged_open;
        os::system_calls.close = logged_close;
    }
    // The real calls go back in before the pointer is cleared, so no logged function can run
    // without a log.
    void TearDown() override {
        terminal_calls = real_terminal_calls();
        os::system_calls = os::real_system_calls();
        log_in_use = nullptr;
    }

    CallLog log;
    // The pseudo-terminal is constructed before SetUp and destroyed after TearDown, so its own
    // opens and closes stay out of the log.
    PseudoTerminal pty;
};

TEST_F(SerialOpen, RunsTheStepsInOrderAndEndsWithTheLineSettings) {
    termios before{};
    // Read through the test's own descriptor before the open changes anything, because the
    // expected record is built from it.
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    Result<SerialLine> line = SerialLine::open(pty.path.c_str(), LineSettings{});
    ASSERT_TRUE(line.ok()) << line.error().description();
    // The claim and the lock come before the first write, so a line that somebody else holds is
    // refused with its settings untouched. Raw mode is confirmed before the format is put on top.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"open", "TIOCEXCL", "lock", "get settings", "set raw", "read back",
                                                   "get flags", "blocking reads", "set line", "read back line",
                                                   "raise DTR RTS"}));
    EXPECT_EQ(log.open_flags & O_ACCMODE, O_RDWR);
    // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the line from becoming
    // the controlling terminal, and O_CLOEXEC keeps the descriptor out of programs started later.
    for (int flag : {O_NOCTTY, O_NONBLOCK, O_CLOEXEC}) EXPECT_NE(log.open_flags & flag, 0) << flag;

    // The record written last is the line format, built on the raw form of
    // what the device had.
    const termios expected = line_settings(raw_settings(before), LineSettings{});
    // The speeds, the minimum and the timer are checked separately below, next to the comparison
    // of the flags.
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
    // O_NONBLOCK was wanted for the open only. Were it still set, a read on a quiet line would
    // fail at once instead of waiting.
    EXPECT_EQ(status & O_NONBLOCK, 0) << "reads block again once the line is set up";
    EXPECT_EQ(log.modem_lines_raised, TIOCM_DTR | TIOCM_RTS) << "a pseudo-terminal's refusal is no failure";
}

TEST_F(SerialOpen, AClosedLineGivesUpExclusiveUseBeforeItsDescriptorCloses) {
    std::optional<SerialLine> line;
    {
        // The inner block ends the life of the opened result before the log is cleared, so its
        // emptied shell cannot add calls to the part that is checked.
        Result<SerialLine> opened = SerialLine::open(pty.path.c_str(), LineSettings{});
        ASSERT_TRUE(opened.ok()) << opened.error().description();
        line.emplace(std::move(opened).value());
    }
    log.calls.clear();
    // A line moved on gives up nothing; the one that holds it does, once.
    SerialLine moved = std::move(*line);
    // This destroys the object that was moved from. If it still held the descriptor, it would
    // close the line under its new owner.
    line.reset();
    EXPECT_TRUE(log.calls.empty());
    // Moving a line onto itself must keep it open; an assignment that released its old descriptor
    // first would lose the line here.
    moved = std::move(moved);
    EXPECT_TRUE(log.calls.empty());
    { SerialLine gone = std::move(moved); }
    // Exclusive use is given up through the descriptor, so it has to happen while that is still
    // open. Exactly one pair shows that neither of the emptied objects released the line a second
    // time.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"TIOCNXCL", "close"}));
    // Starting at -1 keeps a call that stored nothing from passing as "not exclusive". The test's
    // own slave descriptor keeps the terminal in being, so a claim left behind would still show.
    int exclusive = -1;
    // qemu-user does not pass TIOCGEXCL on; the call order above still holds
    // there, and the unprivileged restart end to end shows the release.
    if (::ioctl(pty.slave, TIOCGEXCL, &exclusive) != 0 && errno == ENOSYS) {
        GTEST_SKIP() << "TIOCGEXCL: " << std::strerror(errno);
    }
    EXPECT_EQ(exclusive, 0) << "the terminal is free for the next open by anyone";
}

// Who checks parity, and whether the adapter reports errors, as the line
// finds at open: a serial port whose driver keeps no error counters reports
// none; a pseudo-terminal has no parity bit to check and no errors to
// report.
bool seen_as_pseudo_terminal = true;
// Like the log, these switches are global because the functions that answer from them take no
// context.
bool counters_kept = true;
bool pseudo_terminal_as_seen(int) { return seen_as_pseudo_terminal; }
int counters_as_kept(int, serial_icounter_struct* counted) {
    // ENOTTY is the answer of a driver without the counter request. With counters kept, they are
    // all reported as zero.
    if (!counters_kept) {
        errno = ENOTTY;
        return -1;
    }
    *counted = {};
    return 0;
}

TEST_F(SerialOpen, TheBridgeChecksParityOnASerialPortsSevenBitLineAndAnAdapterWithoutCountersReportsNoErrors) {
    // Only two of the calls SetUp installed are replaced; the others keep logging, and
    // last_written is needed further down.
    terminal_calls.is_pseudo_terminal = pseudo_terminal_as_seen;
    terminal_calls.get_counters = counters_as_kept;
    struct Case {
        const char* what;
        bool pseudo_terminal;
        bool counters;
        LineSettings settings;
        // The parity the bridge works out itself from the received bytes; no value when the line
        // does it or there is none to check.
        std::optional<Parity> checked;
        // Text is expected only for a serial port without counters. A pseudo-terminal has none
        // either, but is not reported as silent.
        std::optional<std::string> silent;
    };
    // The automatic choice depends on the device: for the same 7E2 settings the bridge checks on a
    // serial port and nobody does on a pseudo-terminal. The two copies below force one checker
    // each, whatever the device.
    const LineSettings seven_even{9600, 7, Parity::even, 2, ParityChecker::automatic};
    LineSettings checked_by_line = seven_even;
    checked_by_line.parity_checker = ParityChecker::line;
    LineSettings checked_by_bridge = seven_even;
    checked_by_bridge.parity_checker = ParityChecker::bridge;
    const std::vector<Case> cases = {
        {"a serial port at 7E2", false, true, seven_even, Parity::even, std::nullopt},
        {"a serial port at 7E2 checked by the line", false, true, checked_by_line, std::nullopt, std::nullopt},
        {"a serial port at 8N1", false, true, LineSettings{9600, 8, Parity::none, 1}, std::nullopt, std::nullopt},
        {"a serial port without counters", false, false, seven_even, Parity::even, "driver unknown"},
        {"a pseudo-terminal at 7E2", true, false, seven_even, std::nullopt, std::nullopt},
        {"a pseudo-terminal at 7E2 checked by the bridge", true, false, checked_by_bridge, Parity::even, std::nullopt},
    };
    for (const Case& c : cases) {
        seen_as_pseudo_terminal = c.pseudo_terminal;
        counters_kept = c.counters;
        // The line is local to the loop body, so it is closed and its lock released before the
        // next case opens the same terminal.
        Result<SerialLine> line = SerialLine::open(pty.path.c_str(), c.settings);
        ASSERT_TRUE(line.ok()) << c.what << ": " << line.error().description();
        EXPECT_EQ(line.value().checked_parity(), c.checked) << c.what;
        EXPECT_EQ(line.value().silent_adapter(), c.silent) << c.what;
        // Seven data bits and the parity bit make eight, so 7E2 checked by the bridge is written
        // as CS8, and the same 7E2 checked by the line as CS7. 8N1 is CS8 through its data bits
        // alone.
        EXPECT_EQ(log.last_written.c_cflag & CSIZE, static_cast<tcflag_t>(c.checked || c.settings.data_bits == 8 ? CS8 : CS7))
            << c.what << ": a line the bridge checks carries the parity bit as the eighth";
    }
    seen_as_pseudo_terminal = true;
    counters_kept = true;
}

struct OpenFailure {
    const char* step;
    bool read_back_differs;
    const char* description;
    // The whole sequence, clean-up included, so that a step run after the failure or a release
    // left out would both show.
    std::vector<std::string> calls;
    LineSettings settings{};
};
void PrintTo(const OpenFailure& failure, std::ostream* out) {
    *out << (failure.read_back_differs ? "read back differs" : failure.step);
}

// Takes the logged seam from SerialOpen and adds only the parameter, so the cases run with the
// same set-up as the plain tests.
class SerialOpenFailure : public SerialOpen, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(SerialOpenFailure, ReleasesTheClaimAndClosesTheDevice) {
    // Both switches are set before the open, since every step they act on happens inside it.
    log.failing = GetParam().step;
    log.read_back_differs = GetParam().read_back_differs;
    Result<SerialLine> line = SerialLine::open(pty.path.c_str(), GetParam().settings);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().description(), GetParam().description);
    EXPECT_EQ(line.error().kind(), Error::Kind::os);
    EXPECT_EQ(log.calls, GetParam().calls);
}

const std::vector<std::string> through_read_back = {"open",    "TIOCEXCL", "lock",
                                                    "get settings", "set raw", "read back"};
// The list comes in by value, so a shared prefix can be extended for one case without changing it
// for the others.
std::vector<std::string> then(std::vector<std::string> calls, std::initializer_list<const char*> more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}
// Built from through_read_back while the file's constants are initialized, so it has to stay below
// that definition.
const std::vector<std::string> through_line = then(through_read_back, {"get flags", "blocking reads", "set line"});
const LineSettings at_250000_8n1{250000, 8, Parity::none, 1};

// A failed claim leaves nothing to give back, so its list ends with the close alone; from the lock
// on, each failure also has TIOCNXCL before the close. The two rate steps run only for a rate
// without a name in the terminal header, which is why they use 250000 baud.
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
                    then(through_read_back, {"get flags", "blocking reads", "set line", "TIOCNXCL", "close"})},
        OpenFailure{"read back line", false, "reading back the line settings: Input/output error",
                    then(through_line, {"read back line", "TIOCNXCL", "close"})},
        OpenFailure{"raise DTR RTS", false, "raising DTR and RTS: Input/output error",
                    then(through_line, {"read back line", "raise DTR RTS", "TIOCNXCL", "close"})},
        OpenFailure{"set rate", false, "setting 250000 baud: Input/output error",
                    then(through_line, {"set rate", "TIOCNXCL", "close"}), at_250000_8n1},
        OpenFailure{"read rate", false, "reading back the rate: Input/output error",
                    then(through_line, {"set rate", "read back line", "read rate", "TIOCNXCL", "close"}),
                    at_250000_8n1}),
    [](const auto& param_info) {
        std::string name = param_info.param.read_back_differs ? "read back differs" : param_info.param.step;
        // Test names may hold only letters, digits and underscores, so "raise DTR RTS" becomes
        // "raise_DTR_RTS". The cast matters because isalnum is undefined for negative values.
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        return name;
    });

// What the line writes for each choice, flag by flag, over a terminal left
// cooked: the flags a choice sets, and everything it must not leave on.
struct AppliedCase {
    const char* name;
    LineSettings settings;
    speed_t named_rate;     // B0: a rate <termios.h> does not name
    // Compared only when named_rate is B0; the rows with a named rate put 0 here.
    uint32_t rate_through_termios2;
    tcflag_t character_size;
    bool parity_enabled;
    bool odd_parity;
    bool two_stop_bits;
};
void PrintTo(const AppliedCase& applied, std::ostream* out) { *out << applied.name; }

class SerialApplied : public SerialOpen, public ::testing::WithParamInterface<AppliedCase> {};

TEST_P(SerialApplied, WritesTheChosenFormatAndReadsItBack) {
    const AppliedCase& c = GetParam();
    termios cooked = cooked_terminal();
    // The terminal is made cooked first, so that the flags found off below were cleared by the
    // open. It is then read back, because the terminal need not have kept the whole record.
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &cooked), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);

    Result<SerialLine> line = SerialLine::open(pty.path.c_str(), c.settings);
    ASSERT_TRUE(line.ok()) << line.error().description();
    std::vector<std::string> calls = then(through_line, {});
    // The rate is set after the format is written and before anything is read back. For 250000
    // baud the list therefore runs "set line", "set rate", "read back line", "read rate", while a
    // named rate needs neither of the extra calls.
    if (c.named_rate == B0) calls.push_back("set rate");
    calls.insert(calls.end(), {"read back line"});
    if (c.named_rate == B0) calls.push_back("read rate");
    calls.push_back("raise DTR RTS");
    EXPECT_EQ(log.calls, calls);

    // The checks run on the record as it was written, since the pseudo-terminal would not show the
    // character size or the parity.
    const termios& w = log.last_written;
    if (c.named_rate != B0) {
        EXPECT_EQ(::cfgetospeed(&w), c.named_rate);
        EXPECT_EQ(::cfgetispeed(&w), c.named_rate);
        // A named rate travels inside the settings record, so a separate rate call for it would be
        // a mistake.
        EXPECT_FALSE(log.rate_set.has_value());
    } else {
        // The rate bits must equal those the device had, which shows that the record did not slip
        // in some named rate on the way to 250000.
        EXPECT_EQ(w.c_cflag & CBAUD, before.c_cflag & CBAUD) << "the rate is left to termios2";
        EXPECT_EQ(log.rate_set, c.rate_through_termios2);
    }
    EXPECT_EQ(w.c_cflag & CSIZE, c.character_size);
    EXPECT_EQ((w.c_cflag & PARENB) != 0, c.parity_enabled);
    EXPECT_EQ((w.c_cflag & PARODD) != 0, c.odd_parity);
    EXPECT_EQ(w.c_cflag & CMSPAR, 0u) << "no mark or space parity";
    EXPECT_EQ((w.c_cflag & CSTOPB) != 0, c.two_stop_bits);
    EXPECT_EQ(w.c_iflag & (INPCK | PARMRK), static_cast<tcflag_t>(INPCK | PARMRK))
        << "parity errors, framing errors and breaks are marked with or without parity";
    EXPECT_EQ(w.c_iflag & (IGNPAR | ISTRIP | IGNBRK | BRKINT), 0u) << "nothing damaged is dropped or hidden";
    EXPECT_EQ(w.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(w.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(w.c_iflag & (ICRNL | INLCR | IGNCR | IMAXBEL | IUTF8), 0u);
    EXPECT_EQ(w.c_oflag & OPOST, 0u);
    EXPECT_EQ(w.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(w.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(w.c_cc[VMIN], 1);
    EXPECT_EQ(w.c_cc[VTIME], 0);
    EXPECT_EQ(log.modem_lines_raised, TIOCM_DTR | TIOCM_RTS);

    // What the pseudo-terminal kept: the named rate and the stop bits.
    termios current{};
    ASSERT_EQ(::tcgetattr(pty.slave, &current), 0);
    // With B0 the rate went to the log and not to the terminal, so there is nothing to compare
    // here.
    if (c.named_rate != B0) {
        EXPECT_EQ(::cfgetispeed(&current), c.named_rate);
    }
    EXPECT_EQ((current.c_cflag & CSTOPB) != 0, c.two_stop_bits);
}

// Each row states the flags by hand instead of computing them. For 19200 7O1 that is CS7 with
// parity on, odd, and one stop bit.
INSTANTIATE_TEST_SUITE_P(
    EachChoice, SerialApplied,
    ::testing::Values(AppliedCase{"default_4800_7E2", LineSettings{}, B4800, 0, CS7, true, false, true},
                      AppliedCase{"9600_8N1", {9600, 8, Parity::none, 1}, B9600, 0, CS8, false, false, false},
                      AppliedCase{"19200_7O1", {19200, 7, Parity::odd, 1}, B19200, 0, CS7, true, true, false},
                      AppliedCase{"115200_8N2", {115200, 8, Parity::none, 2}, B115200, 0, CS8, false, false, true},
                      AppliedCase{"250000_8N1", at_250000_8n1, B0, 250000, CS8, false, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A driver may report success and keep something else: another rate, or
// a character format of its own. A pseudo-terminal, which reports 8 data
// bits without parity whatever was set, must still do.
struct ReadBackCase {
    const char* name;
    LineSettings settings;
    // This replaces the rate code in the settings record, and kept_rate the answer of the separate
    // rate call. A case uses the one that matches how its rate was set.
    std::optional<speed_t> kept_named_rate;
    std::optional<uint32_t> kept_rate;
    tcflag_t cflag_cleared;
    tcflag_t cflag_set;
    const char* description;  // empty: the open succeeds
};
void PrintTo(const ReadBackCase& read_back, std::ostream* out) { *out << read_back.name; }

class SerialReadBack : public SerialOpen, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(SerialReadBack, TheLineOpensOnlyWhenTheDriverKeptWhatWasSet) {
    const ReadBackCase& c = GetParam();
    log.kept_named_rate = c.kept_named_rate;
    log.kept_rate = c.kept_rate;
    log.kept_cflag_cleared = c.cflag_cleared;
    log.kept_cflag_set = c.cflag_set;
    // The altered report is given at the third settings read, after every write has succeeded, so
    // only the comparison can make this open fail.
    Result<SerialLine> line = SerialLine::open(pty.path.c_str(), c.settings);
    if (std::string(c.description).empty()) {
        EXPECT_TRUE(line.ok()) << line.error().description();
        return;
    }
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().description(), c.description);
    EXPECT_EQ(line.error().kind(), Error::Kind::os);
    // Only the end of the list is compared, because the number of calls before it depends on how
    // the rate was set.
    EXPECT_EQ(std::vector<std::string>(log.calls.end() - 2, log.calls.end()),
              (std::vector<std::string>{"TIOCNXCL", "close"}));
}

// 240000 for 250000 is 4 percent off and refused; 247500 is 1 percent off and accepted, so the
// limit lies between the two. Stop bits and odd parity are compared even on a pseudo-terminal. Its
// 8 bits without parity are accepted for 7E2, but 7 bits without parity are not, since a driver
// that keeps the size is expected to keep the parity too.
INSTANTIATE_TEST_SUITE_P(
    Drivers, SerialReadBack,
    ::testing::Values(
        ReadBackCase{"named_rate_kept_at_9600", {19200, 8, Parity::none, 1}, B9600, std::nullopt, 0, 0,
                     "the driver set 9600 baud instead of the 19200 baud asked for"},
        ReadBackCase{"named_rate_kept_at_one_it_does_not_name", {19200, 8, Parity::none, 1}, B0, std::nullopt, 0, 0,
                     "the driver set another rate instead of the 19200 baud asked for"},
        ReadBackCase{"rate_through_termios2_kept_at_9600", at_250000_8n1, std::nullopt, 9600, 0, 0,
                     "the driver set 9600 baud instead of the 250000 baud asked for"},
        ReadBackCase{"rate_through_termios2_4_percent_off", at_250000_8n1, std::nullopt, 240000, 0, 0,
                     "the driver set 240000 baud instead of the 250000 baud asked for"},
        ReadBackCase{"rate_through_termios2_from_a_divisor_1_percent_off", at_250000_8n1, std::nullopt, 247500, 0, 0,
                     ""},
        ReadBackCase{"two_stop_bits_dropped", {4800, 7, Parity::even, 2}, std::nullopt, std::nullopt, CSTOPB, 0,
                     "the line settings 4800 7E2 did not apply correctly"},
        ReadBackCase{"odd_parity_dropped", {19200, 7, Parity::odd, 1}, std::nullopt, std::nullopt, PARODD, 0,
                     "the line settings 19200 7O1 did not apply correctly"},
        // On the pseudo-terminal 7E2 reads back as 8 bits without parity:
        // the format is not kept there, which is accepted.
        ReadBackCase{"format_not_kept_by_a_pseudo_terminal", {4800, 7, Parity::even, 2}, std::nullopt, std::nullopt,
                     0, 0, ""},
        // A UART keeps the format, and then all of it must be as set.
        ReadBackCase{"format_kept_by_a_uart", {4800, 7, Parity::even, 2}, std::nullopt, std::nullopt, CSIZE,
                     CS7 | PARENB, ""},
        ReadBackCase{"parity_dropped_by_a_uart_that_keeps_7_bits", {4800, 7, Parity::even, 2}, std::nullopt,
                     std::nullopt, CSIZE, CS7, "the line settings 4800 7E2 did not apply correctly"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The rate through termios2 on a real pseudo-terminal, where the system has
// termios2 (an emulator for another architecture may not).
TEST(SerialOpenDevice, ARateTheTerminalHeaderDoesNotNameIsSetThroughTermios2) {
    PseudoTerminal pty;
    uint32_t input = 0, output = 0;
    // Asking first tells a system without termios2, where the test is skipped, from an open that
    // fails, which is an error.
    if (arbitrary_rate::get(pty.slave, &input, &output) != 0) GTEST_SKIP() << "no termios2 here: " << errno;
    Result<SerialLine> line = SerialLine::open(pty.path.c_str(), at_250000_8n1);
    ASSERT_TRUE(line.ok()) << line.error().description();
    // Read through the test's own descriptor: the rate belongs to the terminal, so what the line
    // set is visible from here as well.
    ASSERT_EQ(arbitrary_rate::get(pty.slave, &input, &output), 0);
    EXPECT_EQ(output, 250000u);
    EXPECT_EQ(input, 250000u);
}

TEST(SerialOpenDevice, GivesTheSystemsDescriptionForADeviceThatCannotBeUsed) {
    Result<SerialLine> missing = SerialLine::open("/nonexistent/ttyUSB9", LineSettings{});
    ASSERT_FALSE(missing.ok());
    // The bare system text, with no step named in front of it, marks a failure of the open itself;
    // later steps say what was being done.
    EXPECT_EQ(missing.error().description(), "No such file or directory");

    // A writable array is needed because mkstemp puts the real name in place of the six X
    // characters.
    char file[] = "/tmp/ncbridge-not-a-tty-XXXXXX";
    int fd = ::mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A regular file opens without trouble, so the first terminal request, the exclusive claim, is
    // what finds out that it is no terminal.
    Result<SerialLine> regular = SerialLine::open(file, LineSettings{});
    ::unlink(file);
    ASSERT_FALSE(regular.ok());
    EXPECT_EQ(regular.error().description(), "claiming exclusive use: Inappropriate ioctl for device");
}

TEST(SerialOpenDevice, ALineInUseIsRefusedAlsoToPrivilegedProcesses) {
    PseudoTerminal pty;
    // The first line must stay alive to the end of the test, as its destructor would release the
    // lock.
    Result<SerialLine> first = SerialLine::open(pty.path.c_str(), LineSettings{});
    ASSERT_TRUE(first.ok()) << first.error().description();
    // The exclusive claim stops unprivileged opens only; the lock stops all.
    ASSERT_EQ(::ioctl(first.value().descriptor(), TIOCNXCL), 0);
    Result<SerialLine> second = SerialLine::open(pty.path.c_str(), LineSettings{});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().description(), "the line is in use by another process, which holds its lock");
}

class SerialReceive : public ::testing::Test {
protected:
    void SetUp() override {
        Result<SerialLine> opened = SerialLine::open(pty.path.c_str(), LineSettings{});
        ASSERT_TRUE(opened.ok()) << opened.error().description();
        // Moved into the fixture so that the line outlives SetUp. It is declared after the
        // pseudo-terminal and is therefore destroyed before it.
        line.emplace(std::move(opened).value());
    }
    // Needed for the test that replaces poll and read: if it stops halfway, the real calls still
    // come back.
    void TearDown() override { os::system_calls = os::real_system_calls(); }

    std::string receive(std::chrono::milliseconds wait = 2000ms) {
        LineRead read = line->receive(buffer, wait);
        // The error is looked at only when the check fails, which is when there is one. A quiet
        // line passes and gives an empty string.
        EXPECT_NE(read.outcome, LineRead::Outcome::lost) << read.error->description();
        return std::string(buffer, read.size);
    }

    PseudoTerminal pty;
    std::optional<SerialLine> line;
    char buffer[4096];
};

TEST_F(SerialReceive, ReadsEveryByteUnchangedAndSendsNothingBack) {
    // The length is given because the text holds a zero byte, where a plain literal would end. The
    // others are bytes a terminal may act on: carriage return, DEL, interrupt, suspend, and the
    // two flow control characters.
    const std::string bytes("%\r\nO0001\0\x7f\x03\x1a\x11\x13\n", 14);
    ASSERT_EQ(::write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string got;
    while (got.size() < bytes.size()) {
        std::string more = receive();
        // The bytes may come in several reads. An empty one means two seconds of silence, and
        // stopping there keeps a lost byte from making this loop endless.
        ASSERT_FALSE(more.empty());
        got += more;
    }
    EXPECT_EQ(got, bytes);
    pollfd echo{pty.master, POLLIN, 0};
    // Anything the terminal echoed would become readable on the master side, so a poll that times
    // out shows there was none.
    EXPECT_EQ(::poll(&echo, 1, 100), 0) << "nothing is echoed on the line";
}

TEST_F(SerialReceive, ARealFFIsEscapedSoNoByteCanPassForAnErrorMark) {
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape.
    ASSERT_EQ(::write(pty.master, "a\xff" "b", 3), 3);
    std::string got;
    while (got.size() < 4) got += receive();
    // Three bytes go in and four come out. With marking on, a damaged character arrives as FF, 00
    // and the character, so the terminal doubles an FF that is data, and the two cannot be
    // confused.
    EXPECT_EQ(got, "a\xff\xff" "b");
}

TEST_F(SerialReceive, ReadsAtMostTheBufferAndLeavesTheRestForTheNextRead) {
    // 5000 bytes are more than the 4096 of the buffer, so at least two reads are needed to collect
    // them.
    const std::string bytes(5000, 'x');
    ASSERT_EQ(::write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    size_t total = 0;
    while (total < bytes.size()) {
        LineRead read = line->receive(buffer, 2000ms);
        // A quiet or lost line ends the test here; without this the total would stop growing and
        // the loop would go on.
        ASSERT_EQ(read.outcome, LineRead::Outcome::bytes);
        ASSERT_LE(read.size, sizeof buffer);
        total += read.size;
    }
    EXPECT_EQ(total, bytes.size());
}

TEST_F(SerialReceive, AQuietLineWaitsAndAWakeUpEndsTheWait) {
    const auto start = Clock::now();
    EXPECT_EQ(line->receive(buffer, 100ms).outcome, LineRead::Outcome::quiet);
    // Only the lower bound is checked, since a busy machine may take longer to come back.
    EXPECT_GE(Clock::now() - start, 100ms);
    Result<os::Wakeup> wake = os::Wakeup::create();
    ASSERT_TRUE(wake.ok());
    // The signal is given before the wait begins, so it must be held until somebody waits. The 60
    // seconds below are far longer than the test should take, so a lost wake-up would show as
    // quiet.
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
    // The words before the colon name the call that failed, which tells a failed wait from a
    // failed read when both give the same system error.
    EXPECT_EQ(read.error->description(), "waiting for the line: Input/output error");
    os::system_calls = os::real_system_calls();

    // A byte has to be waiting, or the real poll would find the line quiet and the failing read
    // would not be reached.
    ASSERT_EQ(::write(pty.master, "x", 1), 1);
    os::system_calls.read = failing_read;
    read = line->receive(buffer, 2000ms);
    EXPECT_EQ(read.outcome, LineRead::Outcome::lost);
    EXPECT_EQ(read.error->description(), "reading the line: Input/output error");
    os::system_calls = os::real_system_calls();
    // The failed read took nothing from the terminal, and the line object can still be used after
    // it has reported a loss.
    EXPECT_EQ(receive(), "x") << "the byte is still there after the failed read";

    // The hang-up uses the real calls, so this loss comes from the terminal itself and not from a
    // replaced function.
    pty.hang_up();
    read = line->receive(buffer, 2000ms);
    EXPECT_EQ(read.outcome, LineRead::Outcome::lost);
    EXPECT_FALSE(line->counters().has_value()) << "a pseudo-terminal keeps no error counters";
}

}  // namespace
}  // namespace ncbridge::serial
