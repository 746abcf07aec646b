// The durable queue between the side that receives programs and the side
// that delivers them: the folder outbox/ in the working directory, with
// archive/ for what was delivered and rejected/ for what never will be.
//
// A program is written whole under a temporary name, synced and renamed into
// outbox/ before anyone is told of it, so a crash or a power cut loses
// nothing that was announced, and leaves at most temporary files, removed at
// the next start. Names begin with a sequence number, so the oldest sorts
// first, also for what an earlier run left behind.
#pragma once

#include "result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge {

inline constexpr const char* outbox_folder = "outbox";
inline constexpr const char* archive_folder = "archive";
inline constexpr const char* rejected_folder = "rejected";

class Outbox {
public:
    // Creates the folders under `root` where missing, removes the temporary
    // files an interrupted run left there and in `root`, and queues the
    // programs it left waiting.
    static Result<std::unique_ptr<Outbox>> open(std::string root);

    // Receiving side. Stores a complete program; returns its path below
    // the root ("outbox/0000000042-O1234.nc").
    Result<std::string> put(std::string_view program, const std::optional<std::string>& label);
    // Keeps a receipt that will not be delivered, as it came; returns its
    // path below the root ("rejected/...").
    Result<std::string> keep_rejected(std::string_view raw, const std::optional<std::string>& label);

    // Delivering side. Waits up to `up_to` for a program and returns the
    // oldest one's path (below the root, when the root is "."); nothing when
    // none came, or once stop() was called.
    std::optional<std::string> wait_for_oldest(std::chrono::milliseconds up_to);
    // Moves the oldest program to archive/, keeping at most `keep` programs
    // there (0: none, the program is removed). Returns its new path, or ""
    // when it was not kept. The program leaves the queue also on failure.
    Result<std::string> archive_oldest(size_t keep);
    // Moves the oldest program to rejected/ and returns its new path.
    Result<std::string> reject_oldest();

    // Programs waiting, the one being delivered included.
    size_t waiting() const;

    // Sleeps up to `duration`; true when stop() ended the sleep.
    bool sleep_unless_stopped(std::chrono::milliseconds duration);
    void stop();
    bool stopped() const;

    const std::string& root() const { return root_; }

private:
    explicit Outbox(std::string root) : root_(std::move(root)) {}
    std::string path(const char* folder, const std::string& name) const;
    std::string next_name(const std::optional<std::string>& label, const char* extension);
    // Writes a new file durably into `folder`; returns its name.
    Result<std::string> store(const char* folder, const char* extension, std::string_view text,
                              const std::optional<std::string>& label);
    // Takes the oldest name off the queue (its file stays where it is).
    std::optional<std::string> take_oldest();
    Result<std::string> move_oldest(const char* folder);

    std::string root_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;  // names in outbox/, oldest first
    uint64_t next_sequence_ = 1;
    bool stopped_ = false;
};

}  // namespace ncbridge
