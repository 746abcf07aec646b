// The receive-only RS-232 line: 4800 baud, 7 data bits, even parity, 2 stop
// bits, no flow control, opened for this process alone. This module is the
// program's only user of the terminal interface.
#pragma once

#include "os.h"
#include "result.h"

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <span>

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
};

extern TerminalCalls terminal_calls;
TerminalCalls real_terminal_calls();

// The settings written in the first step: `current` switched to raw mode
// (no echo, no line editing, no signal characters, no byte translation in
// either direction), receiver on, modem status lines ignored, and a read
// that returns as soon as one byte is there.
termios raw_settings(const termios& current);

// The settings written in the second step: `raw` with 4800 baud both ways,
// 7 data bits, even parity checked on input (a byte with a parity error is
// neither dropped nor marked, so it reads as a zero byte), 2 stop bits, and
// neither RTS/CTS nor XON/XOFF flow control.
termios line_settings(const termios& raw);

// True when the four flag words agree.
bool same_flags(const termios& a, const termios& b);

class SerialLine {
public:
    // Opens and configures the device. The error carries the failed step's
    // description ("Settings did not apply correctly" when the raw settings
    // did not hold); the claim is released and the device closed first.
    static Result<SerialLine> open(const char* path);

    // Waits up to `wait` for input and reads what is there into `buffer`.
    // Returns the bytes read, or 0 when there were none. A wait or read that
    // fails, or a read that finds the line hung up, also gives 0, but only
    // once the whole wait has passed, so a dead line is not polled in a loop.
    size_t receive(std::span<char> buffer, std::chrono::milliseconds wait = read_wait);

    int descriptor() const { return fd_.get(); }

private:
    explicit SerialLine(os::FileDescriptor fd) : fd_(std::move(fd)) {}

    os::FileDescriptor fd_;
};

}  // namespace ncbridge::serial
