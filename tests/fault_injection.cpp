/*
 * Replaces the functions in os::system_calls with wrappers that number calls, make planned ones
 * fail, fall short or end the process, and model what a power cut would leave on the disk. An
 * injected_ function locks the state, gets a verdict from arrive, makes the real call and tells
 * the model what changed. The model keeps current_, the program's view, and durable_, the disk's
 * view; syncs carry content and pending_ changes from one to the other. A crash saves the durable
 * view as a disk image, which apply_power_cut replays on real files and cut_tree on a tree in
 * memory. run_in_child gives a body that may crash its own process.
 */
#include "fault_injection.h"

#include "base/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

namespace ncbridge::fault {

namespace fs = std::filesystem;

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// a Call is added.
std::string_view call_name(Call call) {
    switch (call) {
        case Call::open:
            return "open";
        case Call::close:
            return "close";
        case Call::read:
            return "read";
        case Call::write:
            return "write";
        case Call::fsync:
            return "fsync";
        case Call::rename:
            return "rename";
        case Call::fchmod:
            return "fchmod";
        case Call::mkdir:
            return "mkdir";
        case Call::unlink:
            return "unlink";
        case Call::fstat:
            return "fstat";
        case Call::flock:
            return "flock";
        case Call::opendir:
            return "opendir";
        case Call::ftruncate:
            return "ftruncate";
        case Call::pread:
            return "pread";
        case Call::lease:
            return "lease";
    }
    return "?";
}

// random_fault asks this before it injects EINTR. A call belongs in the list only while its
// wrapper in base/os repeats it; otherwise the program would see an interruption as a real
// failure.
bool retried_after_eintr(Call call) {
    // os::open, write_all (and the transfer log's single write), read_some,
    // read_at, truncate, sync, try_lock_exclusive and writers_of repeat the call; close, rename, mkdir,
    // unlink, fstat, fchmod and opendir report EINTR as a failure.
    return call == Call::open || call == Call::write || call == Call::read || call == Call::fsync ||
           call == Call::flock || call == Call::ftruncate || call == Call::pread || call == Call::lease;
}

// Call 3 renaming a to b reads "3: rename(a, b)", because injected_rename joins its two paths with
// a comma and a space.
std::string describe(size_t number, const CallSite& site) {
    return std::to_string(number) + ": " + std::string(call_name(site.call)) + "(" + site.subject + ")";
}

// ---------------------------------------------------------------------------
// Text written and read past the seam.

namespace {

// Goes on after short writes until the text is used up. A return of 0 counts as failure, since
// repeating such a write could loop for ever.
bool write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Uses the C library directly, so the write is neither counted nor failed by an active injector.
// Errors are not reported; a caller that must know reads the file back, as apply_power_cut does.
void write_directly(const std::string& path, std::string_view text, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0) return;
    (void)write_whole(fd, text);
    ::close(fd);
}

}  // namespace

void append_directly(const std::string& path, std::string_view text) { write_directly(path, text, O_APPEND); }

// A file that cannot be opened gives the same empty text as an empty one, and a read error keeps
// what was read so far. O_NONBLOCK keeps the open from waiting for a writer when the path is a
// FIFO.
std::string read_directly(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

// ---------------------------------------------------------------------------
// The disk image: one record per path, "<kind> <path size> <content size>\n"
// followed by the path and the content, so any bytes can be in either.

std::string serialize(const DiskImage& image) {
    std::string text;
    for (const DiskEntry& entry : image) {
        // The content of an entry is written whatever its kind, so the sizes in the header have to
        // describe exactly the bytes that follow it.
        const char kind = entry.kind == DiskEntry::Kind::absent ? 'A' : entry.kind == DiskEntry::Kind::file ? 'F' : 'D';
        text += kind;
        text += " " + std::to_string(entry.path.size()) + " " + std::to_string(entry.content.size()) + "\n";
        text += entry.path;
        text += entry.content;
    }
    return text;
}

// Reads records back to back. "F 4 2\n/a/bhi" gives the file /a/b with the content hi: the header
// ends at the first newline, then 4 bytes are the path and 2 the content. Newlines inside a path
// or content do no harm, because those parts are cut by size and not searched.
Result<DiskImage> parse_disk_image(std::string_view text) {
    DiskImage image;
    while (!text.empty()) {
        const size_t line_end = text.find('\n');
        if (line_end == std::string_view::npos) return Error::message("disk image: a record without its sizes");
        const std::string header(text.substr(0, line_end));
        text.remove_prefix(line_end + 1);
        char kind = 0;
        size_t path_size = 0, content_size = 0;
        if (std::sscanf(header.c_str(), "%c %zu %zu", &kind, &path_size, &content_size) != 3 ||
            path_size + content_size > text.size()) {
            return Error::message("disk image: a damaged record \"" + header + "\"");
        }
        DiskEntry entry;
        // A and F have their own kinds; another letter is taken as a folder.
        entry.kind = kind == 'A'   ? DiskEntry::Kind::absent
                     : kind == 'F' ? DiskEntry::Kind::file
                                   : DiskEntry::Kind::folder;
        entry.path = std::string(text.substr(0, path_size));
        entry.content = std::string(text.substr(path_size, content_size));
        text.remove_prefix(path_size + content_size);
        image.push_back(std::move(entry));
    }
    return image;
}

// Turns the real files into what the image describes, in two passes: first the absent paths are
// removed, then the surviving folders and files are put back. Paths the image does not name are
// left alone, unless they stand inside something removed.
Status apply_power_cut(const DiskImage& image) {
    std::error_code error;
    for (const DiskEntry& entry : image) {
        if (entry.kind != DiskEntry::Kind::absent) continue;
        // A path that is already missing is no error for remove_all, so an image can be applied to
        // a folder that lacks some of its entries.
        fs::remove_all(entry.path, error);
        if (error) return Error::message(entry.path + ": " + error.message());
    }
    // Parents before their children; an entry whose folder did not survive
    // is gone with it.
    std::vector<const DiskEntry*> kept;
    for (const DiskEntry& entry : image) {
        if (entry.kind != DiskEntry::Kind::absent) kept.push_back(&entry);
    }
    // A folder's path is a prefix of the paths inside it and therefore shorter, so ordering by
    // length is enough: /a with 2 characters comes before /a/b with 4.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const DiskEntry* a, const DiskEntry* b) { return a->path.size() < b->path.size(); });
    for (const DiskEntry* entry : kept) {
        const fs::path path(entry->path);
        if (!fs::is_directory(path.parent_path(), error)) continue;
        if (entry->kind == DiskEntry::Kind::folder) {
            // An existing folder is kept with its contents; only something else standing under
            // that name is cleared away first.
            if (!fs::is_directory(path, error)) {
                fs::remove_all(path, error);
                fs::create_directory(path, error);
                if (error) return Error::message(entry->path + ": " + error.message());
            }
            continue;
        }
        // A file cannot be opened for writing over a folder of the same name, so the folder goes
        // first.
        if (fs::is_directory(path, error)) fs::remove_all(path, error);
        write_directly(entry->path, entry->content, O_TRUNC);
        // write_directly drops its errors, so reading the file back is what reveals a failed or
        // partial write.
        if (read_directly(entry->path) != entry->content) return Error::message(entry->path + ": could not be written");
    }
    return success();
}

// Keys are paths relative to the root, and a folder is an entry without content. The walk stops at
// the first error and returns what it has gathered, so a missing root gives an empty tree.
Tree read_tree(const std::string& root) {
    Tree tree;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (it->is_directory(error)) {
            tree[relative] = std::nullopt;
        } else {
            tree[relative] = read_directly(it->path().string());
        }
    }
    return tree;
}

// Does in memory what apply_power_cut does on the disk, so an outcome can be worked out without
// touching files. The image holds absolute paths and the tree relative ones, so each entry is
// first made relative to the root.
Tree cut_tree(Tree tree, const std::string& root, const DiskImage& image) {
    const fs::path base(root);
    auto inside = [](const std::string& path, const std::string& folder) {
        // Requiring the slash keeps neighbours apart: a/b is inside a, while ab only begins with
        // the same letter.
        return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
    };
    for (const DiskEntry& entry : image) {
        const std::string relative = fs::path(entry.path).lexically_relative(base).string();
        // Entries for the root itself or for paths outside it have no place in the tree.
        if (relative.empty() || relative == "." || relative.starts_with("..")) continue;
        if (entry.kind == DiskEntry::Kind::absent) {
            tree.erase(relative);
            std::erase_if(tree, [&](const auto& item) { return inside(item.first, relative); });
        } else if (entry.kind == DiskEntry::Kind::folder) {
            tree[relative] = std::nullopt;
        } else {
            tree[relative] = entry.content;
        }
    }
    // What stands in a folder that is gone is gone with it.
    std::erase_if(tree, [&](const auto& item) {
        // Since a folder sorts before what it holds, its own removal is already visible when its
        // children are looked at, and one pass clears a whole branch. A parent that is now a file
        // counts as gone too.
        const std::string parent = fs::path(item.first).parent_path().string();
        if (parent.empty()) return false;
        auto found = tree.find(parent);
        return found == tree.end() || found->second.has_value();
    });
    return tree;
}

// Models an append that reached the disk only in part. With abc in the cut tree and abcdefgh in
// the present one, 5 bytes were added and 5 / 2 = 2 of them are kept, giving abcde.
Tree torn_tree(Tree cut, const Tree& now) {
    for (auto& [path, content] : cut) {
        const auto seen = now.find(path);
        if (!content || seen == now.end() || !seen->second) continue;
        const std::string& longer = *seen->second;
        // At least two added bytes are needed for a half that is neither nothing nor everything. A
        // file that was changed rather than extended keeps its cut content.
        if (longer.size() < content->size() + 2 || longer.compare(0, content->size(), *content) != 0) continue;
        *content = longer.substr(0, content->size() + (longer.size() - content->size()) / 2);
    }
    return cut;
}

// Whatever stood at the root is deleted first, so the folder ends up holding only what the tree
// lists.
Status write_tree(const std::string& root, const Tree& tree) {
    std::error_code error;
    fs::remove_all(root, error);
    fs::create_directories(root, error);
    if (error) return Error::message(root + ": " + error.message());
    for (const auto& [relative, content] : tree) {  // a folder sorts before what it holds
        const std::string path = (fs::path(root) / relative).string();
        if (!content) {
            fs::create_directories(path, error);
        } else {
            // Lets a tree name a file without listing the folders above it.
            fs::create_directories(fs::path(path).parent_path(), error);
            write_directly(path, *content, O_TRUNC);
        }
        if (error) return Error::message(path + ": " + error.message());
    }
    return success();
}

// Reuses the disk image format with relative paths. No absent records arise, because a tree lists
// only what exists.
std::string serialize(const Tree& tree) {
    DiskImage image;
    for (const auto& [relative, content] : tree) {
        image.push_back({content ? DiskEntry::Kind::file : DiskEntry::Kind::folder, relative, content.value_or("")});
    }
    return serialize(image);
}

// ---------------------------------------------------------------------------
// The injector.

class FaultInjector::State {
public:
    // The table is copied while it still holds the real functions, which is why the state must be
    // built before the injector installs its own. Relative paths are resolved against the working
    // directory of this moment; a later change of directory is not followed.
    explicit State(FaultPlan plan) : plan_(std::move(plan)), below_(os::system_calls) {
        char here[4096];
        if (::getcwd(here, sizeof here) != nullptr) folder_ = here;
    }

    const os::SystemCalls& below() const { return below_; }

    // --- counting and faults

    enum class Verdict { proceed, fail, short_write };

    // Numbers a counted call; fails it or crashes here when planned.
    // `changes` tells whether the call would change the disk.
    Verdict arrive(Call call, std::string subject, bool changes) {
        // The site is added before anything is decided, so numbers start at 1 and a call that
        // fails or crashes is listed too.
        sites_.push_back({call, std::move(subject)});
        // The observer sees the durable image as it stands before this call takes effect. It runs
        // with the mutex held, so it must not call the injector's public methods or make calls
        // through os::system_calls.
        if (observer_) observer_(sites_.size(), sites_.back(), image());
        const size_t number = sites_.size();
        switch (plan_.kind) {
            case FaultPlan::Kind::none:
                return Verdict::proceed;
            case FaultPlan::Kind::read_only:
                // Unlike the single faults below, this one lasts: with at = 3, calls 1 and 2 pass
                // and each changing call from the third on fails if its path is on the disk in
                // question.
                if (number < plan_.at || !changes || !on_read_only_disk(sites_.back().subject)) return Verdict::proceed;
                reached_ = true;
                return fault(EROFS);
            case FaultPlan::Kind::random:
                return random_fault(call);
            default:
                break;
        }
        // The remaining kinds strike once, at exactly the planned number.
        if (number != plan_.at) return Verdict::proceed;
        reached_ = true;
        switch (plan_.kind) {
            case FaultPlan::Kind::crash:
                // Needs no break, because crash does not return.
                crash();
            case FaultPlan::Kind::short_write:
                // Only a write can fall short, so at another call the full disk shows as a plain
                // ENOSPC.
                if (call != Call::write) return fault(ENOSPC);
                count_fault();
                return Verdict::short_write;
            case FaultPlan::Kind::lost_sync:
                return fault(EIO);
            default:
                return fault(plan_.error_number);
        }
    }

    // A rename changes both folders it names: it fails when either is on
    // the read-only disk.
    bool on_read_only_disk(const std::string& subject) const {
        // For a read-only plan image_path names the folder that stands for the disk, and an empty
        // one means everything. It is compared as text with normalised absolute paths, so it has
        // to be given in that form, without a trailing slash.
        if (plan_.image_path.empty()) return true;
        for (size_t from = 0;;) {
            const size_t comma = subject.find(", ", from);
            // For "a/x, b/y" the first turn checks a/x and the second b/y. At the last path comma
            // is npos, and substr then takes the rest of the string.
            const std::string path = absolute(subject.substr(from, comma - from).c_str());
            if (path == plan_.image_path || path.starts_with(plan_.image_path + "/")) return true;
            if (comma == std::string::npos) return false;
            from = comma + 2;
        }
    }

    // The wrappers return their failure value with errno as set here, so errno is set last and
    // nothing that could change it may come between.
    Verdict fault(int error_number) {
        count_fault();
        errno = error_number;
        return Verdict::fail;
    }

    // On average one call in plan_.at fails, and 0 turns faults off. The generator is seeded from
    // the plan, so the same calls in the same order meet the same faults.
    Verdict random_fault(Call call) {
        if (plan_.at == 0 || random_() % plan_.at != 0) return Verdict::proceed;
        switch (random_() % 4) {
            case 0:
                return fault(EIO);
            case 1:
                return fault(ENOSPC);
            case 2:
                // EINTR goes only to calls the program repeats; for the others it becomes an EIO.
                if (retried_after_eintr(call)) return fault(EINTR);
                return fault(EIO);
            default:
                if (call != Call::write) return fault(ENOSPC);
                count_fault();
                return Verdict::short_write;
        }
    }

    // A failed fsync drops what it could not write: an EIO, not EINTR.
    bool drops_data() const { return plan_.kind == FaultPlan::Kind::lost_sync || plan_.kind == FaultPlan::Kind::random; }

    [[noreturn]] void crash() {
        // Saved past the seam, so saving the image is not itself a counted call. The _exit that
        // follows runs no destructors or exit handlers and flushes no stdio buffers, as nothing
        // more would happen after a real crash.
        write_directly(plan_.image_path, serialize(image()), O_TRUNC);
        ::_exit(crashed_exit_code);
    }

    void observe(FaultInjector::Observer observer) { observer_ = std::move(observer); }
    size_t faults() const { return faults_; }
    size_t first_faulted() const { return first_faulted_; }
    void count_fault() {
        // arrive has already added the current call, so the size of the list is that call's
        // number.
        if (faults_++ == 0) first_faulted_ = sites_.size();
    }

    // A write that the disk filled part way through: the next write on the
    // file finds it full.
    void filled_during(int fd) { full_.insert(fd); }
    // Clears the mark as it reports it, so only one write after a short one finds the disk full.
    bool take_full(int fd) { return full_.erase(fd) != 0; }

    // True while a planned crash number has not come up, for instance when the program made fewer
    // calls than plan_.at.
    bool crash_pending() const { return plan_.kind == FaultPlan::Kind::crash && !reached_; }
    bool reached() const { return reached_; }
    const std::vector<CallSite>& sites() const { return sites_; }
    // The methods of this class do not lock. The injected functions and the public methods of
    // FaultInjector hold this mutex around them.
    std::mutex& mutex() const { return mutex_; }

    // --- descriptors

    bool tracked(int fd) const { return descriptors_.count(fd) != 0; }
    // Gives the path as the program wrote it, not the normalised one, so reports match what the
    // program asked for.
    std::string subject(int fd) const {
        auto it = descriptors_.find(fd);
        return it == descriptors_.end() ? "?" : it->second.given;
    }

    // --- the model

    std::string absolute(const char* given) const {
        // Gives each path one spelling to serve as a key in the maps: /tmp/x/../y/ becomes /tmp/y.
        // This works on the text alone and does not resolve symbolic links.
        fs::path path(given);
        if (path.is_relative()) path = fs::path(folder_) / path;
        std::string normal = path.lexically_normal().string();
        while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
        return normal;
    }

    // Before a call that may change `path`: what is there now has been on
    // the disk since before the injector, unless the model knows better.
    void touch(const std::string& path) {
        // Only the first sight of a path is taken from the real disk. Later the real file may hold
        // unsynced data, and reading it again would make that data durable.
        if (current_.count(path) != 0) return;
        Node node;
        struct stat info {};
        // A failed lstat leaves the node absent, which is how a path about to be created is
        // recorded.
        if (::lstat(path.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                node.kind = DiskEntry::Kind::folder;
            } else {
                node.kind = DiskEntry::Kind::file;
                // Contents are read only from regular files; links and special files are modelled
                // as empty files.
                node.inode = new_inode(S_ISREG(info.st_mode) ? read_directly(path) : std::string());
            }
        }
        current_[path] = node;
        durable_[path] = node;
    }

    // Runs after a successful open, with touch done before it. If the model had no file at the
    // path, the open must have created it, so a create is left pending and the content on the disk
    // starts out empty.
    void opened(int fd, const char* given, const std::string& path) {
        struct stat info {};
        const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
        Opened entry{path, given, folder, 0};
        if (!folder) {
            // A file that already existed keeps its inode. If the open truncated it, the old
            // content stays durable until the next sync.
            Node& node = current_[path];
            if (node.kind != DiskEntry::Kind::file) {
                node = Node{DiskEntry::Kind::file, new_inode("")};
                record(Change::Kind::create, "", path, node);
            }
            entry.inode = node.inode;
        }
        descriptors_[fd] = entry;
    }

    void closed(int fd) {
        // The system may give the same number to the next file opened, so neither the entry nor a
        // mark of a full disk may outlive the close.
        descriptors_.erase(fd);
        full_.erase(fd);
    }

    // Syncing a file makes its content durable but not its name; a new file survives a power cut
    // only after its folder is synced too. Syncing a folder does the reverse: names, not contents.
    void synced(int fd) {
        auto it = descriptors_.find(fd);
        if (it == descriptors_.end()) return;
        const Opened& opened = it->second;
        if (opened.folder) {
            commit_folder(opened.path);
            return;
        }
        // The content is read back by the name the file has now.
        for (const auto& [path, node] : current_) {
            // Searching by inode finds a file renamed since it was opened. One that was unlinked
            // has no name left, so nothing is recorded for it.
            if (node.kind == DiskEntry::Kind::file && node.inode == opened.inode) {
                synced_content_[opened.inode] = reaching_disk(opened.inode, read_directly(path));
                return;
            }
        }
    }

    // A failed fsync of `fd` that drops the file's unwritten data: the
    // bytes written since its last sync.
    void sync_failed(int fd) {
        auto it = descriptors_.find(fd);
        if (it == descriptors_.end() || it->second.folder) return;
        const size_t inode = it->second.inode;
        struct stat info {};
        if (::fstat(fd, &info) != 0) return;
        Lost& lost = lost_[inode];
        // With 100 bytes synced and 160 in the file, the loss is the range from 100 up to but not
        // including 160. A second failure before a good sync can only widen it.
        lost.from = std::min(lost.valid ? lost.from : SIZE_MAX, synced_content_[inode].size());
        lost.to = std::max(lost.valid ? lost.to : 0, static_cast<size_t>(info.st_size));
        lost.valid = true;
    }

    // Before a write on `fd`: bytes written again after a failed sync are
    // the program's new data, and reach the disk with the next sync.
    void writing(int fd, size_t size) {
        auto it = descriptors_.find(fd);
        if (it == descriptors_.end() || it->second.folder) return;
        auto lost = lost_.find(it->second.inode);
        if (lost == lost_.end()) return;
        off_t offset = 0;
        // An appending descriptor writes at the end of the file whatever its position, so the size
        // is the offset there. Both values hold only before the write, hence this runs ahead of
        // it.
        if ((::fcntl(fd, F_GETFL) & O_APPEND) != 0) {
            struct stat info {};
            if (::fstat(fd, &info) == 0) offset = info.st_size;
        } else {
            offset = ::lseek(fd, 0, SEEK_CUR);
        }
        if (offset < 0) return;
        lost->second.rewritten.push_back({static_cast<size_t>(offset), static_cast<size_t>(offset) + size});
    }

    // A file cut back after a failed sync: its new size reaches the disk.
    void truncated(int fd) {
        auto it = descriptors_.find(fd);
        if (it == descriptors_.end() || it->second.folder) return;
        auto lost = lost_.find(it->second.inode);
        if (lost != lost_.end()) lost->second.resized = true;
    }

    // What a sync of a file now holding `content` puts on the disk.
    std::string reaching_disk(size_t inode, std::string content) {
        auto it = lost_.find(inode);
        if (it == lost_.end()) return content;
        const Lost lost = it->second;
        // The loss is used up here, so later syncs take the file's content as it is.
        lost_.erase(it);
        const std::string& before = synced_content_[inode];
        auto rewritten = [&](size_t at) {
            return std::any_of(lost.rewritten.begin(), lost.rewritten.end(),
                               [&](const auto& range) { return at >= range.first && at < range.second; });
        };
        // The size on the disk moves only with data written after the loss.
        if (lost.rewritten.empty() && !lost.resized) return before;
        for (size_t at = lost.from; at < std::min(lost.to, content.size()); ++at) {
            // A dropped byte falls back to what was last synced at that place, or to zero beyond
            // the old end.
            if (!rewritten(at)) content[at] = at < before.size() ? before[at] : '\0';
        }
        return content;
    }

    // The inode moves with the name, so descriptors opened under the old name still find their
    // file when they are synced.
    void renamed(const std::string& from, const std::string& to) {
        const Node moved = current_[from];
        current_[to] = moved;
        current_[from] = Node{};
        if (fs::path(from).parent_path() == fs::path(to).parent_path()) {
            // One record for both names keeps the rename atomic: after a cut the folder shows
            // either the old state or the new one.
            record(Change::Kind::rename, from, to, moved);
            return;
        }
        // Between folders, each keeps its half until it is synced itself: a
        // power cut may leave the file in both, or, when only the folder it
        // left was synced, in neither.
        record(Change::Kind::create, "", to, moved);
        record(Change::Kind::unlink, "", from, Node{});
    }

    void unlinked(const std::string& path) {
        // Only the name goes. The inode's synced content stays, because durable_ can still refer
        // to it until the folder is synced.
        current_[path] = Node{};
        record(Change::Kind::unlink, "", path, Node{});
    }

    void made_folder(const std::string& path) {
        current_[path] = Node{DiskEntry::Kind::folder, 0};
        record(Change::Kind::mkdir, "", path, current_[path]);
    }

    // Absent paths are listed as well, so that applying the image also deletes files whose
    // creation never became durable.
    DiskImage image() const {
        DiskImage image;
        for (const auto& [path, node] : durable_) {
            DiskEntry entry;
            entry.kind = node.kind;
            entry.path = path;
            if (node.kind == DiskEntry::Kind::file) entry.content = synced_content_[node.inode];
            image.push_back(std::move(entry));
        }
        return image;
    }

private:
    // What a path stands for. The inode is an index into synced_content_, not a number from the
    // file system, and has no meaning for folders and absent paths.
    struct Node {
        DiskEntry::Kind kind = DiskEntry::Kind::absent;
        size_t inode = 0;
        bool operator==(const Node&) const = default;
    };
    // The bytes of a file that a failed sync dropped, and the ranges
    // written again since.
    struct Lost {
        // False until the first failed sync, so that the zero bounds below are not taken for a
        // real range.
        bool valid = false;
        size_t from = 0;
        size_t to = 0;
        // Half-open ranges, from the first byte written to one past the last.
        std::vector<std::pair<size_t, size_t>> rewritten;
        bool resized = false;
    };
    struct Opened {
        std::string path;
        std::string given;
        bool folder;
        size_t inode;
    };
    // A change to a folder that a sync of that folder has not made durable
    // yet. A rename within a folder is one change; one between folders is
    // two, a name made in one and a name removed in the other.
    struct Change {
        enum class Kind { create, rename, unlink, mkdir };
        // Finds a change again after pending_ was altered, when iterators into the vector would no
        // longer hold.
        uint64_t id;
        Kind kind;
        std::string from;  // rename
        std::string path;
        Node node;
        std::string folder() const { return fs::path(path).parent_path().string(); }
    };

    size_t new_inode(std::string content) {
        // Indexes are never reused, so two files that had the same name at different times stay
        // apart.
        synced_content_.push_back(std::move(content));
        return synced_content_.size() - 1;
    }

    // Makes durable every change in `folder`, and before each the earlier
    // changes of the same names, in the order they were made, so a name
    // never comes back from a change older than one already durable.
    void commit_folder(const std::string& folder) {
        for (;;) {
            // Searches from the start each time, because one commit can remove several changes
            // from pending_.
            auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const Change& change) { return change.folder() == folder; });
            if (it == pending_.end()) return;
            commit(it->id);
        }
    }

    // Creating /d/x and renaming /d/x to /d/y share /d/x, so the creation has to become durable
    // before the rename.
    static bool share_a_name(const Change& a, const Change& b) {
        auto named = [](const Change& change, const std::string& name) {
            return change.path == name || (!change.from.empty() && change.from == name);
        };
        return named(b, a.path) || (!a.from.empty() && named(b, a.from));
    }

    void commit(uint64_t id) {
        for (;;) {
            auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Change& c) { return c.id == id; });
            if (it == pending_.end()) return;
            // Looks only at changes made before this one. Each recursive commit therefore works
            // nearer the front of the list, and the recursion ends.
            auto earlier = std::find_if(pending_.begin(), it, [&](const Change& c) { return share_a_name(c, *it); });
            if (earlier != it) {
                commit(earlier->id);
                continue;
            }
            // Copied because erasing the element invalidates the iterator.
            const Change change = *it;
            pending_.erase(it);
            switch (change.kind) {
                case Change::Kind::create:
                case Change::Kind::mkdir:
                    durable_[change.path] = change.node;
                    break;
                case Change::Kind::unlink:
                    durable_[change.path] = Node{};
                    break;
                case Change::Kind::rename:
                    durable_[change.path] = change.node;
                    // The old name is cleared only if it still stands for the file that moved.
                    if (durable_[change.from] == change.node) durable_[change.from] = Node{};
                    break;
            }
            return;
        }
    }

    void record(Change::Kind kind, std::string from, std::string path, Node node) {
        pending_.push_back(Change{next_change_++, kind, std::move(from), std::move(path), node});
    }

    // Has to stay declared above random_, whose initialiser reads the seed from it; members are
    // initialised in the order of their declaration.
    FaultPlan plan_;
    os::SystemCalls below_;
    std::string folder_;
    mutable std::mutex mutex_;
    bool reached_ = false;
    std::vector<CallSite> sites_;

    std::map<std::string, Node> current_;      // touched paths as the program sees them
    std::map<std::string, Node> durable_;      // the same paths as the disk holds them for certain
    std::vector<std::string> synced_content_;  // by inode
    std::vector<Change> pending_;
    uint64_t next_change_ = 0;
    std::map<int, Opened> descriptors_;
    std::map<size_t, Lost> lost_;  // by inode
    std::set<int> full_;
    FaultInjector::Observer observer_;
    size_t faults_ = 0;
    size_t first_faulted_ = 0;
    std::mt19937_64 random_{plan_.seed};
};

namespace {

using State = FaultInjector::State;
using Verdict = State::Verdict;

// The table holds plain function pointers, which carry no state, so the injected functions reach
// theirs through this pointer. It is set only while an injector lives, and there can be one at a
// time.
State* active = nullptr;

bool opens_for_change(int flags) {
    // Judged by the flags alone: an open with O_RDWR counts as a change even if nothing is written
    // later. The answer matters only to a read-only plan.
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

int injected_open(const char* path, int flags, mode_t mode) {
    std::lock_guard lock(active->mutex());
    const std::string absolute = active->absolute(path);
    if (active->arrive(Call::open, path, opens_for_change(flags)) != Verdict::proceed) return -1;
    // Has to come before the real open, which with O_TRUNC or O_CREAT would alter the state that
    // touch records.
    active->touch(absolute);
    const int fd = active->below().open(path, flags, mode);
    if (fd >= 0) active->opened(fd, path, absolute);
    return fd;
}

int injected_close(int fd) {
    std::unique_lock lock(active->mutex());
    if (!active->tracked(fd)) {
        // Descriptors the injector did not see opened are not counted. The mutex is released
        // first, so a slow call on one of them does not hold up other threads.
        lock.unlock();
        return active->below().close(fd);
    }
    const Verdict verdict = active->arrive(Call::close, active->subject(fd), false);
    // The real close below can overwrite errno, so the injected error is kept here and put back
    // afterwards.
    const int injected_error = errno;
    active->closed(fd);
    // As on Linux, the descriptor is released even when close fails.
    const int result = active->below().close(fd);
    if (verdict != Verdict::proceed) {
        errno = injected_error;
        return -1;
    }
    return result;
}

// A call on a descriptor: counted, failed or crashed at when it is one the
// injector saw opened, passed on otherwise.
template <class Result, class Pass>
Result on_descriptor(Call call, int fd, bool changes, Pass pass) {
    std::unique_lock lock(active->mutex());
    if (!active->tracked(fd)) {
        lock.unlock();
        return pass(active->below(), false);
    }
    switch (active->arrive(call, active->subject(fd), changes)) {
        case Verdict::proceed:
            return pass(active->below(), false);
        case Verdict::short_write:
            return pass(active->below(), true);
        case Verdict::fail:
            break;
    }
    return -1;
}

ssize_t injected_read(int fd, void* buffer, size_t size) {
    return on_descriptor<ssize_t>(Call::read, fd, false,
                                  [&](const os::SystemCalls& calls, bool) { return calls.read(fd, buffer, size); });
}

ssize_t injected_write(int fd, const void* data, size_t size) {
    std::unique_lock lock(active->mutex());
    if (!active->tracked(fd)) {
        lock.unlock();
        return active->below().write(fd, data, size);
    }
    const Verdict verdict = active->arrive(Call::write, active->subject(fd), true);
    if (verdict == Verdict::fail) return -1;
    // Takes effect one write after a short one: of 10 bytes 5 are written, and the attempt to
    // write the other 5 gets ENOSPC.
    if (active->take_full(fd)) {
        errno = ENOSPC;
        return -1;
    }
    if (verdict == Verdict::short_write) {
        // Half of a single byte would be a write of nothing, so the disk counts as full at once.
        if (size < 2) {
            errno = ENOSPC;
            return -1;
        }
        active->filled_during(fd);
        size /= 2;
    }
    // Gets the size after halving, so only bytes that are really asked for count as written again.
    active->writing(fd, size);
    return active->below().write(fd, data, size);
}

int injected_fsync(int fd) {
    std::unique_lock lock(active->mutex());
    if (!active->tracked(fd)) {
        lock.unlock();
        return active->below().fsync(fd);
    }
    if (active->arrive(Call::fsync, active->subject(fd), true) != Verdict::proceed) {
        const int error = errno;
        // sync_failed calls fstat, which may change errno, hence the saved copy. Other errors, and
        // plans that do not drop data, leave the content intact for the next sync.
        if (error == EIO && active->drops_data()) active->sync_failed(fd);
        errno = error;
        return -1;
    }
    // Modelled, not performed: the power cut is the model's, and a real
    // sync costs milliseconds on a busy disk, hundreds of times a run.
    active->synced(fd);
    return 0;
}

int injected_ftruncate(int fd, off_t length) {
    std::unique_lock lock(active->mutex());
    if (!active->tracked(fd)) {
        lock.unlock();
        return active->below().ftruncate(fd, length);
    }
    if (active->arrive(Call::ftruncate, active->subject(fd), true) != Verdict::proceed) return -1;
    // Only matters after a failed sync, where it lets the new size reach the disk although no data
    // was written again.
    active->truncated(fd);
    return active->below().ftruncate(fd, length);
}

ssize_t injected_pread(int fd, void* buffer, size_t size, off_t offset) {
    return on_descriptor<ssize_t>(Call::pread, fd, false, [&](const os::SystemCalls& calls, bool) {
        return calls.pread(fd, buffer, size, offset);
    });
}

int injected_fchmod(int fd, mode_t mode) {
    return on_descriptor<int>(Call::fchmod, fd, true,
                              [&](const os::SystemCalls& calls, bool) { return calls.fchmod(fd, mode); });
}

int injected_fstat(int fd, struct stat* info) {
    return on_descriptor<int>(Call::fstat, fd, false,
                              [&](const os::SystemCalls& calls, bool) { return calls.fstat(fd, info); });
}

int injected_flock(int fd, int operation) {
    return on_descriptor<int>(Call::flock, fd, false,
                              [&](const os::SystemCalls& calls, bool) { return calls.flock(fd, operation); });
}

int injected_set_lease(int fd, int type) {
    return on_descriptor<int>(Call::lease, fd, false,
                              [&](const os::SystemCalls& calls, bool) { return calls.set_lease(fd, type); });
}

int injected_rename(const char* from, const char* to) {
    std::lock_guard lock(active->mutex());
    // The two paths are joined with the separator that on_read_only_disk splits on; the two must
    // stay in step.
    if (active->arrive(Call::rename, std::string(from) + ", " + to, true) != Verdict::proceed) return -1;
    const std::string absolute_from = active->absolute(from);
    const std::string absolute_to = active->absolute(to);
    active->touch(absolute_from);
    // The target is recorded as well, because the rename may replace a file whose old content
    // survives a cut until the folder is synced.
    active->touch(absolute_to);
    const int result = active->below().rename(from, to);
    // The model changes only when the real call succeeded, so an error from the system leaves both
    // in agreement.
    if (result == 0) active->renamed(absolute_from, absolute_to);
    return result;
}

int injected_mkdir(const char* path, mode_t mode) {
    std::lock_guard lock(active->mutex());
    if (active->arrive(Call::mkdir, path, true) != Verdict::proceed) return -1;
    const std::string absolute = active->absolute(path);
    active->touch(absolute);
    const int result = active->below().mkdir(path, mode);
    if (result == 0) active->made_folder(absolute);
    return result;
}

int injected_unlink(const char* path) {
    std::lock_guard lock(active->mutex());
    if (active->arrive(Call::unlink, path, true) != Verdict::proceed) return -1;
    const std::string absolute = active->absolute(path);
    active->touch(absolute);
    const int result = active->below().unlink(path);
    if (result == 0) active->unlinked(absolute);
    return result;
}

DIR* injected_opendir(const char* path) {
    std::lock_guard lock(active->mutex());
    if (active->arrive(Call::opendir, path, false) != Verdict::proceed) return nullptr;
    // The stream is not tracked, so reading the entries of the folder is not counted; only opening
    // it can fail.
    return active->below().opendir(path);
}

}  // namespace

// The state copies the real table before the body overwrites it, and active is set before the
// first function is redirected. A second injector alive at the same time would take the injected
// functions for the real ones.
FaultInjector::FaultInjector(FaultPlan plan) : state_(std::make_unique<State>(std::move(plan))) {
    active = state_.get();
    os::SystemCalls& calls = os::system_calls;
    calls.open = injected_open;
    calls.close = injected_close;
    calls.read = injected_read;
    calls.write = injected_write;
    calls.fsync = injected_fsync;
    calls.rename = injected_rename;
    calls.fchmod = injected_fchmod;
    calls.mkdir = injected_mkdir;
    calls.unlink = injected_unlink;
    calls.fstat = injected_fstat;
    calls.flock = injected_flock;
    calls.opendir = injected_opendir;
    calls.ftruncate = injected_ftruncate;
    calls.pread = injected_pread;
    calls.set_lease = injected_set_lease;
}

FaultInjector::~FaultInjector() {
    // The real functions come back before active is cleared, so the table never leads to a
    // function without its state.
    os::system_calls = state_->below();
    active = nullptr;
}

size_t FaultInjector::calls() const {
    std::lock_guard lock(state_->mutex());
    return state_->sites().size();
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on making
// calls.
std::vector<CallSite> FaultInjector::sites() const {
    std::lock_guard lock(state_->mutex());
    return state_->sites();
}

bool FaultInjector::fault_reached() const {
    std::lock_guard lock(state_->mutex());
    return state_->reached();
}

DiskImage FaultInjector::durable_image() const {
    std::lock_guard lock(state_->mutex());
    return state_->image();
}

void FaultInjector::observe(Observer observer) {
    std::lock_guard lock(state_->mutex());
    state_->observe(std::move(observer));
}

size_t FaultInjector::first_faulted_call() const {
    std::lock_guard lock(state_->mutex());
    return state_->first_faulted();
}

size_t FaultInjector::faults() const {
    std::lock_guard lock(state_->mutex());
    return state_->faults();
}

// For a body that ends before the planned call: the process then crashes here, with what had
// become durable by its end.
void FaultInjector::crash_if_pending() {
    std::lock_guard lock(state_->mutex());
    if (state_->crash_pending()) state_->crash();
}

// ---------------------------------------------------------------------------
// Child processes.

std::string describe(const ChildEnd& end) {
    switch (end.kind) {
        case ChildEnd::Kind::exited:
            return "exited with " + std::to_string(end.code);
        case ChildEnd::Kind::crashed:
            return "crashed on purpose";
        case ChildEnd::Kind::killed_by_signal:
            return std::string("killed by ") + ::strsignal(end.code);
        case ChildEnd::Kind::hung:
            return "hung, killed after the time limit";
    }
    return "?";
}

ChildEnd run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit) {
    // The child holds the write end of a pipe: its end closes the pipe, which
    // the parent waits for with a time limit.
    int ends[2];
    // A pipe or fork that fails is reported as signal 0, which no signal that ended a child can
    // be. O_CLOEXEC keeps programs started by the body from holding the pipe open.
    if (::pipe2(ends, O_CLOEXEC) != 0) return {ChildEnd::Kind::killed_by_signal, 0};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        ::_exit(body());
    }
    ::close(ends[1]);
    bool hung = false;
    if (child > 0) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + limit;
        for (;;) {
            // Rounded up, so that 0.4 ms left becomes a wait of 1 ms rather than 0, which would
            // count as the limit passed.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                hung = true;
                break;
            }
            pollfd request{ends[0], POLLIN, 0};
            const int ready = ::poll(&request, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            // Nothing is written to the pipe, so an answer means that the child's end has closed.
            // A poll that times out goes round again, where the deadline check ends the loop.
            if (ready != 0) break;
        }
        if (hung) ::kill(child, SIGKILL);
    }
    ::close(ends[0]);
    if (child < 0) return {ChildEnd::Kind::killed_by_signal, 0};
    int status = 0;
    // Collects the child in the killed case too, so it does not stay behind as a zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked before the status, which would otherwise show the SIGKILL sent above as an ordinary
    // death by signal.
    if (hung) return {ChildEnd::Kind::hung, 0};
    if (WIFSIGNALED(status)) return {ChildEnd::Kind::killed_by_signal, WTERMSIG(status)};
    const int code = WEXITSTATUS(status);
    // This code is reserved for State::crash; a body that returned it itself would be reported as
    // crashed on purpose.
    if (code == crashed_exit_code) return {ChildEnd::Kind::crashed, code};
    return {ChildEnd::Kind::exited, code};
}

}  // namespace ncbridge::fault
