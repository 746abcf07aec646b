// Programs that someone puts into outbox/ by hand: to send one again, say,
// from archive/ or rejected/. Each file is taken once it is complete
// (closed after writing, or moved in), checked as a program received on
// the line is, and queued behind what waits; one that fails the checks goes
// to rejected/. Either way standard error says so in one line, and
// transfers.log records its fate with "source":"folder".
//
// Left alone: hidden files (a name beginning with '.', as the bridge's own
// temporary files and markers do), names marked for settlement, and names
// of the queue's own form that the bridge wrote itself. Only regular files
// are read: a symbolic link, a FIFO, a device or a folder is refused without
// being opened. An empty file is left where it is, to be written.
//
// The intake runs in a thread of its own: reading and checking a large file
// then never keeps the receiving side from the line, nor waits for the
// controller as the delivering side does. The outbox is all it shares.
#pragma once

#include "bridge/bridge_events.h"
#include "base/os.h"
#include "bridge/outbox.h"
#include "bridge/program_framing.h"

#include <cstdint>
#include <deque>
#include <string>

namespace ncbridge {

class FolderIntake {
public:
    FolderIntake(Outbox& outbox, BridgeEvents& events, size_t program_limit = max_program_size);

    // Takes the files that wait in outbox/, in the order of their names:
    // at a start, and when events were lost.
    void take_waiting();
    // Takes the file `name` in outbox/, when it is one that someone put
    // there and it is still there.
    void take(const std::string& name);
    // One inotify event on outbox/ (see watch_mask).
    void handle_event(uint32_t mask, uint32_t cookie, const std::string& name);

    // The events handle_event wants.
    static uint32_t watch_mask();

private:
    void take_created(const std::string& name);
    void queue_program(const std::string& name, const Receipt& program);
    void reject(const std::string& name, uint64_t bytes, const std::string& sha256, const std::string& text,
                const Receipt& receipt);

    Outbox& outbox_;
    BridgeEvents& events_;
    size_t program_limit_;
    std::string folder_;  // outbox/ below the working directory
    // Cookies of the bridge's own renames of a temporary file over a name
    // in outbox/ (see Outbox::take_dropped): the name it moves to was put
    // there by the bridge, not by someone.
    std::deque<uint32_t> own_renames_;
    bool watch_lost_ = false;
};

// Watches outbox/ and takes what is put there until `wake` is signalled,
// beginning with what waits there already. Where outbox/ cannot be watched,
// it says so, and files are taken at the start only.
void run_folder_intake(Outbox& outbox, const os::Wakeup& wake, BridgeEvents& events,
                       size_t program_limit = max_program_size);

}  // namespace ncbridge
