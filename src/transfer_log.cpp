/*
 * Formats a transfer as one line of JSON and appends it to the log. The line is built completely
 * before the file is opened, so that it can go out in a single write. The file is opened anew for
 * each record and no state is kept between calls.
 */
#include "transfer_log.h"

#include "os.h"
#include "text_escape.h"

#include <fcntl.h>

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

// Null stands for a missing value; a text that is present but empty becomes "".
std::string string_or_null(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

}  // namespace

// Texts go through json_string, which escapes line feeds, so the only one in the result is the one
// that ends the record.
std::string format_transfer_record(const TransferRecord& record) {
    std::string line = "{\"time\":\"" + utc_timestamp(record.time) + "\"";
    line += ",\"program\":" + string_or_null(record.program);
    line += ",\"bytes\":" + std::to_string(record.bytes);
    line += ",\"sha256\":" + json_string(record.sha256);
    line += ",\"outcome\":";
    line += record.outcome == TransferRecord::Outcome::delivered ? "\"delivered\"" : "\"rejected\"";
    line += ",\"reason\":" + string_or_null(record.reason);
    line += ",\"tries\":" + std::to_string(record.tries);
    // kept_as is a plain string, so here it is the empty one that is written as null.
    line += ",\"kept_as\":" + (record.kept_as.empty() ? std::string("null") : json_string(record.kept_as));
    line += "}\n";
    return line;
}

Status append_transfer_record(const char* path, const TransferRecord& record) {
    const std::string line = format_transfer_record(record);
    Result<os::FileDescriptor> file = os::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!file) return file.error();
    // One write, never continued: a second write could land after another
    // thread's record and split this one.
    for (;;) {
        ssize_t written = os::system_calls.write(file.value().get(), line.data(), line.size());
        // An interrupted write that returns -1 has written nothing, so repeating it cannot double
        // the record.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return os::os_error(path, errno);
        // A short write is reported as a full disk, the usual cause on a regular file; errno is
        // not set in that case.
        if (static_cast<size_t>(written) != line.size()) return os::os_error(path, ENOSPC);
        return success();
    }
}

}  // namespace ncbridge
