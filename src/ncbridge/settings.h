// The bridge's settings outside the command line: environment variables,
// read once at start-up. A value that makes no sense is reported on
// standard error and the default is kept, except for the line settings and
// the silences that end programs: a line run at the wrong rate or format
// would receive nothing but damage, and programs cut at the wrong places
// would be no better.
#pragma once

#include "line/line_settings.h"
#include "framing/program_framing.h"
#include "base/result.h"

#include <chrono>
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

// NCBRIDGE_PARITY_CHECK: who checks the parity of a line with 7 data bits
// and parity, "bridge" or "line"; unset or empty for the bridge on a serial
// port and the line on a pseudo-terminal (see serial::ParityChecker). As
// for the line settings, the error is the whole line to stop with.
Result<serial::ParityChecker> parity_checker(const char* value);

// Both, from the environment.
Result<serial::LineSettings> line_settings();

// NCBRIDGE_END_SILENCE_MS: the silence that ends a program not framed by
// '%', a whole number of milliseconds from 100 to 60000 (spaces and tabs
// around it allowed); unset or empty for 500.
inline constexpr std::chrono::milliseconds shortest_end_silence{100};
inline constexpr std::chrono::milliseconds longest_end_silence{60000};
Result<std::chrono::milliseconds> end_silence(const char* value);

// NCBRIDGE_INCOMPLETE_SILENCE_S: the silence after which a '%'-framed
// program without its closing '%' is incomplete, a whole number of seconds
// from 1 to 3600 and never shorter than `end_silence`; unset or empty for
// 10, or for `end_silence` in whole seconds rounded up when that is longer.
inline constexpr std::chrono::seconds shortest_incomplete_silence{1};
inline constexpr std::chrono::seconds longest_incomplete_silence{3600};
Result<std::chrono::seconds> incomplete_silence(const char* value, std::chrono::milliseconds end_silence);

// Both silences. As for the line settings, the error is the whole line to
// stop with: it names the setting, quotes the value and says what is
// accepted.
Result<FramerTimes> framer_times(const char* end_value, const char* incomplete_value);
Result<FramerTimes> framer_times();

}  // namespace ncbridge::settings
