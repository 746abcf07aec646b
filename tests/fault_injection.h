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
//
// The model gives, for every path the program touched, what the disk holds
// there (DiskImage); applying it to the real folder is the power cut. It is
// the same as undoing, newest first, every change the program did not make
// durable: renames reversed, a replaced or unlinked file restored from the
// copy the model keeps, new entries removed, unsynced data cut off.
//
// Calls that are counted: open, rename, mkdir, unlink and opendir, and
// close, read, write, fsync, fchmod, fstat and flock on a descriptor that was
// opened through the seam while the injector was installed. Not counted:
// poll, socket and sendto, and calls on other descriptors (the standard
// streams, the wake-up eventfd), which are not the durable path.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::fault {

enum class Call { open, close, read, write, fsync, rename, fchmod, mkdir, unlink, fstat, flock, opendir };
inline constexpr Call every_call[] = {Call::open,   Call::close, Call::read,   Call::write, Call::fsync, Call::rename,
                                      Call::fchmod, Call::mkdir, Call::unlink, Call::fstat, Call::flock, Call::opendir};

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
    enum class Kind { none, fail, crash };
    Kind kind = Kind::none;
    size_t at = 0;           // the call, counted from 1
    int error_number = 0;    // fail: the errno call `at` fails with
    std::string image_path;  // crash: where the disk image is written

    static FaultPlan count_only() { return {}; }
    static FaultPlan fail(size_t at, int error_number) { return {Kind::fail, at, error_number, {}}; }
    static FaultPlan crash(size_t at, std::string image_path) { return {Kind::crash, at, 0, std::move(image_path)}; }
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
