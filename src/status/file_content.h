// Whole files as ncbridge-status reads them: the metrics files with their
// modification time, and transfer logs plain or gzip-compressed.
#pragma once

#include "base/result.h"
#include "status/time_text.h"

#include <optional>
#include <string>

namespace ncbridge::status {

struct FileContent {
    std::string text;
    TimePoint modified;
};

// The file's bytes and modification time; none when there is no such file.
// The error names the file.
Result<std::optional<FileContent>> read_file(const std::string& path);

// The uncompressed content of a gzip file, from "gzip -dc", which every
// Debian system has. The error names the file and says what gzip said.
Result<std::string> read_gzip_file(const std::string& path);

}  // namespace ncbridge::status
