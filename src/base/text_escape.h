// Text made safe for the formats that other programs read back: JSON lines
// and Prometheus labels, which need valid UTF-8 (program names and device
// paths need not be), and the lines people read.
#pragma once

#include <string>
#include <string_view>

namespace ncbridge {

// `bytes` with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD, so a reader never loses the rest of the line.
std::string with_valid_utf8(std::string_view bytes);

// A name from outside (a device path, a file name) as the bridge's lines
// show it: invalid UTF-8 as U+FFFD and each control character as '?', so
// it neither breaks the line nor reaches a terminal as a control.
std::string shown_name(std::string_view name);

// A JSON string literal, quotes included: control characters and DEL are
// escaped, invalid UTF-8 is replaced as above.
std::string json_string(std::string_view text);

}  // namespace ncbridge
