#include "serial_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace ncbridge::serial {
namespace {

int get_attributes(int fd, termios* settings) { return ::tcgetattr(fd, settings); }
int set_attributes(int fd, const termios* settings) { return ::tcsetattr(fd, TCSANOW, settings); }
int control(int fd, unsigned long request) { return ::ioctl(fd, request); }
int get_flags(int fd) { return ::fcntl(fd, F_GETFL); }
int set_flags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
int lock(int fd, int operation) { return ::flock(fd, operation); }
int get_counters(int fd, serial_icounter_struct* counters) { return ::ioctl(fd, TIOCGICOUNT, counters); }

void clear(tcflag_t& word, tcflag_t bits) { word &= ~bits; }
void set(tcflag_t& word, tcflag_t bits) { word |= bits; }

}  // namespace

TerminalCalls real_terminal_calls() { return TerminalCalls{get_attributes, set_attributes, control, get_flags, set_flags, lock, get_counters}; }

TerminalCalls terminal_calls = real_terminal_calls();

termios raw_settings(const termios& current) {
    termios raw = current;
    clear(raw.c_iflag, IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                           IXANY | IXOFF | IMAXBEL | IUTF8);
    clear(raw.c_oflag, OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET | OFILL | OFDEL);
    clear(raw.c_lflag, ISIG | ICANON | XCASE | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | FLUSHO |
                           PENDIN | TOSTOP | IEXTEN);
    clear(raw.c_cflag, CSIZE | PARENB);
    set(raw.c_cflag, CS8 | CREAD | CLOCAL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

termios line_settings(const termios& raw) {
    termios line = raw;
    ::cfsetispeed(&line, B4800);
    ::cfsetospeed(&line, B4800);
    clear(line.c_cflag, CSIZE);
    set(line.c_cflag, CS7);
    // Even parity, checked on input. PARMRK without IGNPAR marks a damaged
    // character instead of passing it on as a zero byte, and with IGNBRK and
    // BRKINT off a break is marked too; without ISTRIP a real 0xFF stays
    // distinguishable from a mark.
    set(line.c_cflag, PARENB);
    clear(line.c_cflag, PARODD | CMSPAR);
    set(line.c_iflag, INPCK | PARMRK);
    clear(line.c_iflag, IGNPAR | ISTRIP | IGNBRK | BRKINT);
    set(line.c_cflag, CSTOPB);
    clear(line.c_cflag, CRTSCTS);
    clear(line.c_iflag, IXON | IXOFF | IXANY);
    return line;
}

bool same_flags(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

Result<SerialLine> SerialLine::open(const char* path) {
    // Not blocking, so a modem line that is not ready cannot hold the open;
    // not as controlling terminal, so the line cannot send us signals.
    Result<os::FileDescriptor> opened = os::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The caller names the path; the description is the system's alone.
    if (!opened) return os::os_error("", os::last_errno());
    os::FileDescriptor fd = std::move(opened).value();
    bool claimed = false;
    auto give_up = [&](Error error) -> Error {
        if (claimed) terminal_calls.control(fd.get(), TIOCNXCL);
        fd.reset();
        return error;
    };

    if (terminal_calls.control(fd.get(), TIOCEXCL) != 0) return give_up(os::os_error("claiming exclusive use", errno));
    claimed = true;
    // TIOCEXCL does not stop a privileged open; two bridges on one line
    // would split its bytes between them. The lock goes with the descriptor.
    if (terminal_calls.lock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return give_up(Error::of_kind(Error::Kind::os, "the line is in use by another process, which holds its lock"));
        }
        return give_up(os::os_error("locking the line", errno));
    }

    termios current{};
    if (terminal_calls.get_attributes(fd.get(), &current) != 0) {
        return give_up(os::os_error("reading the line settings", errno));
    }
    // The device may take part of a settings write and still report success,
    // so what counts is the read-back; a failed write or read-back shows as
    // a difference there.
    const termios raw = raw_settings(current);
    terminal_calls.set_attributes(fd.get(), &raw);
    termios applied{};
    terminal_calls.get_attributes(fd.get(), &applied);
    if (!same_flags(raw, applied)) {
        return give_up(Error::of_kind(Error::Kind::os, "Settings did not apply correctly"));
    }

    const int flags = terminal_calls.get_flags(fd.get());
    if (flags < 0) return give_up(os::os_error("reading the descriptor flags", errno));
    if (terminal_calls.set_flags(fd.get(), flags & ~O_NONBLOCK) != 0) {
        return give_up(os::os_error("switching to blocking reads", errno));
    }

    const termios line = line_settings(raw);
    if (terminal_calls.set_attributes(fd.get(), &line) != 0) {
        return give_up(os::os_error("setting 4800 baud, 7 data bits, even parity, 2 stop bits", errno));
    }
    return SerialLine(std::move(fd));
}

LineRead SerialLine::receive(std::span<char> buffer, std::chrono::milliseconds wait, int wake_fd) {
    LineRead result;
    Result<os::Readiness> ready = os::wait_readable_or_woken(fd_.get(), wake_fd, wait, "waiting for the line");
    if (!ready) {
        result.outcome = LineRead::Outcome::lost;
        result.error = ready.error();
        return result;
    }
    if (ready.value() == os::Readiness::timed_out) return result;
    if (ready.value() == os::Readiness::woken) {
        result.outcome = LineRead::Outcome::woken;
        return result;
    }
    Result<size_t> got = os::read_some(fd_.get(), buffer.data(), buffer.size(), "reading the line");
    if (!got) {
        // A wake-up of poll that finds nothing to read is not a failure.
        if (os::last_errno() == EAGAIN) return result;
        result.outcome = LineRead::Outcome::lost;
        result.error = got.error();
        return result;
    }
    if (got.value() == 0) {
        result.outcome = LineRead::Outcome::lost;
        result.error = Error::of_kind(Error::Kind::os, "the line hung up");
        return result;
    }
    result.outcome = LineRead::Outcome::bytes;
    result.size = got.value();
    return result;
}

std::optional<LineCounters> SerialLine::counters() const {
    serial_icounter_struct counted{};
    if (terminal_calls.get_counters(fd_.get(), &counted) != 0) return std::nullopt;
    auto count = [](int value) { return value > 0 ? static_cast<uint64_t>(value) : 0u; };
    return LineCounters{count(counted.parity), count(counted.frame), count(counted.brk),
                        count(counted.overrun) + count(counted.buf_overrun)};
}

}  // namespace ncbridge::serial
