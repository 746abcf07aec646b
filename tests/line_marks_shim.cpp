// Loaded into ncbridge by end-to-end tests (LD_PRELOAD) to make what a
// pseudo-terminal cannot: characters received with a parity or framing error.
// On a terminal, the byte 0x01 followed by a character c reads as the marked
// sequence 0xFF 0x00 c, as the serial driver delivers it under PARMRK; every
// other byte passes unchanged. The pair may be split across reads.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>

namespace {

constexpr char mark_request = '\x01';

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction real_read() {
    static ReadFunction next = reinterpret_cast<ReadFunction>(::dlsym(RTLD_NEXT, "read"));
    return next;
}

// A 0x01 seen at the end of the last read: its character is the next byte.
bool mark_pending = false;

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    const int saved = errno;
    const bool terminal = ::isatty(fd) == 1;
    errno = saved;
    if (!terminal || size < 3) return real_read()(fd, buffer, size);
    // Each input byte can grow into three, so read at most a third.
    char raw[4096];
    const size_t asked = std::min(sizeof raw, size / 3);
    ssize_t got = real_read()(fd, raw, asked);
    // A read that brought only the request byte is read on: the tests send
    // it together with its character, so that follows at once.
    while (got == 1 && raw[0] == mark_request && !mark_pending) {
        mark_pending = true;
        got = real_read()(fd, raw, asked);
    }
    if (got <= 0) return got;
    char* out = static_cast<char*>(buffer);
    size_t written = 0;
    for (ssize_t i = 0; i < got; ++i) {
        const char byte = raw[i];
        if (mark_pending) {
            mark_pending = false;
            out[written++] = '\xff';
            out[written++] = '\0';
            out[written++] = byte;
        } else if (byte == mark_request) {
            mark_pending = true;
        } else {
            out[written++] = byte;
        }
    }
    return static_cast<ssize_t>(written);
}
