// The command line of ncbridge-status.
#pragma once

#include "base/result.h"
#include "status/time_text.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::status {

// Where the packaged ncbridge@ services write: the unit's metrics files and
// its StateDirectory= working directories, one folder per instance.
inline constexpr const char* default_metrics_dir = "/var/lib/prometheus/node-exporter";
inline constexpr const char* default_state_dir = "/var/lib/ncbridge";
// Its RuntimeDirectory= folders, where a stop keeps the programs it held in
// memory for the next start.
inline constexpr const char* default_runtime_dir = "/run/ncbridge";

struct StatusOptions {
    std::string metrics_dir = default_metrics_dir;
    std::string state_dir = default_state_dir;
    std::string runtime_dir = default_runtime_dir;
    // A metrics file older than this is stale: a running bridge rewrites it
    // at least every 15 s.
    std::chrono::seconds stale{60};
    bool json = false;
    // With a program name: that program's transfers instead of the bridges.
    std::optional<std::string> program;
    // The rejections instead of the bridges, those at `since` or later (by
    // default since local midnight).
    bool rejected = false;
    std::optional<TimePoint> since;
    // The program or the rejections from the systemd journal instead of
    // the working directories: the local journal, or the folders and files
    // in `journal_locations` (arguments with a '/').
    bool journal = false;
    std::vector<std::string> journal_locations;
};

enum class Request { show, help, version };

struct StatusCommand {
    Request request = Request::show;
    StatusOptions options;
};

// Parses the process arguments (`arguments[0]` is the program name). Options
// are long options, each with its value as the next argument or after '=';
// "--" ends them. The error is the text to show before the hint to --help.
Result<StatusCommand> parse_status_command(std::span<const char* const> arguments);

// The texts of --help and --version.
std::string_view help_text();
std::string_view version_text();

}  // namespace ncbridge::status
