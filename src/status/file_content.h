// Files as ncbridge-status reads them: a metrics file whole, with its
// modification time; a transfer log line by line, plain or gzip-compressed,
// in pieces so that memory stays flat whatever its size.
#pragma once

#include "base/result.h"
#include "status/time_text.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge::status {

struct FileContent {
    std::string text;
    TimePoint modified;
};

// The file's bytes and modification time; none when there is no such file.
// The error names the file.
Result<std::optional<FileContent>> read_file(const std::string& path);

using LineVisitor = std::function<void(std::string_view line)>;

// Passes each line of the file at `path` to `each`, without its line feed;
// with `compressed`, the file is gzip data and its text is passed. A file
// that does not exist has no lines. When reading breaks off (a read error,
// compressed data cut short or damaged), every whole line before the break
// has been passed, and the error names the file and what broke.
Status for_each_line(const std::string& path, bool compressed, const LineVisitor& each);

}  // namespace ncbridge::status
