// The bridges as a table for people and as JSON Lines for scripts.
#pragma once

#include "status/bridge_assessment.h"

#include <string>
#include <vector>

namespace ncbridge::status {

// One row per bridge, those that need attention first, each group in the
// order of the instance names; then a summary line such as
// "3 bridges: 2 need attention". `metrics_dir` is named when there is no
// bridge.
std::string overview_table(const std::vector<BridgeStatus>& bridges, const std::string& metrics_dir, TimePoint now,
                           bool colour);

// One JSON object per bridge and line, in the order given.
std::string overview_json_lines(const std::vector<BridgeStatus>& bridges);

// What a person reads for one reason, e.g. "not running for 3h05m".
std::string attention_text(const BridgeStatus& bridge, Attention attention, TimePoint now);

}  // namespace ncbridge::status
