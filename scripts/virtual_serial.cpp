// A virtual serial line for trying ncbridge without a machine: a
// pseudo-terminal whose device end is reachable under a path of one's
// choosing, and on whose other end NC program files are sent as a device on
// an RS-232 line would send them, at the pace of the line settings in
// NCBRIDGE_LINE_SETTINGS, read as ncbridge reads them (by default 4800 baud
// with 7 data bits, even parity and 2 stop bits).
//
//   [NCBRIDGE_LINE_SETTINGS='9600 8N1'] virtual_serial LINK PROGRAM...
//
// Makes LINK a symbolic link to the device end, waits until a program on
// that end has set the line to the rate, sends each PROGRAM (two seconds
// apart), then holds the line open until it gets SIGTERM or SIGINT, and
// removes LINK.
//
// Built with ncbridge's own reading of the setting and of the rate:
//   c++ -std=c++20 -Isrc scripts/virtual_serial.cpp src/line/line_settings.cpp src/line/arbitrary_rate.cpp -lutil
#include "line/arbitrary_rate.h"
#include "line/line_settings.h"

#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using ncbridge::serial::LineSettings;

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
// someone has set it to the rate (the device end starts at another one).
bool wait_for_rate(int master, uint32_t baud, int seconds) {
    for (int tick = 0; tick < seconds * 10; ++tick) {
        uint32_t input = 0, output = 0;
        if (ncbridge::serial::arbitrary_rate::get(master, &input, &output) == 0 && output == baud) return true;
        if (stopped_within(100)) return false;
    }
    return false;
}

bool send_paced(int master, const std::string& bytes, long nanoseconds_per_character) {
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
    const char* setting = std::getenv("NCBRIDGE_LINE_SETTINGS");
    LineSettings line;
    if (setting != nullptr && *setting != '\0') {
        ncbridge::Result<LineSettings> parsed = ncbridge::serial::parse_line_settings(setting);
        if (!parsed) {
            std::fprintf(stderr, "NCBRIDGE_LINE_SETTINGS \"%s\" is not a line setting: %s\n", setting,
                         parsed.error().description().c_str());
            return 2;
        }
        line = parsed.value();
    }
    // One character on the line: start bit, data bits, parity bit if any,
    // stop bits.
    const long nanoseconds_per_character =
        static_cast<long>(ncbridge::serial::bits_per_character(line) * 1000000000LL / line.baud);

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
    // configures the line itself; at a rate other than the line's, so the
    // bridge's setting of it shows.
    termios raw{};
    ::tcgetattr(device, &raw);
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, line.baud == 1200 ? B2400 : B1200);
    ::tcsetattr(device, TCSANOW, &raw);

    ::unlink(link.c_str());
    if (::symlink(device_path, link.c_str()) != 0) {
        std::perror(link.c_str());
        return 1;
    }
    std::printf("virtual serial line: %s -> %s\n", link.c_str(), device_path);
    std::fflush(stdout);

    int status = 0;
    if (!wait_for_rate(master, line.baud, 60)) {
        std::fprintf(stderr, "the line was not set to %u baud\n", static_cast<unsigned>(line.baud));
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
        // A sender with 7 data bits has no eighth bit to send.
        if (line.data_bits == 7 &&
            std::any_of(program.begin(), program.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
            std::fprintf(stderr, "%s has bytes above 0x7F, which 7 data bits cannot carry\n", argv[i]);
            status = 1;
            break;
        }
        if (i > 2 && stopped_within(2000)) {
            status = 1;
            break;
        }
        const double seconds =
            static_cast<double>(program.size()) * static_cast<double>(nanoseconds_per_character) / 1e9;
        std::printf("sending %s: %zu bytes at %s (%.1f s)\n", argv[i], program.size(),
                    ncbridge::serial::describe(line).c_str(), seconds);
        std::fflush(stdout);
        if (!send_paced(master, program, nanoseconds_per_character)) {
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
