// Gathers every bridge of the machine: one per metrics file
// ncbridge-INSTANCE.prom, with the transfer logs and the lock of its working
// directory.
#pragma once

#include "base/result.h"
#include "status/bridge_assessment.h"
#include "status/status_options.h"

#include <optional>
#include <string>
#include <vector>

namespace ncbridge::status {

// Messages about files that could not be read (errors) or held lines that
// are no records (warnings), each naming its file; and the first place that
// could not be read for want of permission.
struct Problems {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::optional<std::string> denied;

    // Adds the error; remembers `path` when permission was denied.
    void add_error(const Error& error, const std::string& path);
};

// Adds the warning for `skipped` lines of `path` that hold no record.
void note_skipped_lines(const std::string& path, size_t skipped, Problems& problems);

// "no read access to PATH: run as root or as a member of group GROUP", the
// group that owns the folder that denied it.
std::string access_note(const std::string& denied_path);

struct Overview {
    std::vector<BridgeStatus> bridges;  // in the order of their instance names
    Problems problems;
};

// The error is a metrics folder that cannot be listed. A bridge whose
// metrics file or working directory cannot be read is shown with what could
// be, and the row says what could not; one without logs has had no
// transfers.
Result<Overview> collect_overview(const StatusOptions& options, TimePoint now);

// Today's transfers in `folder` and its last delivery. Reads the logs newest
// first, and an older one only while today's records or a delivery may
// still be in it.
Result<TransferSummary> summarize_transfers(const std::string& folder, TimePoint midnight, Problems& problems);

}  // namespace ncbridge::status
