// Loaded into ncbridge by end-to-end tests (LD_PRELOAD) to make what a
// pseudo-terminal cannot: characters the UART received with a parity or
// framing error, and breaks. On a terminal, a request in the bytes written
// to the other side is read as the line discipline hands such a character
// over under the flags the terminal is actually set to:
//
//   0x01 c     c, received with a parity or framing error. Under INPCK:
//              0xFF 0x00 c with PARMRK, nothing with IGNPAR, else 0x00.
//              Without INPCK the driver does not report the error (a 16550
//              keeps parity and framing errors out of its status without
//              it), so c reads as any character does.
//   0x02 0x00  a break: 0xFF 0x00 0x00 with PARMRK, nothing with IGNBRK or
//              BRKINT, else 0x00.
//   0x02 0x01  a real 0x01; 0x02 0x02 a real 0x02.
//
// Every other byte passes as the pseudo-terminal delivered it: its own line
// discipline has already doubled a real 0xFF under PARMRK or stripped it
// under ISTRIP. (Under ISTRIP the character after 0x01 loses its eighth bit
// too, which a real driver would have kept for the mark; the bridge never
// sets ISTRIP.) A request may be split across reads.
#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace {

constexpr unsigned char error_request = 0x01;
constexpr unsigned char escape = 0x02;

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction real_read() {
    static ReadFunction next = reinterpret_cast<ReadFunction>(::dlsym(RTLD_NEXT, "read"));
    return next;
}

// Where the last read left a request.
enum class Pending {
    nothing,
    damaged_character,  // 0x01 seen: its character is next
    second_ff,          // the damaged character was a 0xFF the terminal doubled
    escaped,            // 0x02 seen
};
Pending pending = Pending::nothing;

// What a character received with a parity or framing error reads as.
size_t damaged(unsigned char c, tcflag_t flags, char* out) {
    if ((flags & INPCK) == 0) {
        size_t size = 0;
        out[size++] = static_cast<char>(c);
        if (c == 0xff && (flags & PARMRK) != 0 && (flags & ISTRIP) == 0) out[size++] = static_cast<char>(c);
        return size;
    }
    if ((flags & IGNPAR) != 0) return 0;
    if ((flags & PARMRK) == 0) {
        out[0] = '\0';
        return 1;
    }
    out[0] = '\xff';
    out[1] = '\0';
    out[2] = static_cast<char>(c);
    return 3;
}

// What a break reads as.
size_t line_break(tcflag_t flags, char* out) {
    if ((flags & (IGNBRK | BRKINT)) != 0) return 0;
    if ((flags & PARMRK) == 0) {
        out[0] = '\0';
        return 1;
    }
    out[0] = '\xff';
    out[1] = '\0';
    out[2] = '\0';
    return 3;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    const int saved = errno;
    termios settings{};
    const bool terminal = ::tcgetattr(fd, &settings) == 0;
    errno = saved;
    if (!terminal || size < 3) return real_read()(fd, buffer, size);
    const tcflag_t flags = settings.c_iflag;
    const bool doubled_ff = (flags & PARMRK) != 0 && (flags & ISTRIP) == 0;
    // Each byte read can grow into three, so read at most a third.
    unsigned char raw[4096];
    const size_t asked = std::min(sizeof raw, size / 3);
    char* out = static_cast<char*>(buffer);
    size_t written = 0;
    // A read that brought only part of a request is read on: the tests write
    // each request whole, so the rest follows at once.
    while (written == 0) {
        const ssize_t got = real_read()(fd, raw, asked);
        if (got <= 0) return got;
        for (ssize_t i = 0; i < got; ++i) {
            const unsigned char byte = raw[i];
            switch (pending) {
                case Pending::damaged_character:
                    written += damaged(byte, flags, out + written);
                    pending = byte == 0xff && doubled_ff ? Pending::second_ff : Pending::nothing;
                    break;
                case Pending::second_ff: pending = Pending::nothing; break;
                case Pending::escaped:
                    pending = Pending::nothing;
                    if (byte == 0) {
                        written += line_break(flags, out + written);
                    } else {
                        out[written++] = static_cast<char>(byte);
                    }
                    break;
                case Pending::nothing:
                    if (byte == error_request) {
                        pending = Pending::damaged_character;
                    } else if (byte == escape) {
                        pending = Pending::escaped;
                    } else {
                        out[written++] = static_cast<char>(byte);
                    }
                    break;
            }
        }
    }
    return static_cast<ssize_t>(written);
}
