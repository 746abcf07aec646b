// Standard output and standard error, with the program's rules: standard
// output is flushed at every line feed (also to a pipe or file) and standard
// error is not buffered; a broken pipe is a write error, not a signal; a
// descriptor that is not open swallows what is written to it; a write
// interrupted by a signal is repeated. Any other failed write goes to the
// handler that main installs, which ends the program.
#pragma once

#include "base/result.h"

#include <string_view>

namespace ncbridge::console {

enum class Stream { out, err };

// The name used in diagnostics: "standard output" or "standard error".
std::string_view stream_name(Stream stream);

// Must not return.
using WriteFailureHandler = void (*)(Stream stream, const Error& error);

// Ignores SIGPIPE and installs the handler for failed writes.
void setup(WriteFailureHandler on_failure);

// Queues `text`; standard output is written out once it holds a line feed
// or its buffer is full, standard error at once. Threads may print at the
// same time: each call's text stays together.
void print(Stream stream, std::string_view text);
inline void out(std::string_view text) { print(Stream::out, text); }
inline void err(std::string_view text) { print(Stream::err, text); }

// Writes out what standard output still holds (a line without a line feed).
void flush_out();

}  // namespace ncbridge::console
