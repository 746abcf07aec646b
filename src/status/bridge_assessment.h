// What one bridge's files say about it, and whether it needs attention.
#pragma once

#include "status/metrics_reader.h"
#include "status/time_text.h"
#include "status/transfer_log_reader.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ncbridge::status {

// A controller away or a program waiting for longer needs attention.
inline constexpr std::chrono::minutes attention_delay{10};

// Today's transfers of one bridge, from its transfer logs.
struct TransferSummary {
    std::optional<TransferEntry> last_delivered;
    uint64_t delivered_today = 0;
    uint64_t rejected_today = 0;
};

// controller_away and programs_waiting are judged only when the metrics
// tell since when, so their BridgeMetrics times are then present.
enum class Attention { not_running, line_lost, controller_away, programs_waiting, rejected_today };

// The word for scripts: "not_running", "line_lost", ...
std::string_view attention_code(Attention attention);

struct BridgeStatus {
    std::string instance;
    BridgeMetrics metrics;
    TimePoint metrics_modified;
    bool running = false;
    // Empty when the transfer logs could not be read.
    std::optional<TransferSummary> transfers;
    // The last delivery known: from the transfer logs, else from the metrics.
    std::optional<std::string> last_program;
    std::optional<TimePoint> last_delivery;
    std::vector<Attention> attention;
};

// Judges a bridge at `now`: not running when its metrics file is older than
// `stale`; then the line, the controller and the waiting programs count only
// while it runs, the rejections of today always.
BridgeStatus assess_bridge(std::string instance, BridgeMetrics metrics, TimePoint metrics_modified,
                           std::optional<TransferSummary> transfers, std::chrono::seconds stale, TimePoint now);

}  // namespace ncbridge::status
