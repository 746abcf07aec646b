/*
 * Reads regular files, either whole with their modification time or line by line, plain or
 * gzip-compressed. Both ways in go through open_regular, which keeps a missing file apart from one
 * that cannot be read. The line readers gather pieces in `pending`, pass on its whole lines and
 * carry the rest into the next piece, so memory grows with the longest line and not with the file.
 */
#include "status/file_content.h"

#include "base/os.h"

#include <fcntl.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ncbridge::status {
namespace {

constexpr size_t read_chunk = 64 * 1024;

// Reads until a read returns nothing instead of relying on the file's size, which is given as 0
// for files under /proc. Each round enlarges the text by a chunk, reads into the new tail and cuts
// it back to what arrived, also on an error.
Status read_to_end(int fd, std::string& text, std::string_view context) {
    for (;;) {
        const size_t used = text.size();
        text.resize(used + read_chunk);
        Result<size_t> got = os::read_some(fd, text.data() + used, read_chunk, context);
        if (!got) {
            text.resize(used);
            return got.error();
        }
        text.resize(used + got.value());
        if (got.value() == 0) return success();
    }
}

// An open regular file, or none when there is no such file. A FIFO or a
// device would block or never end.
Result<std::optional<os::FileDescriptor>> open_regular(const std::string& path, struct stat& status) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that its kind can be
    // checked below. errno has to be looked at before another call can change it.
    Result<os::FileDescriptor> file = os::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (!file && os::last_errno() == ENOENT) return std::optional<os::FileDescriptor>();
    if (!file) return file.error();
    // Asks the open descriptor and not the path, so the file checked is the one read even if the
    // path is renamed meanwhile.
    Result<struct stat> known = os::file_status(file.value().get(), path);
    if (!known) return known.error();
    if (!S_ISREG(known.value().st_mode)) return Error::message(path + ": not a regular file");
    status = known.value();
    return std::optional<os::FileDescriptor>(std::move(file.value()));
}

// Cuts `pending` into lines for `each`, keeping an unfinished last line.
void pass_whole_lines(std::string& pending, const LineVisitor& each) {
    // "ab\ncd\nef" passes "ab" and "cd" and leaves "ef". The views point into `pending`, so they
    // hold only during the call, and the text is erased once, after the loop.
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        each(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
}

// What zlib says went wrong with `file`, after a read that failed or ended.
std::optional<std::string> gzip_trouble(gzFile file) {
    int code = Z_OK;
    const char* said = ::gzerror(file, &code);
    if (code == Z_OK) return std::nullopt;
    // Z_ERRNO means the cause is in errno, so nothing that could change it may run between the
    // read and this call.
    if (code == Z_ERRNO) return std::string(std::strerror(errno));
    std::string_view text = said != nullptr && *said != '\0' ? said : "damaged compressed data";
    // zlib names the file by its descriptor, "<fd:3>: ", which says nothing.
    if (text.starts_with("<fd:") && text.find(">: ") != std::string_view::npos) text.remove_prefix(text.find(">: ") + 3);
    return std::string(text);
}

Status each_compressed_line(const std::string& path, os::FileDescriptor file, const LineVisitor& each) {
    gzFile compressed = ::gzdopen(file.get(), "rb");
    if (compressed == nullptr) return Error::message(path + ": cannot read compressed data: out of memory");
    // From here zlib owns the descriptor and gzclose_r closes it; keeping it in `file` too would
    // close it twice. If gzdopen fails, `file` still closes it.
    file.release();
    struct Closer {
        gzFile file;
        ~Closer() { ::gzclose_r(file); }
    } closer{compressed};
    ::gzbuffer(compressed, static_cast<unsigned>(read_chunk));

    std::string pending;
    std::string piece(read_chunk, '\0');
    // Whether the data is gzip is asked once, after the first read that could bring bytes. An
    // empty file brings none and simply has no lines.
    bool first = true;
    for (;;) {
        const int got = ::gzread(compressed, piece.data(), static_cast<unsigned>(piece.size()));
        // zlib passes a file that is not gzip data through as it is.
        if (first && got > 0 && ::gzdirect(compressed) == 1) return Error::message(path + ": not in gzip format");
        first = false;
        if (got > 0) {
            pending.append(piece, 0, static_cast<size_t>(got));
            pass_whole_lines(pending, each);
            continue;
        }
        // A result of 0 can mean data cut short as well as a proper end, so zlib is asked in both
        // cases. On trouble the unfinished line in `pending` is dropped.
        if (std::optional<std::string> trouble = gzip_trouble(compressed)) {
            return Error::message(path + ": " + *trouble);
        }
        if (got < 0) return Error::message(path + ": damaged compressed data");
        break;
    }
    // A last line without a line feed is still a line.
    if (!pending.empty()) each(pending);
    return success();
}

// The descriptor is only lent: the caller keeps it open during the call and closes it.
Status each_plain_line(const std::string& path, int fd, const LineVisitor& each) {
    std::string pending;
    std::string piece(read_chunk, '\0');
    for (;;) {
        Result<size_t> got = os::read_some(fd, piece.data(), piece.size(), path);
        if (!got) return got.error();
        if (got.value() == 0) break;
        pending.append(piece, 0, got.value());
        pass_whole_lines(pending, each);
    }
    if (!pending.empty()) each(pending);
    return success();
}

}  // namespace

Result<std::optional<FileContent>> read_file(const std::string& path) {
    struct stat status {};
    Result<std::optional<os::FileDescriptor>> file = open_regular(path, status);
    if (!file) return file.error();
    if (!file.value()) return std::optional<FileContent>();
    FileContent content;
    const timespec& modified = status.st_mtim;
    // The time comes from the status taken at opening, before the bytes are read. Seconds and
    // nanoseconds are added first and then cut to the clock's own step.
    content.modified = TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(modified.tv_sec) +
                                                                             std::chrono::nanoseconds(modified.tv_nsec)));
    Status read = read_to_end(file.value()->get(), content.text, path);
    if (!read) return read.error();
    return std::optional<FileContent>(std::move(content));
}

Status for_each_line(const std::string& path, bool compressed, const LineVisitor& each) {
    struct stat status {};
    Result<std::optional<os::FileDescriptor>> file = open_regular(path, status);
    if (!file) return file.error();
    // Rotation may have moved it since the folder was listed; its records
    // are then in the next file, or no longer kept.
    if (!file.value()) return success();
    if (compressed) return each_compressed_line(path, std::move(*file.value()), each);
    return each_plain_line(path, file.value()->get(), each);
}

}  // namespace ncbridge::status
