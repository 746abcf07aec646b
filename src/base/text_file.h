// Whole-file reads and writes of the files in the working directory.
#pragma once

#include "base/os.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge {

// The whole file as UTF-8 text, read into one allocation. A file that is not
// valid UTF-8 gives an error of kind invalid_utf8 naming the file and the
// line and column of the first bad byte; one that is not a regular file (a
// FIFO would block the program) is refused.
// A file larger than `limit` bytes is not read: an error of kind too_large.
// In the bridge's own folders a link is never followed (Links::refuse): a
// member of the service's group could otherwise have any file the service
// can read sent or kept; such a link gives an error with errno ELOOP.
enum class Links { follow, refuse };
Result<std::string> read_text_file(const char* path, size_t limit = SIZE_MAX, Links links = Links::follow);
// The same without the UTF-8 check: the bytes as they are.
Result<std::string> read_whole_file(const char* path, size_t limit = SIZE_MAX, Links links = Links::follow);

// "<name>: not valid UTF-8 at line L, column C (byte 0xhh)" for the byte at
// `offset` of `text` (below text.size()), of kind invalid_utf8.
Error invalid_utf8_error(std::string_view name, std::string_view text, size_t offset);

// Files that are written are never written in place: the text goes to a
// temporary file in the same folder, under a name never used before, which
// is renamed over the final name once complete. A reader never sees half a file, a crash leaves at most a
// temporary file (see remove_temporary_files), and a link planted under the
// final name, symbolic or hard, is replaced rather than written through.
inline constexpr std::string_view temporary_file_prefix = ".ncbridge-";

enum class Durability {
    // Renamed into place when written; the page cache decides when the disk sees it.
    visible,
    // Synced before the rename, and the folder after it: once commit()
    // returns, the file survives a crash or a power cut.
    durable,
};

class ReplacementFile {
public:
    // Creates the temporary file for `path`: mode 0666 less the umask, or
    // exactly `permissions` when given (for a file another user must read).
    static Result<ReplacementFile> create(std::string path, std::optional<mode_t> permissions = std::nullopt);
    ReplacementFile(ReplacementFile&&) noexcept = default;
    ReplacementFile& operator=(ReplacementFile&&) noexcept = default;
    // Removes the temporary file unless it was committed.
    ~ReplacementFile();

    Status write(std::string_view data);
    int descriptor() const { return file_.get(); }
    // Closes the file, checking what close reports, and renames it into
    // place. On failure the final name keeps its earlier file, if any,
    // unless in_place() says the rename was done: then only the folder's
    // sync failed, and the file is there to be read, though a power cut may
    // still take its name away until the folder is synced.
    Status commit(Durability durability);
    // True once the text has its final name.
    bool in_place() const { return temporary_.empty(); }

private:
    ReplacementFile(std::string path, std::string temporary, os::FileDescriptor file);

    std::string path_;
    std::string temporary_;
    os::FileDescriptor file_;
};

// Writes `data` as the new content of `path`, by ReplacementFile.
Status replace_file(const std::string& path, std::string_view data, Durability durability,
                    std::optional<mode_t> permissions = std::nullopt);

// Removes the temporary files that an interrupted run left in `folder`.
Status remove_temporary_files(const std::string& folder);

}  // namespace ncbridge
