/*
 * Reads settings from environment variables. Each has two overloads: one without arguments fetches
 * the variable, the other judges the text it is given, null meaning unset, and so works without
 * touching the environment. Nothing is cached, so a bad value is complained about again on each
 * call. A bad notice switch or keep count is reported and replaced by a default, while bad line
 * settings come back as an error for the caller to handle.
 */
#include "settings.h"

#include "cmd_args.h"
#include "console.h"
#include "fatal.h"

#include <cstdlib>
#include <string_view>

namespace ncbridge::settings {

// Only exactly "0" turns the notices off; a variable set to nothing is reported like any other odd
// value, not treated as unset.
bool idle_notices(const char* value) {
    if (value == nullptr) return true;
    const std::string_view text(value);
    if (text == "0") return false;
    if (text != "1") {
        console::err("NCBRIDGE_IDLE_NOTICE=" + quote_text(text) +
                     " is neither 0 nor 1: the \"Found no data!\" lines stay on\n");
    }
    return true;
}

bool idle_notices() { return idle_notices(std::getenv("NCBRIDGE_IDLE_NOTICE")); }

std::optional<std::string> metrics_file(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> metrics_file() { return metrics_file(std::getenv("NCBRIDGE_METRICS_FILE")); }

namespace {

// The name and folder serve only the message; an empty value takes the fallback silently, as an
// unset one does.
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
    // Unset or empty means the default-constructed settings, which is no error.
    if (value == nullptr || *value == '\0') return serial::LineSettings{};
    Result<serial::LineSettings> parsed = serial::parse_line_settings(value);
    if (parsed) return parsed;
    return Error::message("NCBRIDGE_LINE_SETTINGS " + quote_text(value) + " is not a line setting: " +
                          parsed.error().description());
}

Result<serial::LineSettings> line_settings() { return line_settings(std::getenv("NCBRIDGE_LINE_SETTINGS")); }

}  // namespace ncbridge::settings
