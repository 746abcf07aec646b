// The bridge's settings outside the command line: environment variables,
// read once at start-up. A value that makes no sense is reported on
// standard error and the default is kept, except for the line settings: a
// line run at the wrong rate or format would receive nothing but damage.
#pragma once

#include "line_settings.h"
#include "result.h"

#include <cstddef>
#include <optional>
#include <string>

namespace ncbridge::settings {

// NCBRIDGE_IDLE_NOTICE: "0" turns the "Found no data!" lines off; unset or
// "1" keeps them. Any other value keeps them and says so.
bool idle_notices(const char* value);
bool idle_notices();

// NCBRIDGE_METRICS_FILE: the file the metrics are kept in; unset or empty
// for none.
std::optional<std::string> metrics_file(const char* value);
std::optional<std::string> metrics_file();

// NCBRIDGE_ARCHIVE_KEEP: how many delivered programs archive/ keeps; unset or
// empty for 1000, 0 for none. A value that is not a number from 0 to
// 4294967295 is reported and 1000 kept.
inline constexpr size_t default_archive_keep = 1000;
size_t archive_keep(const char* value);
size_t archive_keep();

// NCBRIDGE_REJECTED_KEEP: how many rejected programs and receipts rejected/
// keeps; unset or empty for 1000, 0 for none. A value that is not a number
// from 0 to 4294967295 is reported and 1000 kept.
inline constexpr size_t default_rejected_keep = 1000;
size_t rejected_keep(const char* value);
size_t rejected_keep();

// NCBRIDGE_LINE_SETTINGS: the line's rate and character format, "9600 8N1"
// (see parse_line_settings); unset or empty for 4800 7E2. The error of a
// value that is not of that form is the whole line to stop with: it names
// the setting, quotes the value and says what is accepted.
Result<serial::LineSettings> line_settings(const char* value);
Result<serial::LineSettings> line_settings();

}  // namespace ncbridge::settings
