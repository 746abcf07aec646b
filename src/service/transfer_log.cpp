#include "service/transfer_log.h"

#include "base/os.h"
#include "base/text_escape.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace ncbridge {
namespace {

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string string_or_null(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

std::string folder_of(const char* path) {
    const std::string_view text(path);
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(text.substr(0, slash));
}

}  // namespace

std::string format_transfer_record(const TransferRecord& record) {
    std::string line = "{\"time\":\"" + utc_timestamp(record.time) + "\"";
    line += ",\"program\":" + string_or_null(record.program);
    line += ",\"bytes\":" + std::to_string(record.bytes);
    line += ",\"sha256\":" + json_string(record.sha256);
    line += ",\"outcome\":";
    line += record.outcome == TransferRecord::Outcome::delivered ? "\"delivered\"" : "\"rejected\"";
    line += ",\"reason\":" + string_or_null(record.reason);
    line += ",\"tries\":" + std::to_string(record.tries);
    line += ",\"kept_as\":" + (record.kept_as.empty() ? std::string("null") : json_string(record.kept_as));
    line += ",\"queued_as\":" + string_or_null(record.queued_as);
    line += ",\"source\":";
    line += record.source == TransferRecord::Source::folder ? "\"folder\"" : "\"line\"";
    line += ",\"detail\":" + string_or_null(record.detail);
    line += "}\n";
    return line;
}

// Appends of this process, each from looking at the file's end to its
// write (or to cutting that write away again), one at a time: another
// thread's line in between would be taken for an unfinished line, or cut.
static std::mutex appending;

Result<TransferLogAppend> TransferLogAppend::open(const char* path) {
    Result<os::FileDescriptor> file = os::open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!file) return file.error();
    Result<struct stat> status = os::file_status(file.value().get(), path);
    if (!status) return status.error();
    const LogPlace place{static_cast<uint64_t>(status.value().st_dev), static_cast<uint64_t>(status.value().st_ino),
                         static_cast<uint64_t>(status.value().st_size)};
    return TransferLogAppend(path, std::move(file).value(), place);
}

Status TransferLogAppend::append(std::string_view line, bool& written) {
    written = false;
    const int fd = file_.get();
    std::unique_lock lock(appending);
    Result<struct stat> status = os::file_status(fd, path_);
    if (!status) return status.error();
    const auto end = static_cast<off_t>(status.value().st_size);
    std::string text;
    if (end > 0) {
        // A fragment that could not be cut away (or a line an editor left
        // open) is ended before this record, never glued to it.
        char last = '\n';
        Result<size_t> read = os::read_at(fd, &last, 1, end - 1, path_);
        if (!read) return read.error();
        if (read.value() == 1 && last != '\n') text = "\n";
    }
    text += line;
    // One write, never continued: a second write could land after another
    // process's record and split this one.
    for (;;) {
        ssize_t count = os::system_calls.write(fd, text.data(), text.size());
        if (count < 0 && errno == EINTR) continue;
        if (count >= 0 && static_cast<size_t>(count) == text.size()) break;
        const int error_number = count < 0 ? errno : ENOSPC;
        // The part written is cut away; should that fail too, the next
        // record ends it (see above).
        if (count > 0) (void)os::truncate(fd, end, path_);
        file_.reset();
        return os::os_error(path_, error_number);
    }
    lock.unlock();
    Status synced = os::sync(fd, path_);
    if (!synced) {
        // After a failed sync the line may never reach the disk, however
        // it reads now: it is cut away, to be appended anew, unless a
        // record came after it. Otherwise it stays, to be synced again.
        lock.lock();
        Result<struct stat> now = os::file_status(fd, path_);
        const bool last = now && now.value().st_size == end + static_cast<off_t>(text.size());
        written = !(last && os::truncate(fd, end, path_));
        file_.reset();
        return synced;
    }
    written = true;
    // A file this record began (new, or after logrotate moved the last one
    // away) is found after a power cut only once its folder is synced.
    if (end == 0) {
        Status folder_synced = os::sync_directory(folder_of(path_.c_str()));
        if (!folder_synced) return folder_synced;
    }
    return file_.close(path_);
}

Status append_transfer_record(const char* path, const TransferRecord& record, bool* written) {
    bool appended_line = false;
    if (written != nullptr) *written = false;
    Result<TransferLogAppend> log = TransferLogAppend::open(path);
    if (!log) return log.error();
    Status appended = log.value().append(format_transfer_record(record), appended_line);
    if (written != nullptr) *written = appended_line;
    return appended;
}

Status sync_transfer_log(const char* path) {
    Result<os::FileDescriptor> file = os::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return file.error();
    Status synced = os::sync(file.value().get(), path);
    if (!synced) return synced;
    // Whether this file was new when the record went in is not known any
    // more: its folder is synced in any case.
    Status folder_synced = os::sync_directory(folder_of(path));
    if (!folder_synced) return folder_synced;
    return file.value().close(path);
}

namespace {

bool is_at(const struct stat& info, const LogPlace& place) {
    return S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_dev) == place.device &&
           static_cast<uint64_t>(info.st_ino) == place.inode;
}

// The file of the log at `place`, opened: `path`, or the file of the same
// identity that logrotate moved it to. Nothing when it is gone.
Result<std::optional<os::FileDescriptor>> open_log_at(const char* path, const LogPlace& place) {
    auto open_if_at = [&](const std::string& candidate) -> Result<std::optional<os::FileDescriptor>> {
        Result<os::FileDescriptor> file = os::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!file) {
            if (os::last_errno() == ENOENT || os::last_errno() == ELOOP) return std::optional<os::FileDescriptor>();
            return file.error();
        }
        Result<struct stat> status = os::file_status(file.value().get(), candidate);
        if (!status) return status.error();
        if (!is_at(status.value(), place)) return std::optional<os::FileDescriptor>();
        return std::optional<os::FileDescriptor>(std::move(file).value());
    };
    Result<std::optional<os::FileDescriptor>> current = open_if_at(path);
    if (!current || current.value()) return current;
    const std::string folder = folder_of(path);
    Result<std::vector<std::string>> names = os::list_directory(folder);
    if (!names) return names.error();
    for (const std::string& name : names.value()) {
        const std::string candidate = folder + "/" + name;
        Result<struct stat> status = os::link_status(candidate);
        if (!status || !is_at(status.value(), place)) continue;
        return open_if_at(candidate);
    }
    return std::optional<os::FileDescriptor>();
}

}  // namespace

Result<bool> log_holds_line(const char* path, const LogPlace& place, std::string_view line) {
    Result<std::optional<os::FileDescriptor>> file = open_log_at(path, place);
    if (!file) return file.error();
    if (!file.value()) return false;
    const int fd = file.value()->get();
    // The line begins a line of its own at or after `place`: the byte
    // before it is a line feed, or it is the file's first.
    const std::string needle = "\n" + std::string(line);
    std::string window;
    uint64_t offset = place.offset;
    if (offset == 0) {
        window = "\n";
    } else {
        --offset;
    }
    // Read in pieces that overlap by the needle's length, so a log of any
    // size is searched in little memory.
    std::string piece(64 * 1024, '\0');
    for (;;) {
        Result<size_t> got = os::read_at(fd, piece.data(), piece.size(), static_cast<off_t>(offset), path);
        if (!got) return got.error();
        if (got.value() == 0) return false;
        offset += got.value();
        window.append(piece, 0, got.value());
        if (window.find(needle) != std::string::npos) return true;
        if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    }
}

}  // namespace ncbridge
