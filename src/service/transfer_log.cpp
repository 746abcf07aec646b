#include "service/transfer_log.h"

#include "base/json_writer.h"
#include "base/os.h"
#include "base/text_escape.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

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

std::string folder_of(const char* path) {
    const std::string_view text(path);
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(text.substr(0, slash));
}

}  // namespace

std::string format_transfer_record(const TransferRecord& record) {
    return JsonObjectWriter()
        .text("time", utc_timestamp(record.time))
        .text_or_null("program", record.program)
        .number("bytes", record.bytes)
        .text("sha256", record.sha256)
        .text("outcome", record.outcome == TransferRecord::Outcome::delivered ? "delivered" : "rejected")
        .text_or_null("reason", record.reason)
        .number("tries", record.tries)
        .text_or_null("kept_as", record.kept_as.empty() ? std::nullopt : std::optional(record.kept_as))
        .text_or_null("queued_as", record.queued_as)
        .text("source", record.source == TransferRecord::Source::folder ? "folder" : "line")
        .text_or_null("detail", record.detail)
        .line();
}

Status append_transfer_record(const char* path, const TransferRecord& record, bool* written) {
    if (written != nullptr) *written = false;
    const std::string line = format_transfer_record(record);
    Result<os::FileDescriptor> file = os::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!file) return file.error();
    const int fd = file.value().get();
    Result<struct stat> before = os::file_status(fd, path);
    if (!before) return before.error();
    // One write, never continued: a second write could land after another
    // thread's record and split this one.
    for (;;) {
        ssize_t count = os::system_calls.write(fd, line.data(), line.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return os::os_error(path, errno);
        if (static_cast<size_t>(count) != line.size()) return os::os_error(path, ENOSPC);
        break;
    }
    if (written != nullptr) *written = true;
    Status synced = os::sync(fd, path);
    if (!synced) return synced;
    // A file this record began (new, or after logrotate moved the last one
    // away) is found after a power cut only once its folder is synced.
    if (before.value().st_size == 0) {
        Status folder_synced = os::sync_directory(folder_of(path));
        if (!folder_synced) return folder_synced;
    }
    return file.value().close(path);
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

Result<bool> holds_record_of(const char* path, std::string_view queued_as) {
    const std::string needle = "\"queued_as\":" + json_string(queued_as);
    Result<os::FileDescriptor> file = os::open(path, O_RDONLY | O_NONBLOCK);
    if (!file) {
        if (os::last_errno() == ENOENT) return false;
        return file.error();
    }
    // Read in pieces that overlap by the needle's length, so a log of any
    // size is searched in little memory.
    std::string window;
    std::string piece(64 * 1024, '\0');
    for (;;) {
        Result<size_t> got = os::read_some(file.value().get(), piece.data(), piece.size(), path);
        if (!got) return got.error();
        if (got.value() == 0) return false;
        window.append(piece, 0, got.value());
        if (window.find(needle) != std::string::npos) return true;
        if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    }
}

}  // namespace ncbridge
