#include "serial_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace ncbridge::serial {
namespace {

int get_attributes(int fd, termios* settings) { return ::tcgetattr(fd, settings); }
int set_attributes(int fd, const termios* settings) { return ::tcsetattr(fd, TCSANOW, settings); }
int control(int fd, unsigned long request) { return ::ioctl(fd, request); }
int get_flags(int fd) { return ::fcntl(fd, F_GETFL); }
int set_flags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }

void clear(tcflag_t& word, tcflag_t bits) { word &= ~bits; }
void set(tcflag_t& word, tcflag_t bits) { word |= bits; }

// Sleeps in the kernel until `deadline`, also when signals interrupt it.
void sleep_until(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        os::system_calls.poll(nullptr, 0, static_cast<int>(left.count()));
    }
}

}  // namespace

TerminalCalls real_terminal_calls() { return TerminalCalls{get_attributes, set_attributes, control, get_flags, set_flags}; }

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
    // Even parity, checked on input. With neither IGNPAR nor PARMRK a byte
    // that fails the check is passed on as a zero byte.
    set(line.c_cflag, PARENB);
    clear(line.c_cflag, PARODD | CMSPAR);
    set(line.c_iflag, INPCK);
    clear(line.c_iflag, IGNPAR | PARMRK);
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

size_t SerialLine::receive(std::span<char> buffer, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Result<bool> ready = os::wait_readable(fd_.get(), wait, "");
    if (ready && !ready.value()) return 0;  // quiet for the whole wait
    if (ready) {
        Result<size_t> got = os::read_some(fd_.get(), buffer.data(), buffer.size(), "");
        if (got && got.value() > 0) return got.value();
    }
    // A failed wait or read, or a hung-up line that reads as end of file:
    // such a line answers at once, so the rest of the wait is slept out.
    sleep_until(deadline);
    return 0;
}

}  // namespace ncbridge::serial
