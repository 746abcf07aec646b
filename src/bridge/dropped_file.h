// A file that someone put into outbox/, read without trusting it: what kind
// of file it is, is asked without opening it, and only a regular file is
// opened, never through a symbolic link and never waiting on a FIFO.
#pragma once

#include "base/os.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace ncbridge {

struct DroppedFile {
    enum class Kind {
        gone,         // no file of that name (any more)
        not_regular,  // a symbolic link, a FIFO, a device, a folder...
        regular,
    };
    Kind kind = Kind::gone;
    std::string_view type;  // not_regular: what it is, "a symbolic link"
    std::string text;       // regular: its bytes, no more than the limit
    uint64_t bytes = 0;     // regular: how many bytes it has
    std::string sha256;     // regular: the digest of all of them
    timespec changed{};     // regular: its modification time
    timespec status_changed{};  // regular: its time of change (ctime)
    // regular: whether a process held it open for writing when it was
    // opened.
    os::Writers writers = os::Writers::unknown;
    // read: nothing was written to it while it was read (its size and its
    // times of modification and change stood still, and every byte the
    // size promised was read), and nobody held it open for writing.
    bool settled = false;
};

// What kind of file is at `path`, its size and when it last changed, and
// that it can be opened for reading (a regular file is opened and closed
// again, nothing is read): no text, no digest.
Result<DroppedFile> look_at_dropped_file(const std::string& path);

// Reads the file at `path`, keeping at most `limit` bytes of it: a longer
// one is too large for a program anyway, and is only counted and digested.
// Whether it was written meanwhile is asked through the descriptor it was
// read by (see DroppedFile::settled): a file still being written is read
// again later, whole.
Result<DroppedFile> read_dropped_file(const std::string& path, size_t limit);

}  // namespace ncbridge
