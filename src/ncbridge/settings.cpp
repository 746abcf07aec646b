/*
 * Turns environment variables into checked settings. Several settings come as a pair of functions:
 * one parses a text handed to it, the other fetches that text with getenv and passes it on, so the
 * parsing does not depend on the environment. The notice and folder settings fall back to a
 * default after a console message, so their callers get no error to handle. The line settings and
 * the two silences return a Result whose error is a finished message. The silences are read in
 * order, end of program first, because it sets the lower bound for the other.
 */
#include "ncbridge/settings.h"

#include "ncbridge/cmd_args.h"
#include "base/console.h"
#include "base/fatal.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace ncbridge::settings {

bool idle_notices(const char* value) {
    if (value == nullptr) return true;
    const std::string_view text(value);
    if (text == "0") return false;
    // The match is exact, so "true", "1 " and an empty value are all reported here. Only an unset
    // variable and "1" keep the lines on without a message.
    if (text != "1") {
        console::err("NCBRIDGE_IDLE_NOTICE=" + quote_text(text) +
                     " is neither 0 nor 1: the \"Found no data!\" lines stay on\n");
    }
    return true;
}

bool idle_notices() { return idle_notices(std::getenv("NCBRIDGE_IDLE_NOTICE")); }

std::optional<std::string> metrics_file(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    // The copy matters: getenv returns a pointer into the environment, which a later change to the
    // environment may invalidate.
    return std::string(value);
}

std::optional<std::string> metrics_file() { return metrics_file(std::getenv("NCBRIDGE_METRICS_FILE")); }

namespace {

// Shared by both folder limits; `name` and `folder` only shape the message. An unset or empty
// value gives `fallback` silently, a value that parse_u32 refuses gives it with a message, and 0
// is an ordinary answer, distinct from unset.
size_t folder_keep(const char* name, const char* value, const char* folder, size_t fallback) {
    if (value == nullptr || *value == '\0') return fallback;
    Result<uint32_t> keep = parse_u32(value);
    if (keep) return keep.value();
    console::err(std::string(name) + "=" + quote_text(value) + " is not a number of programs (" +
                 keep.error().description() + "): " + folder + " keeps " + std::to_string(fallback) + "\n");
    return fallback;
}

}  // namespace

size_t archive_keep(const char* value) {
    return folder_keep("NCBRIDGE_ARCHIVE_KEEP", value, "archive/", default_archive_keep);
}

size_t archive_keep() { return archive_keep(std::getenv("NCBRIDGE_ARCHIVE_KEEP")); }

size_t rejected_keep(const char* value) {
    return folder_keep("NCBRIDGE_REJECTED_KEEP", value, "rejected/", default_rejected_keep);
}

size_t rejected_keep() { return rejected_keep(std::getenv("NCBRIDGE_REJECTED_KEEP")); }

Result<serial::LineSettings> line_settings(const char* value) {
    if (value == nullptr || *value == '\0') return serial::LineSettings{};
    Result<serial::LineSettings> parsed = serial::parse_line_settings(value);
    if (parsed) return parsed;
    // The parser's own description goes last, so the message holds both the variable to change and
    // the reason it was refused.
    return Error::message("NCBRIDGE_LINE_SETTINGS " + quote_text(value) + " is not a line setting: " +
                          parsed.error().description());
}

Result<serial::ParityChecker> parity_checker(const char* value) {
    if (value == nullptr || *value == '\0') return serial::ParityChecker::automatic;
    const std::string_view text(value);
    // Both words must match exactly, in lower case and without blanks around them: "Bridge" or
    // "line " ends in the error below.
    if (text == "bridge") return serial::ParityChecker::bridge;
    if (text == "line") return serial::ParityChecker::line;
    return Error::message("NCBRIDGE_PARITY_CHECK " + quote_text(value) +
                          " is not a parity check: write bridge or line, or leave it empty for the bridge on a serial "
                          "port and the line on a pseudo-terminal");
}

Result<serial::LineSettings> line_settings() {
    // When both variables are wrong, only the error of this one is reported, because the parity
    // check is not read until the line settings have passed.
    Result<serial::LineSettings> line = line_settings(std::getenv("NCBRIDGE_LINE_SETTINGS"));
    if (!line) return line;
    Result<serial::ParityChecker> checker = parity_checker(std::getenv("NCBRIDGE_PARITY_CHECK"));
    if (!checker) return checker.error();
    serial::LineSettings settings = line.value();
    // The checker comes from its own variable, so it replaces whatever the parsed line settings
    // held in this field.
    settings.parity_checker = checker.value();
    return settings;
}

namespace {

// A whole number from `lowest` to `highest`, digits only, with spaces and
// tabs around it allowed.
std::optional<uint32_t> number_within(std::string_view text, uint32_t lowest, uint32_t highest) {
    constexpr std::string_view blanks = " \t";
    const size_t first = text.find_first_not_of(blanks);
    // A text of blanks alone fails here and becomes an error, while the callers treat an empty
    // value as unset before they get this far. Past this line there is at least one character to
    // cut out.
    if (first == std::string_view::npos) return std::nullopt;
    // For " 500 " the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3 and
    // "500" remains.
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    for (char c : text) {
        // Signs, decimal points and blanks inside the number are refused: "+500", "0.5" and "5 00"
        // all fail.
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint32_t number = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Digits alone can still exceed 32 bits. 4294967296 is reported as out of range instead of
    // wrapping to a small number that could pass the check below.
    if (problem != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (number < lowest || number > highest) return std::nullopt;
    return number;
}

// The callers pass the bounds they enforce, so the advice in the message follows when a bound is
// changed.
std::string accepted_whole_numbers(const char* unit, long long lowest, long long highest) {
    return "write a whole number of " + std::string(unit) + " from " + std::to_string(lowest) + " to " +
           std::to_string(highest);
}

}  // namespace

Result<std::chrono::milliseconds> end_silence(const char* value) {
    if (value == nullptr || *value == '\0') return end_of_program_silence;
    const std::optional<uint32_t> milliseconds =
        number_within(value, static_cast<uint32_t>(shortest_end_silence.count()),
                      static_cast<uint32_t>(longest_end_silence.count()));
    if (milliseconds) return std::chrono::milliseconds(*milliseconds);
    return Error::message("NCBRIDGE_END_SILENCE_MS " + quote_text(value) + " is not a silence: " +
                          accepted_whole_numbers("milliseconds", shortest_end_silence.count(),
                                                 longest_end_silence.count()));
}

Result<std::chrono::seconds> incomplete_silence(const char* value, std::chrono::milliseconds end_silence) {
    // The lower bound in whole seconds. An end silence of 1500 ms rounds up to 2 s; rounding down
    // to 1 s would let the incomplete silence be the shorter of the two.
    const std::chrono::seconds shortest =
        std::max(shortest_incomplete_silence, std::chrono::ceil<std::chrono::seconds>(end_silence));
    // With an end silence of 500 ms the bound is 1 s and the default of 10 s stands; with 60000 ms
    // the bound is 60 s and wins.
    if (value == nullptr || *value == '\0') return std::max(unfinished_program_silence, shortest);
    const std::optional<uint32_t> seconds =
        number_within(value, static_cast<uint32_t>(shortest_incomplete_silence.count()),
                      static_cast<uint32_t>(longest_incomplete_silence.count()));
    if (!seconds) {
        return Error::message("NCBRIDGE_INCOMPLETE_SILENCE_S " + quote_text(value) + " is not a silence: " +
                              accepted_whole_numbers("seconds", shortest_incomplete_silence.count(),
                                                     longest_incomplete_silence.count()));
    }
    // The comparison is made in milliseconds, without rounding: 1 s against 1500 ms is refused,
    // and the message then offers 2 to 3600 rather than 1 to 3600.
    if (std::chrono::seconds(*seconds) < end_silence) {
        return Error::message("NCBRIDGE_INCOMPLETE_SILENCE_S " + quote_text(value) +
                              " is shorter than NCBRIDGE_END_SILENCE_MS (" + std::to_string(end_silence.count()) +
                              " ms): " +
                              accepted_whole_numbers("seconds", shortest.count(), longest_incomplete_silence.count()));
    }
    return std::chrono::seconds(*seconds);
}

Result<FramerTimes> framer_times(const char* end_value, const char* incomplete_value) {
    // A bad end silence stops here, since the second parser needs a valid one to work out its own
    // lower bound.
    Result<std::chrono::milliseconds> end = end_silence(end_value);
    if (!end) return end.error();
    Result<std::chrono::seconds> incomplete = incomplete_silence(incomplete_value, end.value());
    if (!incomplete) return incomplete.error();
    return FramerTimes{end.value(), incomplete.value()};
}

Result<FramerTimes> framer_times() {
    return framer_times(std::getenv("NCBRIDGE_END_SILENCE_MS"), std::getenv("NCBRIDGE_INCOMPLETE_SILENCE_S"));
}

}  // namespace ncbridge::settings
