#include "base/text_file.h"

#include "base/os.h"
#include "base/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace ncbridge {

// A 32-bit build needs _FILE_OFFSET_BITS=64 and _TIME_BITS=64, or fstat
// fails on files dated after 2038 and on 64-bit inode numbers.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8 && sizeof(ino_t) == 8,
              "build with 64-bit file offsets and times");

Error invalid_utf8_error(std::string_view name, std::string_view text, size_t offset) {
    TextPosition at = text_position(text, offset);
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[offset])));
    return Error::of_kind(Error::Kind::invalid_utf8, std::string(name) + ": not valid UTF-8 at line " +
                                                         std::to_string(at.line) + ", column " +
                                                         std::to_string(at.column) + " (byte " + byte + ")");
}

Result<std::string> read_text_file(const char* path, size_t limit, Links links) {
    Result<std::string> text = read_whole_file(path, limit, links);
    if (!text) return text;
    if (std::optional<size_t> bad = first_invalid_utf8(text.value())) return invalid_utf8_error(path, text.value(), *bad);
    return text;
}

namespace {

Error too_large_error(const char* path, size_t limit) {
    return Error::of_kind(Error::Kind::too_large,
                          std::string(path) + ": larger than the limit of " + std::to_string(limit) + " bytes");
}

}  // namespace

Result<std::string> read_whole_file(const char* path, size_t limit, Links links) {
    Result<os::FileDescriptor> file = os::open(path, O_RDONLY | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (!file) return file.error();
    const int fd = file.value().get();

    Result<struct stat> status = os::file_status(fd, path);
    if (!status) return status.error();
    const struct stat& info = status.value();
    if (!S_ISREG(info.st_mode)) return Error::of_kind(Error::Kind::os, std::string(path) + ": not a regular file");
    // Sized from the file so a large program is read without regrowing.
    const auto expected = static_cast<size_t>(info.st_size);
    if (expected > limit) return too_large_error(path, limit);
    std::string text;
    text.resize(expected > 0 ? expected : 4096);
    size_t filled = 0;
    for (;;) {
        if (filled == text.size()) text.resize(std::min(text.size() * 2, limit < SIZE_MAX ? limit + 1 : SIZE_MAX));
        Result<size_t> got = os::read_some(fd, text.data() + filled, text.size() - filled, path);
        if (!got) return got.error();
        if (got.value() == 0) break;
        filled += got.value();
        // A file that grows while it is read is still bounded.
        if (filled > limit) return too_large_error(path, limit);
        // A file of exactly the expected size ends here, without regrowing
        // the buffer only to learn that nothing follows.
        if (filled == expected) {
            char probe;
            Result<size_t> more = os::read_some(fd, &probe, 1, path);
            if (!more) return more.error();
            if (more.value() == 0) break;
            text.resize(text.size() + text.size() / 2 + 1);
            text[filled++] = probe;
        }
    }
    text.resize(filled);
    return text;
}

namespace {

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ".ncbridge-<name>.<process>-<time>-<count>.tmp": a name no other
// temporary file, of this run or another, ever had.
std::string temporary_name_for(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name_start) + std::string(temporary_file_prefix) + path.substr(name_start) + "." +
           os::unique_name_part() + ".tmp";
}

}  // namespace

ReplacementFile::ReplacementFile(std::string path, std::string temporary, os::FileDescriptor file)
    : path_(std::move(path)), temporary_(std::move(temporary)), file_(std::move(file)) {}

Result<ReplacementFile> ReplacementFile::create(std::string path, std::optional<mode_t> permissions) {
    // A file of this process's own making: O_EXCL, so nothing planted under
    // the name is ever written through, nor is a descriptor someone opened
    // before on it kept into the text (O_NOFOLLOW and O_NONBLOCK as well,
    // for the kernel's sake). A name taken is passed over.
    std::string temporary;
    Result<os::FileDescriptor> file = os::os_error(path, EEXIST);
    for (int tries = 0; tries < 100; ++tries) {
        temporary = temporary_name_for(path);
        file = os::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (file || os::last_errno() != EEXIST) break;
    }
    if (!file) return file.error();
    ReplacementFile replacement(std::move(path), std::move(temporary), std::move(file).value());
    if (permissions && os::system_calls.fchmod(replacement.descriptor(), *permissions) != 0) {
        return os::os_error(replacement.temporary_, errno);
    }
    return replacement;
}

ReplacementFile::~ReplacementFile() {
    if (temporary_.empty()) return;
    file_.reset();
    (void)os::remove_file(temporary_);
}

Status ReplacementFile::write(std::string_view data) { return os::write_all(file_.get(), data, temporary_); }

Status ReplacementFile::commit(Durability durability) {
    if (durability == Durability::durable) {
        Status synced = os::sync(file_.get(), temporary_);
        if (!synced) return synced;
    }
    Status closed = file_.close(temporary_);
    if (!closed) return closed;
    Status renamed = os::rename(temporary_, path_);
    if (!renamed) return renamed;
    temporary_.clear();
    if (durability == Durability::durable) return os::sync_directory(folder_of(path_));
    return success();
}

Status replace_file(const std::string& path, std::string_view data, Durability durability,
                    std::optional<mode_t> permissions) {
    Result<ReplacementFile> file = ReplacementFile::create(path, permissions);
    if (!file) return file.error();
    Status written = file.value().write(data);
    if (!written) return written;
    return file.value().commit(durability);
}

Status remove_temporary_files(const std::string& folder) {
    Result<std::vector<std::string>> names = os::list_directory(folder);
    if (!names) return names.error();
    for (const std::string& name : names.value()) {
        if (name.rfind(temporary_file_prefix, 0) != 0) continue;
        Status removed = os::remove_file(folder + "/" + name);
        if (!removed) return removed;
    }
    return success();
}

}  // namespace ncbridge
