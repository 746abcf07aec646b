// Whole-file reads and writes of the files in the working directory.
#pragma once

#include "result.h"

#include <string>
#include <string_view>

namespace ncbridge {

// The whole file as UTF-8 text, read into one allocation. A file that is not
// valid UTF-8 gives the error "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const char* path);

// Creates the file (mode 0666 less the umask) or truncates it, then writes
// `data`. On a write failure the file may hold part of the data.
Status write_file(const char* path, std::string_view data);

}  // namespace ncbridge
