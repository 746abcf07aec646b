/*
 * Keeps a queue of file names in memory that mirrors the files in outbox/. open() rebuilds the
 * queue from disk; put() writes a file and then queues its name; the delivering side looks at the
 * front with wait_for_oldest() and removes it with archive_oldest() or reject_oldest(). One mutex
 * guards the queue, the sequence counter and the stop flag, and is released during disk work. One
 * condition variable serves both the wait for a program and the interruptible sleep.
 */
#include "outbox.h"

#include "os.h"
#include "text_file.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ncbridge {
namespace {

constexpr int sequence_digits = 10;

// A name that is one of ours: it sorts by its leading sequence number.
std::optional<uint64_t> sequence_of(const std::string& name) {
    // Shorter names cannot hold a full number. Ten digits reach at most 9999999999, so the sum
    // below cannot overflow 64 bits.
    if (name.size() < sequence_digits) return std::nullopt;
    uint64_t value = 0;
    for (int i = 0; i < sequence_digits; ++i) {
        const char c = name[static_cast<size_t>(i)];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// Names that begin with a dot are neither queued nor counted or pruned in archive/.
bool is_queued_name(const std::string& name) { return !name.empty() && name.front() != '.'; }

// A label as part of a file name: its letters, digits and '_', '-', '.', '+'.
std::string file_name_part(const std::string& label) {
    std::string part;
    for (char c : label) {
        // A '/' is dropped like any other character not listed, so a label cannot point into
        // another folder: "O12/3 4" becomes "O1234".
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' ||
            c == '.' || c == '+') {
            part += c;
        }
    }
    return part;
}

Result<std::vector<std::string>> sorted_names(const std::string& folder) {
    Result<std::vector<std::string>> names = os::list_directory(folder);
    if (!names) return names.error();
    std::vector<std::string> kept;
    for (std::string& name : names.value()) {
        if (is_queued_name(name)) kept.push_back(std::move(name));
    }
    // Text order equals number order because the numbers are padded with zeros: 0000000009 sorts
    // before 0000000010, while a plain 9 would sort after 10.
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace

Result<std::unique_ptr<Outbox>> Outbox::open(std::string root) {
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<Outbox> outbox(new Outbox(std::move(root)));
    // temp.txt is replaced beside the folders, by way of a temporary file.
    Status cleaned_root = remove_temporary_files(outbox->root_);
    if (!cleaned_root) return cleaned_root.error();
    uint64_t highest = 0;
    for (const char* folder : {outbox_folder, archive_folder, rejected_folder}) {
        const std::string dir = outbox->path(folder, "");
        Status made = os::make_directory(dir);
        if (!made) return made.error();
        Status cleaned = remove_temporary_files(dir);
        if (!cleaned) return cleaned.error();
        Result<std::vector<std::string>> names = sorted_names(dir);
        if (!names) return names.error();
        // The highest number is sought in all three folders, because the newest program may
        // already have left outbox/. With 41 in archive/ and 42 in rejected/, the next is 43. A
        // name without a leading number counts as 0.
        for (const std::string& name : names.value()) highest = std::max(highest, sequence_of(name).value_or(0));
        // Compared as text, not as pointers. Names without a number are queued too if they lie in
        // outbox/.
        if (folder == std::string_view(outbox_folder)) outbox->queue_.assign(names.value().begin(), names.value().end());
    }
    outbox->next_sequence_ = highest + 1;
    return outbox;
}

// An empty name gives the folder itself. With root "." the prefix is left out, giving
// "archive/x.nc"; with root "/data" it is "/data/archive/x.nc".
std::string Outbox::path(const char* folder, const std::string& name) const {
    const std::string in_folder = std::string(folder) + (name.empty() ? "" : "/" + name);
    return root_ == "." ? in_folder : root_ + "/" + in_folder;
}

// The caller must hold `mutex_`, since this advances the counter. Number 42 with label "O1234" and
// extension ".nc" gives "0000000042-O1234.nc"; a label with no usable character adds nothing, not
// even the dash.
std::string Outbox::next_name(const std::optional<std::string>& label, const char* extension) {
    char sequence[32];
    std::snprintf(sequence, sizeof sequence, "%0*llu", sequence_digits,
                  static_cast<unsigned long long>(next_sequence_++));
    std::string name = sequence;
    if (label) {
        const std::string part = file_name_part(*label);
        if (!part.empty()) name += "-" + part;
    }
    return name + extension;
}

Result<std::string> Outbox::store(const char* folder, const char* extension, std::string_view text,
                                  const std::optional<std::string>& label) {
    std::string name;
    {
        // Only the naming is locked, so a slow disk does not block threads that use the queue. A
        // failed write has used up its number, which leaves a gap in the sequence.
        std::lock_guard lock(mutex_);
        name = next_name(label, extension);
    }
    Status stored = replace_file(path(folder, name), text, Durability::durable);
    if (!stored) return stored.error();
    return name;
}

Result<std::string> Outbox::put(std::string_view program, const std::optional<std::string>& label) {
    Result<std::string> name = store(outbox_folder, ".nc", program, label);
    if (!name) return name;
    {
        std::lock_guard lock(mutex_);
        // Queued only after the file is stored durably, so the delivering side does not see a name
        // whose file is not there yet.
        queue_.push_back(name.value());
    }
    changed_.notify_all();
    return std::string(outbox_folder) + "/" + name.value();
}

Result<std::string> Outbox::keep_rejected(std::string_view raw, const std::optional<std::string>& label) {
    Result<std::string> name = store(rejected_folder, ".raw", raw, label);
    if (!name) return name;
    return std::string(rejected_folder) + "/" + name.value();
}

std::optional<std::string> Outbox::wait_for_oldest(std::chrono::milliseconds up_to) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, up_to, [this] { return stopped_ || !queue_.empty(); });
    // The stop flag wins over waiting programs; their files remain in outbox/ for the next open()
    // to queue.
    if (stopped_ || queue_.empty()) return std::nullopt;
    // The name stays at the front, so repeated calls give the same program until it is archived or
    // rejected.
    return path(outbox_folder, queue_.front());
}

std::optional<std::string> Outbox::take_oldest() {
    std::optional<std::string> name;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        name = std::move(queue_.front());
        queue_.pop_front();
    }
    changed_.notify_all();
    return name;
}

Result<std::string> Outbox::move_oldest(const char* folder) {
    const std::optional<std::string> name = take_oldest();
    if (!name) return Error::message("the outbox is empty");
    const std::string to = path(folder, *name);
    Status moved = os::rename(path(outbox_folder, *name), to);
    // The name is already off the queue, but the file is still in outbox/, so the next open()
    // queues it again.
    if (!moved) return moved.error();
    // A rename changes two folders. The destination is synced first, so the new entry is on disk
    // before the removal of the old one is made durable.
    Status synced = os::sync_directory(path(folder, ""));
    if (!synced) return synced.error();
    synced = os::sync_directory(path(outbox_folder, ""));
    if (!synced) return synced.error();
    return std::string(folder) + "/" + *name;
}

Result<std::string> Outbox::archive_oldest(size_t keep) {
    if (keep == 0) {
        const std::optional<std::string> name = take_oldest();
        if (!name) return Error::message("the outbox is empty");
        Status removed = os::remove_file(path(outbox_folder, *name));
        if (!removed) return removed.error();
        Status synced = os::sync_directory(path(outbox_folder, ""));
        if (!synced) return synced.error();
        return std::string();
    }
    // The move comes before the pruning, so the program just archived counts towards `keep`.
    Result<std::string> archived = move_oldest(archive_folder);
    if (!archived) return archived;
    Result<std::vector<std::string>> names = sorted_names(path(archive_folder, ""));
    if (!names) return names.error();
    const std::vector<std::string>& kept = names.value();
    // Best effort: a program that could not be pruned is pruned next time.
    for (size_t i = 0; i + keep < kept.size(); ++i) (void)os::remove_file(path(archive_folder, kept[i]));
    return archived;
}

Result<std::string> Outbox::reject_oldest() { return move_oldest(rejected_folder); }

size_t Outbox::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool Outbox::sleep_unless_stopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // put() and take_oldest() notify the same variable, but the predicate sends the sleeper back
    // until the time is up. The result is the predicate's value, so a call after stop() returns
    // true at once.
    return changed_.wait_for(lock, duration, [this] { return stopped_; });
}

bool Outbox::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void Outbox::stop() {
    {
        // Set under the lock, so a thread that has just found the flag false cannot miss the
        // notification before it begins to wait.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

}  // namespace ncbridge
