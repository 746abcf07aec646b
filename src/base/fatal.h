// The fatal stop: one diagnostic on standard error, then exit status 101,
// with no clean-up.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace ncbridge {

inline constexpr int fatal_exit_status = 101;

// The context of fatal stops that have none of their own.
inline constexpr std::string_view generic_context = "an operation returned an error";

// False for the characters a diagnostic shows by their code: controls,
// format characters, combining marks, separators other than the space,
// private use, surrogates, unassigned code points and anything above
// U+10FFFF.
bool prints_on_its_own(char32_t c);

// The text with backslash escapes, so that it shows on one line and nothing
// in it is hidden or reaches the terminal as a control: \\, \", \t, \r, \n,
// \0, \u{hex} for other characters that do not print on their own, and
// \xhh for each byte that starts no valid UTF-8 sequence.
std::string escape_text(std::string_view text);

// The escaped text in double quotes.
std::string quote_text(std::string_view text);

// "context: error" and a line feed. A plain-text error is quoted, any other
// is escaped without quotes; the context is the caller's, taken as it is
// (the usage text spans lines), so text the user typed goes into it through
// escape_text.
std::string diagnostic(std::string_view context, const Error& error);

[[noreturn]] void fatal_stop(std::string_view context, const Error& error);
// A fatal stop whose description stands alone, without context or error.
[[noreturn]] void fatal_stop_with(std::string_view description);
// The fatal stop "out of memory", for std::set_new_handler: an allocation
// that fails anywhere ends the run like any other fatal stop.
[[noreturn]] void fatal_stop_out_of_memory();

}  // namespace ncbridge
