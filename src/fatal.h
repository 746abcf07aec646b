// The fatal stop: one diagnostic on standard error, then exit status 101,
// with no clean-up.
#pragma once

#include "result.h"

#include <string>
#include <string_view>

namespace ncbridge {

inline constexpr int fatal_exit_status = 101;

// The context of fatal stops that have none of their own.
inline constexpr std::string_view generic_context = "an operation returned an error";

// A plain text in double quotes, with backslash escapes for quotes,
// backslashes, control characters and characters that do not print alone.
std::string quote_text(std::string_view text);

// "context: error", the error quoted when it is a plain text.
std::string diagnostic(std::string_view context, const Error& error);

[[noreturn]] void fatal_stop(std::string_view context, const Error& error);
// A fatal stop whose description stands alone, without context or error.
[[noreturn]] void fatal_stop_with(std::string_view description);

}  // namespace ncbridge
