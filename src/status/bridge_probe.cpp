/*
 * Tells whether a bridge's lock file is locked by looking for its device and inode in the kernel's
 * list of locks, and writes byte counts for people. kernel_locks fetches the list as text and
 * lock_state searches it for one working directory, so one reading can serve several bridges. The
 * lock file is only asked for its status, not locked.
 */
#include "status/bridge_probe.h"

#include "base/os.h"
#include "service/working_directory.h"
#include "status/file_content.h"

#include <sys/sysmacros.h>

#include <charconv>
#include <cstdio>
#include <sstream>

namespace ncbridge::status {
namespace {

constexpr const char* proc_locks = "/proc/locks";

// /proc/locks names a file by these three numbers and not by its path.
struct FileId {
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t inode = 0;
};

// "fe:00:10952896": device major and minor in hex, the inode in decimal.
std::optional<FileId> file_id(std::string_view word) {
    // Words with fewer than two colons, such as the "1:" that opens a line, are no file id.
    const size_t first = word.find(':');
    const size_t second = word.find(':', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
    FileId id;
    const char* text = word.data();
    // from_chars stops quietly at the first character it cannot use, so the end reached is checked
    // as well as the error: "fe:00:12x" is refused. "fe:00:10952896" gives major 254, minor 0.
    auto major = std::from_chars(text, text + first, id.major, 16);
    auto minor = std::from_chars(text + first + 1, text + second, id.minor, 16);
    auto inode = std::from_chars(text + second + 1, text + word.size(), id.inode, 10);
    if (major.ec != std::errc() || major.ptr != text + first || minor.ec != std::errc() ||
        minor.ptr != text + second || inode.ec != std::errc() || inode.ptr != text + word.size()) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

std::optional<std::string> kernel_locks() {
    Result<std::optional<FileContent>> content = read_file(proc_locks);
    if (!content || !content.value()) return std::nullopt;
    return std::move(content.value()->text);
}

LockState lock_state(const std::string& working_directory, const std::optional<std::string>& locks) {
    if (!locks) return LockState::unknown;
    Result<struct stat> lock_file = os::link_status(working_directory + "/" + outbox_lock_file);
    if (!lock_file) return LockState::unknown;
    const dev_t device = lock_file.value().st_dev;
    std::istringstream lines(*locks);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        // Both flags start afresh on each line and rely on word order: "->" and "FLOCK" stand
        // before the file id. In "1: FLOCK ADVISORY WRITE 812 fe:00:10952896 0 EOF" the id is
        // compared; after "POSIX" it is passed over.
        bool flock = false;
        bool waiting = false;
        while (words >> word) {
            if (word == "->") waiting = true;  // asks for a lock, holds none
            if (word == "FLOCK") flock = true;
            std::optional<FileId> id = file_id(word);
            if (!id || !flock || waiting) continue;
            if (id->inode == lock_file.value().st_ino && id->major == major(device) && id->minor == minor(device)) {
                return LockState::held;
            }
        }
    }
    return LockState::free;
}

// KiB are cut to whole numbers and MiB rounded to one decimal: 1536 gives "1 KiB", 1048575 gives
// "1023 KiB" and 1572864 gives "1.5 MiB".
std::string byte_size(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes / 1024));
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return text;
}

}  // namespace ncbridge::status
