// Reads a bridge's metrics file: the Prometheus text format that it writes
// for node_exporter's textfile collector.
#pragma once

#include "status/time_text.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ncbridge::status {

struct MetricSample {
    std::string name;
    std::vector<std::pair<std::string, std::string>> labels;  // values unescaped
    double value = 0;

    std::optional<std::string_view> label(std::string_view label_name) const;
};

// The samples of a text exposition; comments, blank lines and lines that
// are no sample are passed over.
std::vector<MetricSample> parse_exposition(std::string_view text);

// What ncbridge-status needs of one bridge. Whatever the file does not say
// (an older bridge writes fewer series) stays empty.
struct BridgeMetrics {
    std::string line;  // the serial device, from the "line" label
    std::optional<bool> line_up;
    std::optional<std::string> controller;
    std::optional<bool> controller_up;
    std::optional<TimePoint> controller_since;  // when controller_up took its value
    std::optional<uint64_t> waiting;
    std::optional<TimePoint> oldest_waiting;    // when the oldest waiting program arrived
    std::optional<std::string> last_program;    // delivered since the bridge started
    std::optional<TimePoint> last_delivery;
    // Whether any series is the bridge's own (named ncbridge_...): a file
    // without one tells nothing about a bridge.
    bool has_bridge_series = false;
    // Written as the bridge stops: 1 in its last write.
    std::optional<bool> stopped;
    // Written by a bridge whose start failed, instead of the rest: why, as
    // its fatal line says, and when.
    std::optional<std::string> start_failed;
    std::optional<TimePoint> start_failed_at;
    // Received programs that outbox/ cannot take wait in memory.
    std::optional<bool> storage_failing;
    std::optional<uint64_t> held_programs;
    std::optional<uint64_t> held_bytes;
    // Why the oldest program waits for another try ("declined", "mark", or
    // a reason a newer bridge names), from the series at 1.
    std::optional<std::string> delivery_waiting;
    // The errors the serial driver reported since the start, by kind, those
    // that happened only.
    std::map<std::string, uint64_t> line_errors;
    // Who checks the parity of the line's characters ("bridge", "line",
    // "none"), from the series at 1; false when the adapter reports no errors.
    std::optional<std::string> parity_check;
    std::optional<bool> line_reports_errors;
};

// The names of the series read, which the bridge writes.
namespace series {
inline constexpr std::string_view line_up = "ncbridge_line_up";
inline constexpr std::string_view controller_up = "ncbridge_controller_up";
inline constexpr std::string_view controller_since = "ncbridge_controller_state_since_timestamp_seconds";
inline constexpr std::string_view outbox_programs = "ncbridge_outbox_programs";
inline constexpr std::string_view oldest_waiting = "ncbridge_oldest_waiting_timestamp_seconds";
inline constexpr std::string_view last_program = "ncbridge_last_program_info";
inline constexpr std::string_view last_delivery = "ncbridge_last_delivery_timestamp_seconds";
inline constexpr std::string_view stopped = "ncbridge_stopped";
inline constexpr std::string_view start_failed = "ncbridge_start_failed";
inline constexpr std::string_view start_failed_at = "ncbridge_start_failed_timestamp_seconds";
inline constexpr std::string_view storage_failing = "ncbridge_storage_failing";
inline constexpr std::string_view held_programs = "ncbridge_held_programs";
inline constexpr std::string_view held_bytes = "ncbridge_held_bytes";
inline constexpr std::string_view delivery_waiting = "ncbridge_delivery_waiting";
inline constexpr std::string_view line_errors = "ncbridge_line_errors_total";
inline constexpr std::string_view parity_check = "ncbridge_line_parity_check";
inline constexpr std::string_view line_reports_errors = "ncbridge_line_reports_errors";
inline constexpr std::string_view prefix = "ncbridge_";
}  // namespace series

BridgeMetrics bridge_metrics(const std::vector<MetricSample>& samples);

}  // namespace ncbridge::status
