// The command line: five exact option words, parsed strictly.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ncbridge {

struct CmdArgs {
    bool serial_mode = true;
    std::string cnc_ip = "127.0.0.1";
    std::string serial_port = "/dev/ttyUSB0";
    std::optional<uint32_t> macro_start;
    std::optional<uint32_t> macro_count;
};

// Parses the process arguments (`arguments[0]` is the program name, which is
// only checked for UTF-8). The first problem ends parsing: an argument that
// is not valid UTF-8 gives an error of kind invalid_utf8; a wrong option, a
// missing value or a bad number gives the error to show under the usage text.
Result<CmdArgs> get_args(std::span<const char* const> arguments);

// A decimal unsigned 32-bit number: an optional '+', then digits only.
Result<uint32_t> parse_u32(std::string_view text);

}  // namespace ncbridge
