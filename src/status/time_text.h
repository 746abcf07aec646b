// Times as ncbridge-status reads and shows them: UTC in the files and in
// JSON, local time and short durations on the terminal.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge::status {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// "2026-03-14T10:32:05Z", as transfers.log writes it; none for anything
// else, a date or time that does not exist included.
std::optional<TimePoint> parse_utc_timestamp(std::string_view text);

// "2026-03-14" (its first moment), "2026-03-14 10:32" or
// "2026-03-14 10:32:05", in local time; none for anything else. A day or
// time that does not exist, such as 2026-02-31, 24:00 or 10:32:60, is
// refused, not rolled over.
std::optional<TimePoint> parse_local_time(std::string_view text);

// The same form, for JSON output.
std::string utc_timestamp(TimePoint time);

// A metrics timestamp in seconds since 1970; none for 0 (the bridge's
// "never") or a value that is no time.
std::optional<TimePoint> from_epoch_seconds(double seconds);

// Local midnight at the start of the day of `now`.
TimePoint local_midnight(TimePoint now);

// "2026-03-14 10:32:05" in local time.
std::string local_date_time(TimePoint time);

// When something happened, as short as the distance to `now` allows: the
// local time "10:32" on the same day, "03-14" in the same year, else
// "2025-12-30".
std::string short_when(TimePoint time, TimePoint now);

// "45s", "25m", "3h05m", "2d03h"; negative durations count as 0.
std::string short_duration(std::chrono::seconds duration);

}  // namespace ncbridge::status
