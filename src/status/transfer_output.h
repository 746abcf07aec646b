// Where programs are, as a table for people and as JSON Lines for scripts.
#pragma once

#include "status/program_search.h"

#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::status {

// One row per transfer in the order given: local time, instance, outcome
// (delivered, rejected or waiting), reason, tries, bytes and the first 12
// hex digits of the SHA-256, with the detail of a rejection or where and
// why a program waits under its row; then "2 transfers of O1234", and a
// line for each bridge that holds programs in memory. With none found,
// "no transfer of O1234 found" (and "in what could be read" when some files
// could not be).
std::string transfer_table(const SearchResult& found, std::string_view program, bool colour, size_t width);

// The rejections in the order given: time, instance, program, reason, and
// the detail under the row; then "3 rejected since 2026-03-14 00:00".
std::string rejection_table(const SearchResult& found, TimePoint since, bool colour, size_t width);

// One JSON object per transfer and line, in the order given, every member a
// record has (null where it does not tell); then one per bridge holding
// programs in memory, with outcome "held".
std::string transfer_json_lines(const SearchResult& found);

}  // namespace ncbridge::status
