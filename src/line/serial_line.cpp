#include "line/serial_line.h"

#include "line/arbitrary_rate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <unistd.h>
#include <string>

namespace ncbridge::serial {
namespace {

int get_attributes(int fd, termios* settings) { return ::tcgetattr(fd, settings); }
int set_attributes(int fd, const termios* settings) { return ::tcsetattr(fd, TCSANOW, settings); }
int control(int fd, unsigned long request) { return ::ioctl(fd, request); }
int get_flags(int fd) { return ::fcntl(fd, F_GETFL); }
int set_flags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
int lock(int fd, int operation) { return ::flock(fd, operation); }
int get_counters(int fd, serial_icounter_struct* counters) { return ::ioctl(fd, TIOCGICOUNT, counters); }
int raise_modem_lines(int fd, int lines) { return ::ioctl(fd, TIOCMBIS, &lines); }
// The slaves of Unix 98 pseudo-terminals (majors 136 to 143) and of the
// older BSD ones (major 3).
bool is_pseudo_terminal(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    const unsigned int device_major = major(status.st_rdev);
    return (device_major >= 136 && device_major <= 143) || device_major == 3;
}

void clear(tcflag_t& word, tcflag_t bits) { word &= ~bits; }
void set(tcflag_t& word, tcflag_t bits) { word |= bits; }

struct NamedRate {
    uint32_t baud;
    speed_t code;
};

constexpr NamedRate named_rates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::string rate_text(uint32_t baud) { return std::to_string(baud) + " baud"; }

std::string named_rate_text(speed_t code) {
    for (const NamedRate& rate : named_rates) {
        if (rate.code == code) return rate_text(rate.baud);
    }
    return "another rate";
}

// The kernel takes a rate within 2% of a named one for that rate, and a
// receiver's sampling of each character allows as much: a driver that
// reports the rate it really set from its clock divisor is not refused.
bool close_enough(uint32_t reported, uint32_t asked) {
    const uint64_t difference = reported > asked ? reported - asked : asked - reported;
    return difference * 50 <= asked;
}

// The drivers that mark no damaged character, or not the one damaged: ch341
// and the generic driver report nothing, pl2303 applies an error to the
// next transfer's bytes, and cp210x marks only in an event mode some of its
// chips lack, which nothing here can tell.
constexpr std::string_view silent_drivers[] = {"ch341-uart", "pl2303", "generic", "cp210x"};

// The name of the driver of the serial device `path` ("ftdi_sio"), as
// sysfs links it; empty when it cannot be told.
std::string driver_name(const char* path) {
    char device[PATH_MAX];
    if (::realpath(path, device) == nullptr) return {};
    const std::string link = "/sys/class/tty/" + std::string(std::string_view(device).substr(
                                                      std::string_view(device).rfind('/') + 1)) + "/device/driver";
    char target[PATH_MAX];
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) return {};
    const std::string_view driver(target, static_cast<size_t>(size));
    return std::string(driver.substr(driver.rfind('/') + 1));
}

}  // namespace

bool reports_errors(std::string_view driver, bool keeps_counters) {
    return keeps_counters &&
           std::find(std::begin(silent_drivers), std::end(silent_drivers), driver) == std::end(silent_drivers);
}

namespace {

Error rate_not_taken(const std::string& reported, uint32_t asked) {
    return Error::of_kind(Error::Kind::os,
                          "the driver set " + reported + " instead of the " + rate_text(asked) + " asked for");
}

// Reads the line settings back once they are written: a driver may keep
// another rate, or drop part of the format, and still report success.
Status check_line_settings(int fd, const termios& raw, const termios& line, const LineSettings& settings) {
    termios applied{};
    if (terminal_calls.get_attributes(fd, &applied) != 0) return os::os_error("reading back the line settings", errno);

    if (const std::optional<speed_t> named = named_rate(settings.baud)) {
        for (const speed_t reported : {::cfgetospeed(&applied), ::cfgetispeed(&applied)}) {
            if (reported != *named) return rate_not_taken(named_rate_text(reported), settings.baud);
        }
    } else {
        uint32_t input = 0, output = 0;
        if (terminal_calls.get_rate(fd, &input, &output) != 0) return os::os_error("reading back the rate", errno);
        for (const uint32_t reported : {output, input}) {
            if (!close_enough(reported, settings.baud)) return rate_not_taken(rate_text(reported), settings.baud);
        }
    }

    // The rate is judged above by its number; its bits may come back in any
    // of the encodings the kernel has for it.
    constexpr tcflag_t rate_bits = CBAUD | CIBAUD;
    termios expected = line;
    clear(expected.c_cflag, rate_bits);
    clear(applied.c_cflag, rate_bits);
    // Character size and parity count only where the device keeps them. A
    // pseudo-terminal keeps neither: it reports 8 data bits without parity,
    // as in raw mode, whatever was set. So where both come back exactly as
    // raw mode had them, the device does not keep them and that is
    // accepted; where either changed, the device keeps the format and it
    // must be the one set.
    constexpr tcflag_t format_bits = CSIZE | PARENB;
    if ((applied.c_cflag & format_bits) == (raw.c_cflag & format_bits)) {
        clear(expected.c_cflag, format_bits);
        set(expected.c_cflag, raw.c_cflag & format_bits);
    }
    if (!same_flags(expected, applied)) {
        return Error::of_kind(Error::Kind::os, "the line settings " + to_string(settings) + " did not apply correctly");
    }
    return success();
}

}  // namespace

TerminalCalls real_terminal_calls() {
    return TerminalCalls{get_attributes, set_attributes,      control,
                         get_flags,      set_flags,           lock,
                         get_counters,   arbitrary_rate::set, arbitrary_rate::get,
                         raise_modem_lines, is_pseudo_terminal};
}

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

std::optional<speed_t> named_rate(uint32_t baud) {
    for (const NamedRate& rate : named_rates) {
        if (rate.baud == baud) return rate.code;
    }
    return std::nullopt;
}

termios line_settings(const termios& raw, const LineSettings& settings, bool bridge_checks_parity) {
    termios line = raw;
    if (const std::optional<speed_t> named = named_rate(settings.baud)) {
        ::cfsetispeed(&line, *named);
        ::cfsetospeed(&line, *named);
    }
    clear(line.c_cflag, CSIZE);
    set(line.c_cflag, settings.data_bits == 7 && !bridge_checks_parity ? CS7 : CS8);
    // Input checked whatever the parity: the kernel marks parity and
    // framing errors alike only under INPCK, and many drivers do not even
    // report a framing error without it, so without INPCK a character
    // damaged by noise would pass as good text. PARMRK without IGNPAR marks
    // a damaged character instead of passing it on as a zero byte, and with
    // IGNBRK and BRKINT off a break is marked too; without ISTRIP a real
    // 0xFF stays distinguishable from a mark.
    clear(line.c_cflag, PARENB | PARODD | CMSPAR);
    if (settings.parity != Parity::none && !bridge_checks_parity) {
        set(line.c_cflag, settings.parity == Parity::odd ? PARENB | PARODD : PARENB);
    }
    set(line.c_iflag, INPCK | PARMRK);
    clear(line.c_iflag, IGNPAR | ISTRIP | IGNBRK | BRKINT);
    if (settings.stop_bits == 2) {
        set(line.c_cflag, CSTOPB);
    } else {
        clear(line.c_cflag, CSTOPB);
    }
    clear(line.c_cflag, CRTSCTS);
    clear(line.c_iflag, IXON | IXOFF | IXANY);
    return line;
}

bool same_flags(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

Result<SerialLine> SerialLine::open(const char* path, const LineSettings& settings) {
    // Not blocking, so a modem line that is not ready cannot hold the open;
    // not as controlling terminal, so the line cannot send us signals.
    Result<os::FileDescriptor> opened = os::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The caller names the path; the description is the system's alone.
    if (!opened) return os::os_error("", os::last_errno());
    os::FileDescriptor fd = std::move(opened).value();
    auto give_up = [&](Error error) -> Error {
        fd.reset();
        return error;
    };

    if (terminal_calls.control(fd.get(), TIOCEXCL) != 0) return give_up(os::os_error("claiming exclusive use", errno));
    // From here on the claim is released at every close, a failed step's too.
    SerialLine claimed(std::move(fd));
    const int line_fd = claimed.fd_.get();
    // TIOCEXCL does not stop a privileged open; two bridges on one line
    // would split its bytes between them. The lock goes with the descriptor.
    if (terminal_calls.lock(line_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return Error::of_kind(Error::Kind::os,
                                  "the line is in use by another process, which holds its lock");
        }
        return os::os_error("locking the line", errno);
    }

    termios current{};
    if (terminal_calls.get_attributes(line_fd, &current) != 0) {
        return os::os_error("reading the line settings", errno);
    }
    // The device may take part of a settings write and still report success,
    // so what counts is the read-back; a failed write or read-back shows as
    // a difference there.
    const termios raw = raw_settings(current);
    terminal_calls.set_attributes(line_fd, &raw);
    termios applied{};
    terminal_calls.get_attributes(line_fd, &applied);
    if (!same_flags(raw, applied)) {
        return Error::of_kind(Error::Kind::os, "Settings did not apply correctly");
    }

    const int flags = terminal_calls.get_flags(line_fd);
    if (flags < 0) return os::os_error("reading the descriptor flags", errno);
    if (terminal_calls.set_flags(line_fd, flags & ~O_NONBLOCK) != 0) {
        return os::os_error("switching to blocking reads", errno);
    }

    const bool seven_bits_with_parity = settings.data_bits == 7 && settings.parity != Parity::none;
    const bool bridge_checks_parity =
        seven_bits_with_parity && (settings.parity_checker == ParityChecker::bridge ||
                                   (settings.parity_checker == ParityChecker::automatic &&
                                    !terminal_calls.is_pseudo_terminal(line_fd)));
    const termios line = line_settings(raw, settings, bridge_checks_parity);
    if (terminal_calls.set_attributes(line_fd, &line) != 0) {
        return os::os_error("setting " + describe(settings), errno);
    }
    if (!named_rate(settings.baud) && terminal_calls.set_rate(line_fd, settings.baud) != 0) {
        return os::os_error("setting " + rate_text(settings.baud), errno);
    }
    Status kept = check_line_settings(line_fd, raw, line, settings);
    if (!kept) return kept.error();

    // A pseudo-terminal has no modem lines to raise.
    if (terminal_calls.raise_modem_lines(line_fd, TIOCM_DTR | TIOCM_RTS) != 0 && errno != ENOTTY &&
        errno != EINVAL) {
        return os::os_error("raising DTR and RTS", errno);
    }
    if (bridge_checks_parity) claimed.checked_parity_ = settings.parity;
    if (!terminal_calls.is_pseudo_terminal(line_fd)) {
        serial_icounter_struct counted{};
        const std::string driver = driver_name(path);
        if (!reports_errors(driver, terminal_calls.get_counters(line_fd, &counted) == 0)) {
            claimed.silent_adapter_ = driver.empty() ? "driver unknown" : "driver " + driver;
        }
    }
    return claimed;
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

SerialLine& SerialLine::operator=(SerialLine&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        checked_parity_ = other.checked_parity_;
    }
    return *this;
}

void SerialLine::release() {
    if (!fd_.is_open()) return;
    terminal_calls.control(fd_.get(), TIOCNXCL);
    fd_.reset();
}

LineMarks MarkCounter::count(std::span<const char> bytes) {
    LineMarks marks;
    for (const char byte : bytes) {
        if (in_mark_) {
            in_mark_ = false;
            ++(byte == '\0' ? marks.breaks : marks.damaged);
        } else if (after_lead_) {
            after_lead_ = false;
            in_mark_ = byte == '\0';
        } else if (byte == '\xff') {
            after_lead_ = true;
        }
    }
    return marks;
}

std::optional<LineCounters> SerialLine::counters() const {
    serial_icounter_struct counted{};
    if (terminal_calls.get_counters(fd_.get(), &counted) != 0) return std::nullopt;
    auto count = [](int value) { return value > 0 ? static_cast<uint64_t>(value) : 0u; };
    return LineCounters{count(counted.parity), count(counted.frame), count(counted.brk),
                        count(counted.overrun) + count(counted.buf_overrun)};
}

}  // namespace ncbridge::serial
