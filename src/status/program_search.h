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
};

// A bridge that holds programs in memory because outbox/ cannot take them:
// their names are not known until they are stored.
struct HeldPrograms {
    std::string instance;
    uint64_t programs = 0;
    uint64_t bytes = 0;
};

struct SearchResult {
    std::vector<FoundTransfer> transfers;  // newest first
    std::vector<HeldPrograms> held;
    Problems problems;
};

// Every trace of `program` (its name exactly) in the working directories in
// `options.state_dir`, and the bridges (by their metrics files) that hold
// programs in memory. The error is a state folder that cannot be listed.
Result<SearchResult> find_program(const StatusOptions& options, std::string_view program);

// The rejections recorded at `since` or later in every working directory,
// newest first.
Result<SearchResult> find_rejections(const StatusOptions& options, TimePoint since);

}  // namespace ncbridge::status
