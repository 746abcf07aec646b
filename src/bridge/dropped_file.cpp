#include "bridge/dropped_file.h"

#include "base/os.h"
#include "base/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace ncbridge {
namespace {

std::string_view type_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

}  // namespace

Result<DroppedFile> read_dropped_file(const std::string& path, size_t limit) {
    DroppedFile file;
    Result<struct stat> link = os::link_status(path);
    if (!link) {
        if (os::last_errno() == ENOENT) return file;
        return link.error();
    }
    if (!S_ISREG(link.value().st_mode)) {
        file.kind = DroppedFile::Kind::not_regular;
        file.type = type_of(link.value().st_mode);
        return file;
    }
    // Replaced by something else since it was looked at: O_NOFOLLOW refuses
    // a link, O_NONBLOCK keeps a FIFO from holding the open up, and fstat
    // says what was opened.
    Result<os::FileDescriptor> opened = os::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!opened) {
        if (os::last_errno() == ENOENT) return file;
        if (os::last_errno() == ELOOP) {
            file.kind = DroppedFile::Kind::not_regular;
            file.type = type_of(S_IFLNK);
            return file;
        }
        return opened.error();
    }
    const int fd = opened.value().get();
    Result<struct stat> status = os::file_status(fd, path);
    if (!status) return status.error();
    if (!S_ISREG(status.value().st_mode)) {
        file.kind = DroppedFile::Kind::not_regular;
        file.type = type_of(status.value().st_mode);
        return file;
    }
    file.kind = DroppedFile::Kind::regular;
    file.text.reserve(std::min(static_cast<size_t>(status.value().st_size), limit));
    Sha256 digest;
    std::string piece(64 * 1024, '\0');
    for (;;) {
        Result<size_t> got = os::read_some(fd, piece.data(), piece.size(), path);
        if (!got) return got.error();
        if (got.value() == 0) break;
        const std::string_view part(piece.data(), got.value());
        digest.update(part);
        file.bytes += part.size();
        if (file.text.size() < limit) file.text.append(part.substr(0, limit - file.text.size()));
    }
    file.sha256 = hex_digest(digest.finish());
    return file;
}

}  // namespace ncbridge
