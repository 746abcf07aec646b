#include "bridge/dropped_file.h"

#include "base/os.h"
#include "base/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace ncbridge {
namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string_view type_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

// Opens the file at `path` when it is a regular file, telling what it is
// otherwise: `file` says which, and the descriptor is open only for a
// regular file.
Result<os::FileDescriptor> open_dropped_file(const std::string& path, DroppedFile& file) {
    Result<struct stat> link = os::link_status(path);
    if (!link) {
        if (os::last_errno() == ENOENT) return os::FileDescriptor();
        return link.error();
    }
    if (!S_ISREG(link.value().st_mode)) {
        file.kind = DroppedFile::Kind::not_regular;
        file.type = type_of(link.value().st_mode);
        return os::FileDescriptor();
    }
    // Replaced by something else since it was looked at: O_NOFOLLOW refuses
    // a link, O_NONBLOCK keeps a FIFO from holding the open up, and fstat
    // says what was opened.
    Result<os::FileDescriptor> opened = os::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!opened) {
        if (os::last_errno() == ENOENT) return os::FileDescriptor();
        if (os::last_errno() == ELOOP) {
            file.kind = DroppedFile::Kind::not_regular;
            file.type = type_of(S_IFLNK);
            return os::FileDescriptor();
        }
        return opened.error();
    }
    Result<struct stat> status = os::file_status(opened.value().get(), path);
    if (!status) return status.error();
    if (!S_ISREG(status.value().st_mode)) {
        file.kind = DroppedFile::Kind::not_regular;
        file.type = type_of(status.value().st_mode);
        return os::FileDescriptor();
    }
    file.kind = DroppedFile::Kind::regular;
    file.bytes = static_cast<uint64_t>(status.value().st_size);
    file.changed = status.value().st_mtim;
    file.status_changed = status.value().st_ctim;
    file.writers = os::writers_of(opened.value().get());
    return std::move(opened).value();
}

}  // namespace

Result<DroppedFile> look_at_dropped_file(const std::string& path) {
    DroppedFile file;
    Result<os::FileDescriptor> opened = open_dropped_file(path, file);
    if (!opened) return opened.error();
    if (opened.value().is_open()) {
        Status closed = opened.value().close(path);
        if (!closed) return closed.error();
    }
    return file;
}

Result<DroppedFile> read_dropped_file(const std::string& path, size_t limit) {
    DroppedFile file;
    Result<os::FileDescriptor> opened = open_dropped_file(path, file);
    if (!opened) return opened.error();
    if (!opened.value().is_open()) return file;
    const int fd = opened.value().get();
    const uint64_t size = file.bytes;
    const timespec changed_status = file.status_changed;
    file.bytes = 0;
    file.text.reserve(static_cast<size_t>(std::min<uint64_t>(size, limit)));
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
    // A writer that opened the file before the lease was asked for, or
    // appended while it was read: what it wrote is in neither this text nor
    // any other, so the file is read again once it stands still.
    Result<struct stat> after = os::file_status(fd, path);
    if (!after) return after.error();
    const struct stat& now = after.value();
    file.settled = file.writers != os::Writers::some && file.bytes == size &&
                   static_cast<uint64_t>(now.st_size) == size && same_time(now.st_mtim, file.changed) &&
                   same_time(now.st_ctim, changed_status);
    return file;
}

}  // namespace ncbridge
