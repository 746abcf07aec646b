// Programs that someone puts into outbox/ by hand: to send one again, say,
// from archive/ or rejected/. Each file is taken once it is complete
// (closed after writing, or moved in; at a start and after lost events, once
// its size and modification time have not changed for a while) and nobody
// holds it open for writing (see os::writers_of; where the kernel cannot
// tell, once it has not changed for a while), claimed
// (see Outbox::claim_dropped), and framed as the line frames the same bytes
// followed by silence: every program it holds is queued behind what waits,
// in order, and every part that is no program goes to rejected/ with its
// record. Standard error says so in one line each, and transfers.log records
// each fate with "source":"folder".
//
// Left alone: hidden files (a name beginning with '.', as the bridge's own
// temporary files, markers and claims do), names marked for settlement, and
// names of the queue's own form that the bridge wrote itself. Only regular
// files are read: a symbolic link, a FIFO, a device or a folder is refused
// without being opened. An empty file is left where it is, to be written.
//
// A take that fails (a full disk, an I/O error, too many open files) is
// tried again every few seconds while the file is there; standard error says
// so once, and the lines of the take say when it worked.
//
// The intake runs in a thread of its own: reading and checking a large file
// then never keeps the receiving side from the line, nor waits for the
// controller as the delivering side does. The outbox is all it shares.
#pragma once

#include "bridge/bridge_events.h"
#include "base/os.h"
#include "queue/outbox.h"
#include "framing/program_framing.h"

#include <cstdint>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ncbridge {

// How long a file found at a start, or after lost events, must keep its size
// and modification time before it is taken: a writer that pauses longer is
// rare, and its file is taken again as a new one when it is closed.
inline constexpr std::chrono::seconds unchanged_before_taken{2};
// How often a take that failed is tried again.
inline constexpr std::chrono::seconds take_retry_interval{5};

class FolderIntake {
public:
    FolderIntake(Outbox& outbox, BridgeEvents& events, size_t program_limit = max_program_size,
                 std::chrono::milliseconds unchanged_for = unchanged_before_taken);

    // At a start, and when events were lost: takes again what a take left
    // claimed, and takes each file that waits in outbox/ once it has not
    // changed for `unchanged_for` (at once when that is 0).
    void take_waiting(SteadyTime now = std::chrono::steady_clock::now());
    // Takes the file `name` in outbox/ now, when it is one that someone put
    // there and it is still there.
    void take(const std::string& name, SteadyTime now = std::chrono::steady_clock::now());
    // One inotify event on outbox/ (see watch_mask).
    void handle_event(uint32_t mask, uint32_t cookie, const std::string& name,
                      SteadyTime now = std::chrono::steady_clock::now());
    // Time has passed: takes the files that stopped changing, and tries
    // again the takes that failed, when their time has come.
    void pass_time(SteadyTime now);
    // When pass_time next has something to do.
    std::optional<SteadyTime> deadline() const;

    // The events handle_event wants.
    static uint32_t watch_mask();

private:
    struct Settling {
        uint64_t bytes = 0;
        timespec changed{};
        SteadyTime since;
    };
    // `settled`: its size and modification time have stood still for
    // `unchanged_for`.
    void take(const std::string& name, SteadyTime now, bool settled);
    void take_created(const std::string& name, SteadyTime now);
    void settle(const std::string& name, SteadyTime now);
    void take_claims(SteadyTime now);
    // False when it failed and is to be tried again.
    bool take_claim(const std::string& claim, SteadyTime now);
    void report(const std::string& shown, const std::vector<Outbox::DroppedPiece>& pieces,
                const std::vector<std::string>& places);
    void failed(const std::string& shown, const Error& error);
    void succeeded(const std::string& shown);

    Outbox& outbox_;
    BridgeEvents& events_;
    size_t program_limit_;
    std::chrono::milliseconds unchanged_for_;
    std::string folder_;  // outbox/ below the working directory
    // Cookies of the bridge's own renames of a temporary file over a name
    // in outbox/: the name it moves to was put there by the bridge, not by
    // someone.
    std::deque<uint32_t> own_renames_;
    bool watch_lost_ = false;
    // Files found at a start or after lost events, until they stop changing.
    std::map<std::string, Settling> settling_;
    // Dropped files whose take failed, and when to try again.
    std::map<std::string, SteadyTime> retry_files_;
    // When to take the claims again that a failed take left.
    std::optional<SteadyTime> retry_claims_;
    // The files (as shown) whose take fails: said once.
    std::set<std::string> failing_;
};

// Watches outbox/ and takes what is put there until `wake` is signalled,
// beginning with what waits there already. Where outbox/ cannot be watched,
// it says so, and files are taken at the start only.
void run_folder_intake(Outbox& outbox, const os::Wakeup& wake, BridgeEvents& events,
                       size_t program_limit = max_program_size);

}  // namespace ncbridge
