// Any rate the driver takes, not only those <termios.h> names, through the
// kernel's termios2 record (BOTHER). The kernel's header for that record
// clashes with <termios.h>, so it lives in a file of its own behind these
// two calls, which take and give plain numbers.
#pragma once

#include <cstdint>

namespace ncbridge::serial::arbitrary_rate {

// Sets `baud` for output and input alike and leaves every other setting as
// it is. 0 or -1 with errno, as ioctl.
int set(int fd, uint32_t baud);

// The rates the driver reports for input and output. 0 or -1 with errno.
int get(int fd, uint32_t* input, uint32_t* output);

}  // namespace ncbridge::serial::arbitrary_rate
