// The programs a stopped bridge kept for its next start: files held-*.nc in
// its runtime directory, written at a stop while its outbox could not be
// written. That folder is in memory: a reboot loses them.
#pragma once

#include "base/result.h"

#include <string>
#include <vector>

namespace ncbridge::status {

// The kept programs' files in `folder`, oldest first; none when the folder
// does not exist. The error names a folder that cannot be listed.
Result<std::vector<std::string>> kept_program_paths(const std::string& folder);

}  // namespace ncbridge::status
