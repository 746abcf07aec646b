// Only the kernel's terminal headers here: <termios.h> must not be included.
#include "line/arbitrary_rate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace ncbridge::serial::arbitrary_rate {

int set(int fd, uint32_t baud) {
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0) return -1;
    // No input rate of its own (CIBAUD clear): input follows output.
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
    settings.c_cflag |= BOTHER;
    settings.c_ospeed = baud;
    settings.c_ispeed = baud;
    return ::ioctl(fd, TCSETS2, &settings);
}

int get(int fd, uint32_t* input, uint32_t* output) {
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) != 0) return -1;
    *input = settings.c_ispeed;
    *output = settings.c_ospeed;
    return 0;
}

}  // namespace ncbridge::serial::arbitrary_rate
