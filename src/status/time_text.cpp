/*
 * Converts between time points and the texts used in files, JSON and on the terminal. Both parsers
 * check the length and separators first, then read digits at fixed positions and check the ranges
 * before the C library sees them, because timegm and mktime would quietly turn an impossible date
 * into another one. The functions for display break a time into local parts and format those.
 * Local results depend on the time zone of the process.
 */
#include "status/time_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace ncbridge::status {
namespace {

std::tm local_parts(TimePoint time) {
    std::time_t seconds = Clock::to_time_t(time);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    return parts;
}

std::string formatted(const std::tm& parts, const char* format) {
    char text[64];
    // strftime returns 0 when the result does not fit, which gives an empty string here.
    const size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

// Exactly `digits` decimal digits: no sign, no space.
bool read_number(std::string_view text, size_t at, size_t digits, int& number) {
    // On failure `number` may hold the digits read so far, so callers use it only after success.
    // The callers read 2 or 4 digits, which cannot overflow an int.
    if (at + digits > text.size()) return false;
    number = 0;
    for (size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        number = number * 10 + (text[i] - '0');
    }
    return true;
}

// `month` has to be 1 to 12, as it indexes the table; the callers test that earlier in the same
// condition.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<TimePoint> parse_utc_timestamp(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    std::tm parts{};
    // Kept apart from `parts`, whose year counts from 1900 and whose month counts from 0: 2026-03
    // becomes 126 and 2.
    int year = 0, month = 0;
    if (!read_number(text, 0, 4, year) || !read_number(text, 5, 2, month) || !read_number(text, 8, 2, parts.tm_mday) ||
        !read_number(text, 11, 2, parts.tm_hour) || !read_number(text, 14, 2, parts.tm_min) ||
        !read_number(text, 17, 2, parts.tm_sec)) {
        return std::nullopt;
    }
    // A date that does not exist is refused, not rolled over into the next
    // month; a leap second is the last second of its minute.
    if (month < 1 || month > 12 || parts.tm_mday < 1 || parts.tm_mday > days_in_month(year, month) ||
        parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
        return std::nullopt;
    }
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    // 23:59:60 becomes 23:59:59; left at 60, timegm would move it into the next day.
    if (parts.tm_sec == 60) parts.tm_sec = 59;
    // timegm reads the parts as UTC, whatever the local time zone.
    return Clock::from_time_t(::timegm(&parts));
}

std::string utc_timestamp(TimePoint time) {
    std::time_t seconds = Clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    return formatted(parts, "%Y-%m-%dT%H:%M:%SZ");
}

std::optional<TimePoint> from_epoch_seconds(double seconds) {
    // Up to the year 2200, well inside the clock's range; beyond, or NaN, it
    // is no time.
    if (!(seconds > 0 && seconds < 7258118400.0)) return std::nullopt;
    // Fractions of a second are kept as far as the clock's resolution goes.
    const auto since_epoch = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return TimePoint(since_epoch);
}

std::optional<TimePoint> parse_local_time(std::string_view text) {
    // YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS
    if ((text.size() != 10 && text.size() != 16 && text.size() != 19) || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    std::tm parts{};
    int year = 0, month = 0;
    if (!read_number(text, 0, 4, year) || !read_number(text, 5, 2, month) || !read_number(text, 8, 2, parts.tm_mday)) {
        return std::nullopt;
    }
    // Both longer forms share the hour and minute check. A bare date skips it and keeps the zeros
    // of `parts`, which is midnight.
    if (text.size() >= 16 && (text[10] != ' ' || text[13] != ':' || !read_number(text, 11, 2, parts.tm_hour) ||
                              !read_number(text, 14, 2, parts.tm_min))) {
        return std::nullopt;
    }
    if (text.size() == 19 && (text[16] != ':' || !read_number(text, 17, 2, parts.tm_sec))) return std::nullopt;
    if (year < 1970 || month < 1 || month > 12 || parts.tm_mday < 1 || parts.tm_mday > days_in_month(year, month) ||
        parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 59) {
        return std::nullopt;
    }
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    // Lets mktime work out whether daylight saving applies on that date; 0 would claim standard
    // time and shift summer times by an hour.
    parts.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&parts));
}

TimePoint local_midnight(TimePoint now) {
    std::tm parts = local_parts(now);
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    // The flag from `now` may not hold at midnight: on the day the clocks change, the two can
    // differ.
    parts.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&parts));
}

std::string local_date_time(TimePoint time) { return formatted(local_parts(time), "%Y-%m-%d %H:%M:%S"); }

std::string short_when(TimePoint time, TimePoint now) {
    const std::tm then = local_parts(time);
    const std::tm today = local_parts(now);
    // The year comes first because day numbers repeat each year. Days are calendar days, so at
    // 00:01 something from 23:59 already shows its date.
    if (then.tm_year != today.tm_year) return formatted(then, "%Y-%m-%d");
    if (then.tm_yday != today.tm_yday) return formatted(then, "%m-%d");
    return formatted(then, "%H:%M");
}

std::string short_duration(std::chrono::seconds duration) {
    // Units are cut off, not rounded: 119 s gives "1m", 11100 s gives "3h05m" and 183600 s gives
    // "2d03h".
    const long long seconds = std::max<long long>(duration.count(), 0);
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%llds", seconds);
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%lldm", seconds / 60);
    } else if (seconds < 86400) {
        std::snprintf(text, sizeof text, "%lldh%02lldm", seconds / 3600, seconds % 3600 / 60);
    } else {
        std::snprintf(text, sizeof text, "%lldd%02lldh", seconds / 86400, seconds % 86400 / 3600);
    }
    return text;
}

}  // namespace ncbridge::status
