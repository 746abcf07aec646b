// Reads the audit trail a bridge keeps in its working directory:
// transfers.log, one JSON object per line, and the files logrotate made of
// it (transfers.log.1, transfers.log.2.gz, ... or, with dateext,
// transfers.log-20260301.gz). Logs are read as a stream of records, so a
// year of them takes no more memory than a day.
#pragma once

#include "base/result.h"
#include "status/time_text.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::status {

// One record; every member the line does not hold, or holds with another
// type, is empty.
struct TransferEntry {
    TimePoint time;
    bool delivered = false;
    std::optional<std::string> program;
    std::optional<uint64_t> bytes;
    std::optional<std::string> sha256;
    std::optional<std::string> reason;
    std::optional<uint64_t> tries;
    std::optional<std::string> kept_as;
    std::optional<std::string> queued_as;
    std::optional<std::string> source;
    std::optional<std::string> detail;
};

// The record a line holds: a JSON object with its time (as transfers.log
// writes it) and its outcome, "delivered" or "rejected". Members it does not
// know, of any type, nested ones included, are passed over.
std::optional<TransferEntry> parse_transfer_record(std::string_view line);

using EntryVisitor = std::function<void(TransferEntry&& entry)>;

// Passes each record of the log at `path` to `each`, in the file's order,
// decompressing a ".gz" log; lines that hold no record are counted in
// `skipped`. With `mention` (a JSON string, quotes included), only lines
// that contain it, or an escape that may spell it, are read as records; the
// others are neither passed nor counted. A log that is gone has none. On a
// break (see for_each_line) the records before it have been passed.
Status read_transfer_log(const std::string& path, size_t& skipped, const EntryVisitor& each,
                         std::string_view mention = {});

// The transfer logs in `folder`, newest first: transfers.log, then the
// rotated ones. A folder that does not exist has none; any other failure to
// list it is an error.
Result<std::vector<std::string>> transfer_log_paths(const std::string& folder);

}  // namespace ncbridge::status
