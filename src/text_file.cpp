/*
 * Reads a whole file into a string that is checked as UTF-8, and writes a string to a file.
 * Reading opens without blocking, refuses what is not a regular file, fills a buffer sized from
 * fstat and validates only once all bytes are there. Failures come back as errors that name the
 * path.
 */
#include "text_file.h"

#include "os.h"
#include "utf8.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace ncbridge {

// A 32-bit build needs _FILE_OFFSET_BITS=64 and _TIME_BITS=64, or fstat
// fails on files dated after 2038 and on 64-bit inode numbers.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8 && sizeof(ino_t) == 8,
              "build with 64-bit file offsets and times");

Error invalid_utf8_error(std::string_view name, std::string_view text, size_t offset) {
    TextPosition at = text_position(text, offset);
    char byte[8];
    // Without the cast to unsigned char a byte such as 0xff could be sign-extended to 0xffffffff,
    // which does not fit the buffer.
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[offset])));
    return Error::of_kind(Error::Kind::invalid_utf8, std::string(name) + ": not valid UTF-8 at line " +
                                                         std::to_string(at.line) + ", column " +
                                                         std::to_string(at.column) + " (byte " + byte + ")");
}

Result<std::string> read_text_file(const char* path) {
    Result<os::FileDescriptor> file = os::open(path, O_RDONLY | O_NONBLOCK);
    if (!file) return file.error();
    const int fd = file.value().get();

    struct stat info {};
    if (::fstat(fd, &info) != 0) return os::os_error(path, errno);
    if (!S_ISREG(info.st_mode)) return Error::of_kind(Error::Kind::os, std::string(path) + ": not a regular file");
    // Sized from the file so a large program is read without regrowing.
    const auto expected = static_cast<size_t>(info.st_size);
    std::string text;
    // A reported size of 0 still gets a buffer, because some files, such as those in /proc, report
    // 0 and yet have content.
    text.resize(expected > 0 ? expected : 4096);
    size_t filled = 0;
    for (;;) {
        // There must be room before each read: a read of zero bytes returns 0 and would pass for
        // the end of the file.
        if (filled == text.size()) text.resize(text.size() * 2);
        Result<size_t> got = os::read_some(fd, text.data() + filled, text.size() - filled, path);
        if (!got) return got.error();
        if (got.value() == 0) break;
        filled += got.value();
        // A file of exactly the expected size ends here, without regrowing
        // the buffer only to learn that nothing follows.
        if (filled == expected) {
            char probe;
            Result<size_t> more = os::read_some(fd, &probe, 1, path);
            if (!more) return more.error();
            if (more.value() == 0) break;
            // The file grew after fstat. With 100 bytes expected, the buffer becomes 151, the
            // probed byte goes to index 100 and reading goes on from 101.
            text.resize(text.size() + text.size() / 2 + 1);
            text[filled++] = probe;
        }
    }
    // Cuts off the unused rest of the buffer, also when the file turned out shorter than fstat
    // said.
    text.resize(filled);
    if (std::optional<size_t> bad = first_invalid_utf8(text)) return invalid_utf8_error(path, text, *bad);
    return text;
}

Result<os::FileDescriptor> create_output_file(const char* path) {
    return os::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
}

// An existing file is emptied as soon as it is opened, so its old content is gone even if the
// write then fails.
Status write_file(const char* path, std::string_view data) {
    Result<os::FileDescriptor> file = create_output_file(path);
    if (!file) return file.error();
    return os::write_all(file.value().get(), data, path);
}

}  // namespace ncbridge
