// Crash and I/O-error testing of the durable path. FaultInjector sits in the
// system-call seam (os::system_calls) and numbers the calls that touch files
// and folders; it can make one of them fail, or stop the process dead at one
// of them. Meanwhile it keeps a model of what the disk holds for certain, so
// a crash can be followed by the power cut that would go with it:
//
//  - data written to a file but not synced since is lost: the file keeps the
//    content it had at its last fsync (a new file that was never synced is
//    empty);
//  - a change to a folder (a file created, a rename, an unlink, a mkdir) is
//    lost unless that folder was synced after it. A rename belongs to the
//    folder it renames into: it is kept whole or undone whole, as journaling
//    file systems do, never half;
//  - what existed before the injector was installed is on the disk.
//
// An fsync on a counted descriptor is therefore modelled, not passed on.
// A failed fsync may also drop the data it could not write, as Linux does:
// those bytes never reach the disk, not even with a later fsync that
// succeeds, unless the program writes them again (the page cache still
// shows them to reads meanwhile).
//
// The model gives, for every path the program touched, what the disk holds
// there (DiskImage); applying it to the real folder is the power cut. It is
// the same as undoing, newest first, every change the program did not make
// durable: renames reversed, a replaced or unlinked file restored from the
// copy the model keeps, new entries removed, unsynced data cut off.
//
// Calls that are counted: open, rename, mkdir, unlink and opendir, and
// close, read, pread, write, ftruncate, fsync, fchmod, fstat and flock on a descriptor that was
// opened through the seam while the injector was installed. Not counted:
// poll, socket and sendto, and calls on other descriptors (the standard
// streams, the wake-up eventfd), which are not the durable path.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::fault {

enum class Call {
    open, close, read, write, fsync, rename, fchmod, mkdir, unlink, fstat, flock, opendir, ftruncate, pread, lease
};
inline constexpr Call every_call[] = {Call::open,  Call::close,  Call::read,    Call::write,     Call::fsync,
                                      Call::rename, Call::fchmod, Call::mkdir,  Call::unlink,    Call::fstat,
                                      Call::flock, Call::opendir, Call::ftruncate, Call::pread, Call::lease};

std::string_view call_name(Call call);

// Whether the program repeats the call after EINTR (see os.cpp), so an
// injected EINTR must change nothing the user can see.
bool retried_after_eintr(Call call);

// One counted call: what it was and the path it named, or the path its
// descriptor was opened by.
struct CallSite {
    Call call;
    std::string subject;
};

// "12: rename(outbox/.ncbridge-0000000001-O1.nc.tmp, outbox/0000000001-O1.nc)"
std::string describe(size_t number, const CallSite& site);

struct FaultPlan {
    enum class Kind {
        none,
        fail,         // call `at` fails with `error_number`
        crash,        // the process stops dead at call `at`; the image is written
        short_write,  // write `at` writes half and the next write on that file fails with ENOSPC: a disk filling
        lost_sync,    // fsync `at` fails with EIO and what it could not write is dropped
        read_only,    // from call `at` on, every call that would change the disk fails with EROFS
        random,       // each call fails (EIO, ENOSPC, EINTR where repeated, a short write) with 1 in `at`
    };
    Kind kind = Kind::none;
    size_t at = 0;           // the call, counted from 1
    int error_number = 0;    // fail: the errno call `at` fails with
    std::string image_path;  // crash: where the disk image is written; read_only: the folder that turns
                             // read-only (another file system stays writable), "" for all
    uint64_t seed = 0;       // random

    static FaultPlan count_only() { return {}; }
    static FaultPlan fail(size_t at, int error_number) { return {Kind::fail, at, error_number, {}, 0}; }
    static FaultPlan crash(size_t at, std::string image_path) {
        return {Kind::crash, at, 0, std::move(image_path), 0};
    }
    static FaultPlan of_kind(Kind kind, size_t at) { return {kind, at, 0, {}, 0}; }
    static FaultPlan random(size_t one_in, uint64_t seed) { return {Kind::random, one_in, 0, {}, seed}; }
};

// The exit code of a process that crashed on purpose.
inline constexpr int crashed_exit_code = 86;

// What the disk holds at one path the program touched.
struct DiskEntry {
    enum class Kind { absent, file, folder };
    Kind kind = Kind::absent;
    std::string path;     // absolute
    std::string content;  // of a file
};
using DiskImage = std::vector<DiskEntry>;

std::string serialize(const DiskImage& image);
Result<DiskImage> parse_disk_image(std::string_view text);

// Makes the real files and folders what the image says: the power cut.
// Entries inside a folder that does not survive are gone with it.
Status apply_power_cut(const DiskImage& image);

// A folder's whole content, read past the seam: each path below it, with
// the file's content, or nothing for a folder.
using Tree = std::map<std::string, std::optional<std::string>>;
Tree read_tree(const std::string& root);
// What of `tree`, the folder `root` as the program sees it, a power cut
// leaves when the disk holds `image`.
Tree cut_tree(Tree tree, const std::string& root, const DiskImage& image);
// A power cut keeps any prefix of data appended since the last fsync, not
// only none of it: `cut` (what cut_tree leaves) with each file that the
// program sees longer, `now`, keeping half of what was appended. The same
// tree when no file was appended to.
Tree torn_tree(Tree cut, const Tree& now);
// Makes the folder `root` hold exactly `tree`.
Status write_tree(const std::string& root, const Tree& tree);
std::string serialize(const Tree& tree);

class FaultInjector {
public:
    // Installs the injector in the seam, over whatever is there, until it is
    // destroyed; one at a time. Relative paths are taken from the current
    // folder at this moment (the program does not change folders).
    explicit FaultInjector(FaultPlan plan = FaultPlan::count_only());
    ~FaultInjector();
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    size_t calls() const;
    std::vector<CallSite> sites() const;
    // True once the planned call has come.
    bool fault_reached() const;

    // The disk as a power cut at this moment would leave it.
    DiskImage durable_image() const;

    // Called at every counted call, before the call is made or faulted,
    // with the disk as a power cut there would leave it: every crash point
    // of a run, seen in one run. It must not call through the seam.
    using Observer = std::function<void(size_t number, const CallSite& site, const DiskImage& durable)>;
    void observe(Observer observer);
    // Faults injected so far (random plans make several).
    size_t faults() const;
    // The number of the first call a fault was injected into, 0 while none was.
    size_t first_faulted_call() const;

    // A crash planned after the last call the program made: writes the
    // image and ends the process as the planned crash would have. Does
    // nothing for other plans or once the fault has come.
    void crash_if_pending();

    class State;

private:
    std::unique_ptr<State> state_;
};

// Text written and read with the real system calls, bypassing the seam and
// any injector in it: for the reports of a child process.
void append_directly(const std::string& path, std::string_view text);
std::string read_directly(const std::string& path);

// How a child process ended.
struct ChildEnd {
    enum class Kind { exited, crashed, killed_by_signal, hung };
    Kind kind;
    int code = 0;  // exit code, or signal
};
std::string describe(const ChildEnd& end);

// Runs `body` in a forked child, which ends with _exit(body()), so nothing
// of the parent's (its tests, its atexit handlers) runs there. A child that
// runs longer than `limit` is killed. The wait sleeps in the kernel.
ChildEnd run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit);

}  // namespace ncbridge::fault
