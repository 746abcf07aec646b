// What one bridge's files and the system say about it, and what needs
// attention.
#pragma once

#include "status/bridge_probe.h"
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
    uint64_t rejected_today = 0;  // rejected for any reason but "lost"
    uint64_t lost_today = 0;
};

// What was gathered of one bridge.
struct BridgeFacts {
    std::string instance;
    // False for a working directory without a metrics file: a bridge that
    // never reported.
    bool reported = true;
    // None when the metrics file could not be read; then `problems` says why.
    std::optional<BridgeMetrics> metrics;
    TimePoint metrics_modified;
    LockState lock = LockState::unknown;
    // Free space where the metrics file and the working directory are, when known.
    std::optional<uint64_t> metrics_free;
    std::optional<uint64_t> working_free;
    // None when the transfer logs could not be read.
    std::optional<TransferSummary> transfers;
    // What could not be read, each naming the file or folder and why.
    std::vector<std::string> problems;
    // The programs a stop kept in `kept_folder` for the next start; none
    // when that folder cannot be read, and then `kept_trouble` says why.
    std::string kept_folder;
    std::optional<uint64_t> kept_programs;
    std::optional<std::string> kept_trouble;
};

// One reason for attention: a word for scripts ("not_running", ...) and
// what a person reads ("not running for 3h05m").
struct Reason {
    std::string code;
    std::string text;
};

struct BridgeStatus {
    std::string instance;
    BridgeMetrics metrics;
    std::optional<TimePoint> metrics_modified;
    bool running = false;
    // Running, but the metrics file is too old to tell the line and the rest.
    bool metrics_stale = false;
    LockState lock = LockState::unknown;
    std::optional<TransferSummary> transfers;
    // The last delivery known: the newer of the transfer logs' and the
    // metrics' (which a full disk may have kept out of the log).
    std::optional<std::string> last_program;
    std::optional<TimePoint> last_delivery;
    // A bridge not running: the programs its stop kept for the next start.
    std::optional<uint64_t> kept_programs;
    std::string kept_folder;
    std::vector<Reason> attention;
};

// Whether a bridge runs: while it holds its working directory's lock; where
// that cannot be seen, while its metrics are `fresh` and say neither that it
// stopped nor that its start failed.
bool judged_running(LockState lock, bool fresh, const BridgeMetrics& metrics);

// Why the oldest program waits, as an operator acts on it: "controller
// declines downloads" and `for_how_long` (" for 12m").
std::string delivery_wait_text(const std::string& reason, const std::string& for_how_long);

// Judges a bridge at `now`. It runs while it holds its working directory's
// lock; where that cannot be seen, while its metrics file is younger than
// `stale` and does not say it stopped. The line, the controller, delivery
// and storage count only while it runs with fresh metrics; the rejections of
// today and what could not be read always.
BridgeStatus assess_bridge(BridgeFacts facts, std::chrono::seconds stale, TimePoint now);

}  // namespace ncbridge::status
