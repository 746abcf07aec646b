// A virtual serial line for trying ncbridge without a machine: a
// pseudo-terminal whose device end is reachable under a path of one's
// choosing, and on whose other end NC program files are sent as a device on
// an RS-232 line would send them, at the pace of 4800 baud with 7 data bits,
// parity and 2 stop bits.
//
//   virtual_serial LINK PROGRAM...
//
// Makes LINK a symbolic link to the device end, waits until a program on
// that end has set the line to 4800 baud, sends each PROGRAM (two seconds
// apart), then holds the line open until it gets SIGTERM or SIGINT, and
// removes LINK.
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// One character on the line: start bit, 7 data bits, parity bit, 2 stop bits.
constexpr long bits_per_character = 11;
constexpr long baud = 4800;
constexpr long nanoseconds_per_character = bits_per_character * 1000000000L / baud;

void add_nanoseconds(timespec& time, long nanoseconds) {
    time.tv_nsec += nanoseconds;
    while (time.tv_nsec >= 1000000000L) {
        time.tv_nsec -= 1000000000L;
        ++time.tv_sec;
    }
}

sigset_t stop_signals;

// Waits up to `milliseconds`; true when SIGTERM or SIGINT came meanwhile.
bool stopped_within(long milliseconds) {
    const timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    return ::sigtimedwait(&stop_signals, nullptr, &wait) > 0;
}

bool stop_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void sleep_until(const timespec& when) {
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

// The master side reads the device end's settings: the line is in use once
// someone has set it to 4800 baud.
bool wait_for_4800_baud(int master, int seconds) {
    for (int tick = 0; tick < seconds * 10; ++tick) {
        termios settings{};
        if (::tcgetattr(master, &settings) == 0 && ::cfgetispeed(&settings) == B4800) return true;
        if (stopped_within(100)) return false;
    }
    return false;
}

bool send_paced(int master, const std::string& bytes) {
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (char byte : bytes) {
        if (stop_pending()) return false;
        sleep_until(next);
        ssize_t written;
        while ((written = ::write(master, &byte, 1)) < 0 && errno == EINTR) {
        }
        if (written != 1) return false;
        add_nanoseconds(next, nanoseconds_per_character);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LINK PROGRAM...\n", argv[0]);
        return 2;
    }
    const std::string link = argv[1];

    // Signals are taken synchronously, so the link is always removed.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

    int master = -1;
    int device = -1;
    char device_path[256] = {};
    if (::openpty(&master, &device, device_path, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    // Raw from the start, so nothing is echoed back before the bridge
    // configures the line itself.
    termios raw{};
    ::tcgetattr(device, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(device, TCSANOW, &raw);

    ::unlink(link.c_str());
    if (::symlink(device_path, link.c_str()) != 0) {
        std::perror(link.c_str());
        return 1;
    }
    std::printf("virtual serial line: %s -> %s\n", link.c_str(), device_path);
    std::fflush(stdout);

    int status = 0;
    if (!wait_for_4800_baud(master, 60)) {
        std::fprintf(stderr, "the line was not set to 4800 baud\n");
        status = 1;
    }
    for (int i = 2; status == 0 && i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        std::string program((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof()) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            status = 1;
            break;
        }
        if (i > 2 && stopped_within(2000)) {
            status = 1;
            break;
        }
        const double seconds = static_cast<double>(program.size()) * nanoseconds_per_character / 1e9;
        std::printf("sending %s: %zu bytes at 4800 baud, 7 data bits, parity, 2 stop bits (%.1f s)\n", argv[i],
                    program.size(), seconds);
        std::fflush(stdout);
        if (!send_paced(master, program)) {
            std::fprintf(stderr, "sending %s did not finish\n", argv[i]);
            status = 1;
        }
    }
    if (status == 0) {
        std::printf("sent; holding the line open\n");
        std::fflush(stdout);
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
    }
    ::unlink(link.c_str());
    ::close(device);
    ::close(master);
    return status;
}
