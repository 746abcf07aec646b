// Finds where programs are: one program wherever it is (waiting in outbox/,
// held in memory, delivered or rejected, in live, rotated and compressed
// logs), or every rejection since a time.
#pragma once

#include "base/result.h"
#include "status/overview.h"
#include "status/transfer_log_reader.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::status {

struct FoundTransfer {
    std::string instance;
    // The log it is recorded in, or for a program waiting, its file in outbox/.
    std::string path;
    TransferEntry entry;
    // Waiting in outbox/ (entry.time is when it was queued), not recorded.
    bool waiting = false;
    // Why it waits, as the bridge's metrics say; none when they do not.
    std::optional<std::string> waits_because;
    // Found in the systemd journal: the box that sent it (_HOSTNAME), the
    // bridge's line and controller; `path` is then the journal read.
    bool from_journal = false;
    std::string box;
    std::string line;
    std::string controller;
    // Kept by a stopped bridge in its runtime directory (`path`) for its
    // next start; entry.time is when it was kept.
    bool kept = false;
};

// A bridge that holds programs in memory because outbox/ cannot take them
// (or held them when it stopped, and kept none): their names are not known
// until they are stored.
struct HeldPrograms {
    std::string instance;
    uint64_t programs = 0;
    uint64_t bytes = 0;
};

struct SearchResult {
    std::vector<FoundTransfer> transfers;  // newest first
    std::vector<HeldPrograms> held;
    // Stopped bridges whose last metrics say they held programs in memory,
    // with none kept for the next start: lost; their names are in the
    // journal only.
    std::vector<HeldPrograms> lost_at_stop;
    Problems problems;
    // With nothing found under the name asked for: the name the transfers
    // were found under instead ("O1001" for "o1001" or "1001"), or the
    // names tried in vain.
    std::optional<std::string> found_as;
    std::vector<std::string> also_tried;
};

// Every trace of `program` (its name exactly) in the working directories in
// `options.state_dir` and, for bridges not running, what their stop kept in
// `options.runtime_dir`; and the bridges (by their metrics files) that hold
// programs in memory or lost them at their stop. The error is a state
// folder that cannot be listed. When nothing bears that name, the names a
// person may have meant are tried: upper case, and a number as O1001.
Result<SearchResult> find_program(const StatusOptions& options, std::string_view program);

// The rejections recorded at `since` or later in every working directory,
// newest first.
Result<SearchResult> find_rejections(const StatusOptions& options, TimePoint since);

}  // namespace ncbridge::status
