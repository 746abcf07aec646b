// Whole-file reads and writes of the files in the working directory.
#pragma once

#include "os.h"
#include "result.h"

#include <string>
#include <string_view>

namespace ncbridge {

// The whole file as UTF-8 text, read into one allocation. A file that is not
// valid UTF-8 gives an error of kind invalid_utf8 naming the file and the
// line and column of the first bad byte; one that is not a regular file (a
// FIFO would block the program) is refused.
Result<std::string> read_text_file(const char* path);

// "<name>: not valid UTF-8 at line L, column C (byte 0xhh)" for the byte at
// `offset` of `text` (below text.size()), of kind invalid_utf8.
Error invalid_utf8_error(std::string_view name, std::string_view text, size_t offset);

// Opens a file of the working directory for writing, creating it (mode 0666
// less the umask) or truncating it. A symbolic link planted under the name
// is refused rather than followed, so nothing outside the folder is written,
// and a FIFO without a reader is an error instead of a wait.
Result<os::FileDescriptor> create_output_file(const char* path);

// Creates the file (mode 0666 less the umask) or truncates it, then writes
// `data`. On a write failure the file may hold part of the data.
Status write_file(const char* path, std::string_view data);

}  // namespace ncbridge
