// Finds every transfer of one program in the transfer logs of all
// instances, rotated and compressed ones included.
#pragma once

#include "status/overview.h"
#include "base/result.h"
#include "status/transfer_log_reader.h"

#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::status {

struct FoundTransfer {
    std::string instance;
    std::string log_path;
    TransferEntry entry;
};

struct SearchResult {
    std::vector<FoundTransfer> transfers;  // newest first
    Problems problems;
};

// The error is a state folder that cannot be listed. Each subfolder is an
// instance's working directory; the program's name must match exactly.
Result<SearchResult> find_program_transfers(const std::string& state_dir, std::string_view program);

}  // namespace ncbridge::status
