// Reads the audit trail a bridge keeps in its working directory:
// transfers.log, one JSON object per line, and the files logrotate made of
// it (transfers.log.1, transfers.log.2.gz, ... or, with dateext,
// transfers.log-20260301.gz).
#pragma once

#include "base/result.h"
#include "status/time_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::status {

struct TransferEntry {
    TimePoint time;
    std::optional<std::string> program;
    uint64_t bytes = 0;
    std::string sha256;
    bool delivered = false;
    std::optional<std::string> reason;
    uint64_t tries = 0;
    std::optional<std::string> kept_as;
};

struct TransferLog {
    std::vector<TransferEntry> entries;  // in the file's order, oldest first
    size_t skipped_lines = 0;            // lines that hold no transfer record
};

// The records of a log's text. A record needs its time and outcome; other
// members missing or of another type are left empty.
TransferLog parse_transfer_log(std::string_view text);

// The transfer logs in `folder`, newest first: transfers.log, then the
// rotated ones. A folder that does not exist has none; any other failure to
// list it is an error.
Result<std::vector<std::string>> transfer_log_paths(const std::string& folder);

// Reads one log, decompressing a ".gz" one.
Result<TransferLog> read_transfer_log(const std::string& path);

}  // namespace ncbridge::status
