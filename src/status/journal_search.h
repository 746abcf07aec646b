// Finds transfers in the systemd journal, where every bridge sends a copy
// of each record (see service/journal_fields.h): the local journal, or the
// folders and files that systemd-journal-remote writes for a whole shop.
// A record sent more than once (after a crash) is shown once.
#pragma once

#include "base/result.h"
#include "status/program_search.h"

#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::status {

// Every transfer of `program` (its name exactly) in the journals at
// `locations` (folders or files; none for the local journal), newest first.
// A location that cannot be opened is a problem of the result.
SearchResult find_program_in_journal(const std::vector<std::string>& locations, std::string_view program);

// Every rejection recorded at `since` or later there, newest first.
SearchResult find_rejections_in_journal(const std::vector<std::string>& locations, TimePoint since);

}  // namespace ncbridge::status
