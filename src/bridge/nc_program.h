// What the bridge can tell of an NC program from its text alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ncbridge {

// Bytes a tape or sender puts around programs, which are not program text:
// NUL, DEL, CR, LF, space, tab and DC1 to DC4.
bool is_leader_byte(char c);

// The program number ("O1234") or name ("<NAME>") at the head of a text,
// after leader bytes and an opening '%', when it has one that is safe to show
// and to use in a file name (letters, digits, '_', '-', '.' and '+').
std::optional<std::string> program_label(std::string_view text);

}  // namespace ncbridge
