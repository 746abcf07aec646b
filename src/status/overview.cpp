#include "status/overview.h"

#include "status/file_content.h"
#include "base/os.h"

#include <algorithm>

namespace ncbridge::status {
namespace {

constexpr std::string_view metrics_prefix = "ncbridge-";
constexpr std::string_view metrics_suffix = ".prom";

// The instance a metrics file belongs to, as the unit names it:
// ncbridge-ttyUSB0.prom is ncbridge@ttyUSB0.
std::optional<std::string> instance_of(std::string_view file_name) {
    if (file_name.size() <= metrics_prefix.size() + metrics_suffix.size()) return std::nullopt;
    if (file_name.substr(0, metrics_prefix.size()) != metrics_prefix) return std::nullopt;
    if (file_name.substr(file_name.size() - metrics_suffix.size()) != metrics_suffix) return std::nullopt;
    file_name.remove_prefix(metrics_prefix.size());
    file_name.remove_suffix(metrics_suffix.size());
    return std::string(file_name);
}

}  // namespace

void note_skipped_lines(const std::string& path, size_t skipped, Problems& problems) {
    if (skipped == 0) return;
    problems.warnings.push_back(path + ": " + std::to_string(skipped) +
                                (skipped == 1 ? " line is no transfer record" : " lines are no transfer records"));
}

Result<TransferSummary> summarize_transfers(const std::string& folder, TimePoint midnight, Problems& problems) {
    Result<std::vector<std::string>> paths = transfer_log_paths(folder);
    if (!paths) return paths.error();
    TransferSummary summary;
    for (const std::string& path : paths.value()) {
        Result<TransferLog> log = read_transfer_log(path);
        if (!log) return log.error();
        note_skipped_lines(path, log.value().skipped_lines, problems);
        std::optional<TimePoint> oldest;
        for (const TransferEntry& entry : log.value().entries) {
            if (!oldest || entry.time < *oldest) oldest = entry.time;
            if (entry.time >= midnight) ++(entry.delivered ? summary.delivered_today : summary.rejected_today);
            if (entry.delivered && (!summary.last_delivered || entry.time >= summary.last_delivered->time)) {
                summary.last_delivered = entry;
            }
        }
        const bool today_covered = oldest && *oldest < midnight;
        if (today_covered && summary.last_delivered) break;
    }
    return summary;
}

Result<Overview> collect_overview(const StatusOptions& options, TimePoint now) {
    Result<std::vector<std::string>> names = os::list_directory(options.metrics_dir);
    if (!names) return names.error();
    std::vector<std::pair<std::string, std::string>> instances;  // instance, file name
    for (const std::string& name : names.value()) {
        if (std::optional<std::string> instance = instance_of(name)) instances.emplace_back(std::move(*instance), name);
    }
    std::sort(instances.begin(), instances.end());

    Overview overview;
    const TimePoint midnight = local_midnight(now);
    for (auto& [instance, file_name] : instances) {
        Result<std::optional<FileContent>> metrics = read_file(options.metrics_dir + "/" + file_name);
        if (!metrics) {
            overview.problems.errors.push_back(metrics.error().description());
            continue;
        }
        // Removed since the folder was listed (the package purged): no bridge.
        if (!metrics.value()) continue;
        std::optional<TransferSummary> transfers;
        Result<TransferSummary> summary = summarize_transfers(options.state_dir + "/" + instance, midnight, overview.problems);
        if (summary) transfers = std::move(summary.value());
        else overview.problems.errors.push_back(summary.error().description());
        const FileContent& content = *metrics.value();
        overview.bridges.push_back(assess_bridge(instance, bridge_metrics(parse_exposition(content.text)),
                                                 content.modified, std::move(transfers), options.stale, now));
    }
    return overview;
}

}  // namespace ncbridge::status
