// One program's transfers as a table for people and as JSON Lines for
// scripts.
#pragma once

#include "status/program_search.h"

#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::status {

// One row per transfer in the order given: local time, instance, outcome,
// reason, tries, bytes and the first 12 hex digits of the SHA-256; then
// "2 transfers of O1234". With none, only "no transfer of O1234 found".
std::string transfer_table(const std::vector<FoundTransfer>& transfers, std::string_view program, bool colour);

// One JSON object per transfer and line, in the order given.
std::string transfer_json_lines(const std::vector<FoundTransfer>& transfers);

}  // namespace ncbridge::status
