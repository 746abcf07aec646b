// Text made safe for the formats that other programs read back: JSON lines
// and Prometheus labels. Both need valid UTF-8, which program names and
// device paths need not be.
#pragma once

#include <string>
#include <string_view>

namespace ncbridge {

// `bytes` with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD, so a reader never loses the rest of the line.
std::string with_valid_utf8(std::string_view bytes);

// A JSON string literal, quotes included: control characters and DEL are
// escaped, invalid UTF-8 is replaced as above.
std::string json_string(std::string_view text);

}  // namespace ncbridge
