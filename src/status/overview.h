// Gathers every bridge of the machine: one per metrics file
// ncbridge-INSTANCE.prom, with the transfer logs of its working directory.
#pragma once

#include "status/bridge_assessment.h"
#include "base/result.h"
#include "status/status_options.h"

#include <string>
#include <vector>

namespace ncbridge::status {

// Messages about files that could not be read (errors) or held lines that
// are no records (warnings), each naming its file.
struct Problems {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// Adds the warning for `skipped` lines of `path` that hold no record.
void note_skipped_lines(const std::string& path, size_t skipped, Problems& problems);

struct Overview {
    std::vector<BridgeStatus> bridges;  // in the order of their instance names
    Problems problems;
};

// The error is a metrics folder that cannot be listed. A bridge whose
// metrics file cannot be read is left out with an error; one whose logs
// cannot be read is shown without today's transfers, with an error; one
// without logs has had no transfers.
Result<Overview> collect_overview(const StatusOptions& options, TimePoint now);

// Today's transfers in `folder` and its last delivery. Reads the logs newest
// first, and an older one only while today's records or a delivery may
// still be in it.
Result<TransferSummary> summarize_transfers(const std::string& folder, TimePoint midnight, Problems& problems);

}  // namespace ncbridge::status
