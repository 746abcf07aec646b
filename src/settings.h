// The bridge's settings outside the command line: environment variables,
// read once at start-up. A value that makes no sense is reported on
// standard error and the default is kept; no setting stops the program.
#pragma once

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

}  // namespace ncbridge::settings
