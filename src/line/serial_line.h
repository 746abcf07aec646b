// The receive-only RS-232 line: by default 4800 baud, 7 data bits, even
// parity, 2 stop bits; no flow control; opened for this process alone. This
// module (with arbitrary_rate.cpp for rates <termios.h> does not name) is
// the program's only user of the terminal interface.
#pragma once

#include "line/line_settings.h"
#include "base/os.h"
#include "base/result.h"

#include <linux/serial.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ncbridge::serial {

// How long one read waits for the first byte.
inline constexpr std::chrono::milliseconds read_wait{500};

// The terminal calls the line makes, as a seam: tests swap entries to see
// the order of the steps and to make any one of them fail.
struct TerminalCalls {
    int (*get_attributes)(int fd, termios* settings);
    int (*set_attributes)(int fd, const termios* settings);
    int (*control)(int fd, unsigned long request);  // argument-less ioctl requests
    int (*get_flags)(int fd);
    int (*set_flags)(int fd, int flags);
    int (*lock)(int fd, int operation);  // flock
    int (*get_counters)(int fd, serial_icounter_struct* counters);  // TIOCGICOUNT
    int (*set_rate)(int fd, uint32_t baud);  // any rate, for both directions (termios2)
    int (*get_rate)(int fd, uint32_t* input, uint32_t* output);  // the rates the driver reports (termios2)
    int (*raise_modem_lines)(int fd, int lines);  // TIOCMBIS
    bool (*is_pseudo_terminal)(int fd);
};

extern TerminalCalls terminal_calls;
TerminalCalls real_terminal_calls();

// The settings written in the first step: `current` switched to raw mode
// (no echo, no line editing, no signal characters, no byte translation in
// either direction), receiver on, modem status lines ignored, and a read
// that returns as soon as one byte is there.
termios raw_settings(const termios& current);

// The <termios.h> code of a rate it names (B50 to B4000000); none for any
// other rate, which is set through termios2 instead.
std::optional<speed_t> named_rate(uint32_t baud);

// The settings written in the second step: `raw` with the rate both ways
// when <termios.h> names it (otherwise the rate bits stay as in `raw`),
// the data bits, parity and stop bits of `settings` (8 data bits without
// parity when `bridge_checks_parity`), input checked at every setting, and
// neither RTS/CTS nor XON/XOFF flow control. Damage is marked,
// not hidden: a character with a parity or framing error reads as 0xFF 0x00
// and the character, a break as 0xFF 0x00 0x00, a real 0xFF as 0xFF 0xFF.
termios line_settings(const termios& raw, const LineSettings& settings, bool bridge_checks_parity = false);

// True when the four flag words agree.
bool same_flags(const termios& a, const termios& b);

// What one wait on the line came to.
struct LineRead {
    enum class Outcome {
        bytes,  // `size` bytes are in the buffer
        quiet,  // the whole wait passed without any
        woken,  // the wake-up descriptor was signalled
        lost,   // hung up or failed: `error` says how; the line is of no more use
    };
    Outcome outcome = Outcome::quiet;
    size_t size = 0;
    std::optional<Error> error;
};

// Errors the driver counted on the line since it was opened.
struct LineCounters {
    uint64_t parity = 0;
    uint64_t framing = 0;
    uint64_t breaks = 0;
    uint64_t overruns = 0;  // the UART's and the driver's buffer overruns together

    bool operator==(const LineCounters&) const = default;
};

// The error marks among the bytes of one read.
struct LineMarks {
    uint64_t damaged = 0;  // characters marked with a parity or framing error
    uint64_t breaks = 0;

    bool operator==(const LineMarks&) const = default;
};

// Counts the error marks in the line's bytes read by read, before they are
// framed: what the driver's error counters are held against, so a driver
// that counts an error without marking it is caught.
class MarkCounter {
public:
    // The marks among the bytes of one read. A mark split across reads
    // counts with the read that brings its character (0x00 for a break);
    // a real 0xFF (0xFF 0xFF) is no mark.
    LineMarks count(std::span<const char> bytes);

private:
    bool after_lead_ = false;  // the last byte was a 0xFF that began a mark or a real 0xFF
    bool in_mark_ = false;     // 0xFF 0x00 seen: the next byte is the mark's character
};

// True when an adapter whose driver sysfs names `driver` reports damaged
// characters one by one: it keeps error counters, and is not one known to
// mark none, or others than the damaged one.
bool reports_errors(std::string_view driver, bool keeps_counters);

class SerialLine {
public:
    // Opens and configures the device with `settings`, claims it for
    // exclusive use and takes an advisory lock on it, which holds against
    // privileged processes too, and raises DTR and RTS for a sender that
    // waits for them. The error carries the failed step's description
    // ("Settings did not apply correctly" when the raw settings did not
    // hold; the rate the driver set instead when it did not take the one
    // asked for); the claim is released and the device closed first.
    static Result<SerialLine> open(const char* path, const LineSettings& settings);

    // Waits up to `wait` for input and reads what is there into `buffer`;
    // returns early when `wake_fd` (when not negative) becomes readable.
    LineRead receive(std::span<char> buffer, std::chrono::milliseconds wait = read_wait, int wake_fd = -1);

    // The driver's error counters, when the driver keeps them (USB serial
    // adapters do; pseudo-terminals do not).
    std::optional<LineCounters> counters() const;

    // The parity the bridge checks itself on this line (see ParityChecker);
    // none where the line checks it, or the line has no parity.
    std::optional<Parity> checked_parity() const { return checked_parity_; }

    // Set when the adapter reports no errors a character at a time: it
    // keeps no error counters, or its driver is one known not to mark
    // damaged characters. Names the driver when sysfs does. A
    // pseudo-terminal, which has no errors to report, is not such a line.
    std::optional<std::string> silent_adapter() const { return silent_adapter_; }

    int descriptor() const { return fd_.get(); }

    // Exclusive use is given up before the descriptor is closed: on a
    // pseudo-terminal the claim outlives the last close, and the next start
    // as an unprivileged user would find the line busy.
    SerialLine(SerialLine&& other) noexcept = default;
    SerialLine& operator=(SerialLine&& other) noexcept;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;
    ~SerialLine() { release(); }

private:
    explicit SerialLine(os::FileDescriptor fd) : fd_(std::move(fd)) {}
    void release();

    os::FileDescriptor fd_;
    std::optional<Parity> checked_parity_;
    std::optional<std::string> silent_adapter_;
};

}  // namespace ncbridge::serial
