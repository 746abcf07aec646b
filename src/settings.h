// The bridge's settings outside the command line: environment variables,
// read once at start-up. A value that makes no sense is reported on
// standard error and the default is kept; no setting stops the program.
#pragma once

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

}  // namespace ncbridge::settings
