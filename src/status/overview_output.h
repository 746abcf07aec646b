// The bridges as a table for people and as JSON Lines for scripts.
#pragma once

#include "status/bridge_assessment.h"
#include "status/status_options.h"

#include <string>
#include <vector>

namespace ncbridge::status {

// One row per bridge, those that need attention first, each group in the
// order of the instance names, fitted to `width`; then a summary line such
// as "3 bridges: 2 need attention". The folders are named when there is no
// bridge.
std::string overview_table(const std::vector<BridgeStatus>& bridges, const StatusOptions& folders, TimePoint now,
                           bool colour, size_t width);

// One JSON object per bridge and line, in the order given, names whole.
std::string overview_json_lines(const std::vector<BridgeStatus>& bridges);

}  // namespace ncbridge::status
