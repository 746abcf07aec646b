#include "queue/outbox.h"

#include "base/console.h"
#include "base/sha256.h"
#include "base/text_file.h"
#include "framing/nc_program.h"
#include "queue/outbox_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>

namespace ncbridge {

using namespace outbox_names;

namespace {

// Makes the new folder outbox/ writable by the bridge's group, whatever the
// umask took away (a service's UMask=0027 takes the group's write).
Status share_with_group(const std::string& folder) {
    Result<os::FileDescriptor> opened = os::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) return opened.error();
    if (os::system_calls.fchmod(opened.value().get(), outbox_folder_mode) != 0) return os::os_error(folder, errno);
    return opened.value().close(folder);
}

std::string absolute_path(const std::string& root) {
    std::error_code failed;
    std::filesystem::path absolute = std::filesystem::absolute(root, failed);
    if (failed) return root;
    std::string text = absolute.lexically_normal().string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// True unless the file is, as a whole, no single complete program as the
// line would frame it. One that cannot be read now is given the benefit of
// the doubt: its delivery reads it again.
bool holds_one_program(const std::string& path, size_t limit) {
    // What is no regular file (a link, say) is not read, and not queued:
    // the folder's intake leaves it where it is, with one line.
    Result<struct stat> status = os::link_status(path);
    if (status && !S_ISREG(status.value().st_mode)) return false;
    Result<std::string> text = read_whole_file(path.c_str(), limit, Links::refuse);
    if (!text) return text.error().kind() != Error::Kind::too_large && os::last_errno() != ELOOP;
    const std::vector<Receipt> receipts = receipts_in_text(text.value(), limit);
    return receipts.size() == 1 && receipts.front().complete;
}

}  // namespace

Result<std::unique_ptr<Outbox>> Outbox::open(std::string root, OutboxOptions options, RecordWritten record_written) {
    std::unique_ptr<Outbox> outbox(new Outbox(std::move(root), options, std::move(record_written)));
    // Before anything in the folder is touched: a second bridge would hand
    // out the same numbers and deliver the same programs.
    Status locked = outbox->take_lock();
    if (!locked) return locked.error();
    // temp.txt is replaced beside the folders, by way of a temporary file.
    Status cleaned_root = remove_temporary_files(outbox->root_);
    if (!cleaned_root) return cleaned_root.error();
    Status read = outbox->read_recorded_sequence();
    if (!read) return read.error();

    uint64_t highest = outbox->reserved_sequence_;
    std::vector<Numbered> queued;
    std::set<std::string> markers;  // queued names of programs from the folder
    for (const char* folder : {outbox_folder, archive_folder, rejected_folder}) {
        const std::string dir = outbox->path(folder, "");
        Result<bool> made = os::make_directory(dir);
        if (!made) return made.error();
        if (made.value()) {
            if (folder == std::string_view(outbox_folder)) {
                Status shared = share_with_group(dir);
                if (!shared) return shared.error();
            }
            Status synced = os::sync_directory(outbox->root_);
            if (!synced) return synced.error();
        }
        Status cleaned = remove_temporary_files(dir);
        if (!cleaned) return cleaned.error();
        Result<std::vector<std::string>> names = os::list_directory(dir);
        if (!names) return names.error();
        for (const std::string& name : names.value()) {
            if (folder == std::string_view(outbox_folder) && name.starts_with(dropped_marker_prefix)) {
                std::string queued_name = name.substr(dropped_marker_prefix.size());
                // Its number may have been given out before a crash, to no file.
                if (auto sequence = own_sequence(queued_name, program_extension)) highest = std::max(highest, *sequence);
                markers.insert(std::move(queued_name));
                continue;
            }
            std::optional<uint64_t> sequence = own_sequence(name, program_extension);
            if (sequence && folder == std::string_view(outbox_folder)) queued.push_back({*sequence, name});
            if (!sequence) sequence = own_sequence(name, receipt_extension);
            const auto marked = marked_name(name);
            if (marked && folder == std::string_view(outbox_folder)) {
                Unfinished work;
                work.name = marked->first;
                work.outcome = marked->second;
                work.step = Unfinished::Step::rebuild_record;
                work.entry.key = marked->first;
                work.entry.keep_note = true;
                outbox->unfinished_.push_back(std::move(work));
                sequence = own_sequence(marked->first, program_extension);
            }
            if (sequence) highest = std::max(highest, *sequence);
        }
    }
    std::sort(queued.begin(), queued.end());
    for (Numbered& program : queued) {
        // Checked as a file put into the folder would be: one that is not
        // one whole program (copied in under such a name while the bridge
        // was stopped, say) is left to the folder's intake.
        if (!holds_one_program(outbox->path(outbox_folder, program.name), options.program_limit)) continue;
        outbox->named_.insert(program.name);
        if (markers.erase(program.name) > 0) outbox->dropped_.insert(program.name);
        outbox->queue_.push_back(std::move(program.name));
    }
    for (Unfinished& work : outbox->unfinished_) {
        if (markers.erase(work.name) > 0) work.entry.record.source = TransferRecord::Source::folder;
    }
    // Left by a crash before its program was queued, or after its record
    // was written.
    for (const std::string& stale : markers) (void)os::remove_file(outbox->dropped_marker(stale));
    Result<uint64_t> claimed = outbox->recover_claims();
    if (!claimed) return claimed.error();
    highest = std::max(highest, claimed.value());
    outbox->next_sequence_ = highest + 1;
    // The first block is reserved now, when the disk allows: the first
    // program received is then stored without waiting for it. Once the
    // numbers are used up there is nothing to reserve: the counter never
    // goes past the last number.
    if (outbox->next_sequence_ <= max_sequence) (void)outbox->reserve_numbers(outbox->next_sequence_);
    {
        std::lock_guard housekeeping(outbox->housekeeping_);
        Status notes = outbox->recover_records();
        if (!notes) return notes.error();
    }
    outbox->finish_pending();
    return outbox;
}

Status Outbox::take_lock() {
    const std::string lock_path = in_root(outbox_lock_file);
    Result<os::FileDescriptor> file = os::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!file) return file.error();
    Result<bool> taken = os::try_lock_exclusive(file.value().get(), lock_path);
    if (!taken) return taken.error();
    if (!taken.value()) {
        return Error::of_kind(Error::Kind::in_use,
                              absolute_path(root_) + ": another bridge uses this working directory");
    }
    lock_ = std::move(file).value();
    return success();
}

Status Outbox::read_recorded_sequence() {
    const std::string file = in_root(sequence_file);
    Result<std::string> text = read_text_file(file.c_str(), SIZE_MAX, Links::refuse);
    if (!text) {
        if (os::last_errno() == ENOENT) return success();
        return text.error();
    }
    std::string_view digits = text.value();
    if (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
    const auto number = leading_number(digits);
    if (!number || number->second != digits.size()) {
        return Error::of_kind(Error::Kind::os, file + ": not a sequence number");
    }
    reserved_sequence_ = number->first;
    return success();
}

std::string Outbox::path(const char* folder, const std::string& name) const {
    return in_root(std::string(folder) + (name.empty() ? "" : "/" + name));
}

std::string Outbox::dropped_marker(const std::string& queued_name) const {
    return path(outbox_folder, std::string(dropped_marker_prefix) + queued_name);
}

std::string Outbox::in_root(const std::string& name) const { return root_ == "." ? name : root_ + "/" + name; }

Result<std::string> Outbox::next_name(const std::optional<std::string>& label, const char* extension) {
    Result<uint64_t> number = take_numbers(1);
    if (!number) return number.error();
    return sequence_name(number.value(), label, extension);
}

Result<uint64_t> Outbox::take_numbers(size_t count) {
    std::lock_guard numbering(numbering_);
    if (count == 0 || next_sequence_ > max_sequence || max_sequence - next_sequence_ < count - 1) {
        return Error::of_kind(Error::Kind::os, absolute_path(root_) + ": the sequence numbers are used up");
    }
    Status reserved = reserve_numbers(next_sequence_ + count - 1);
    if (!reserved) return reserved.error();
    const uint64_t first = next_sequence_;
    next_sequence_ += count;
    return first;
}

std::optional<uint64_t> Outbox::queued_sequence(std::string_view name) {
    return own_sequence(name, program_extension);
}

std::string Outbox::sequence_name(uint64_t number, const std::optional<std::string>& label,
                                  const char* extension) const {
    char sequence[32];
    std::snprintf(sequence, sizeof sequence, "%0*llu", sequence_digits, static_cast<unsigned long long>(number));
    std::string name = sequence;
    if (label) {
        const std::string part = file_name_part(*label);
        if (!part.empty()) name += "-" + part;
    }
    return name + extension;
}

Status Outbox::reserve_numbers(uint64_t last) {
    if (last <= reserved_sequence_) return success();
    const uint64_t reserve = std::max(last, std::min(next_sequence_ + sequence_block - 1, max_sequence));
    Status written = replace_file(in_root(sequence_file), std::to_string(reserve) + "\n", Durability::durable);
    if (!written) return written;
    reserved_sequence_ = reserve;
    return success();
}

Result<bool> Outbox::store(const char* folder, const std::string& name, std::string_view text) {
    Result<ReplacementFile> file = ReplacementFile::create(path(folder, name));
    if (!file) return file.error();
    Status written = file.value().write(text);
    if (!written) return written.error();
    Status committed = file.value().commit(Durability::durable);
    if (committed) return true;
    if (!file.value().in_place()) return committed.error();
    report_trouble("The outbox could not be updated: " + committed.error().description() + "\n");
    return false;
}

Result<std::string> Outbox::put(std::string_view program, const std::optional<std::string>& label,
                                const BeforeStoring& before_storing) {
    // Numbered and queued in one step: a program numbered later is never
    // queued, and so never delivered, before this one.
    std::lock_guard intake(intake_);
    if (unsynced_put_) {
        // The caller offers the same program again, oldest first: its name
        // is in place already, and only the folder's sync is tried again.
        if (unsynced_put_->sha256 != sha256_hex(program)) {
            return Error::message("a program stored earlier is not in the outbox yet: " +
                                  path(outbox_folder, unsynced_put_->name));
        }
        Status synced = os::sync_directory(path(outbox_folder, ""));
        if (!synced) return synced.error();
        const std::string name = std::move(unsynced_put_->name);
        unsynced_put_.reset();
        return queue_stored(name);
    }
    Result<std::string> name = next_name(label, ".nc");
    if (!name) return name;
    if (before_storing) {
        Status told = before_storing(name.value());
        if (!told) return told.error();
    }
    {
        std::lock_guard lock(mutex_);
        named_.insert(name.value());
    }
    const std::string stored_path = path(outbox_folder, name.value());
    Status committed = [&]() -> Status {
        Result<ReplacementFile> file = ReplacementFile::create(stored_path);
        if (!file) return file.error();
        Status written = file.value().write(program);
        if (!written) return written;
        Status done = file.value().commit(Durability::durable);
        if (done || !file.value().in_place()) return done;
        // In place, but a power cut may still take its name away: not
        // stored yet, so not queued. Its name goes, and the caller stores
        // the program again under a new one; a name that cannot go stays,
        // unqueued, until its folder's sync succeeds when the caller offers
        // the program again, so it never has two names.
        if (os::remove_file(stored_path)) {
            (void)os::sync_directory(path(outbox_folder, ""));
        } else {
            unsynced_put_ = UnsyncedPut{name.value(), sha256_hex(program)};
        }
        return done;
    }();
    if (!committed) {
        if (!unsynced_put_) {
            std::lock_guard lock(mutex_);
            named_.erase(name.value());
        }
        return committed.error();
    }
    return queue_stored(name.value());
}

Result<bool> Outbox::was_stored(const std::string& queued_name) const {
    if (!own_sequence(queued_name, program_extension)) return false;
    std::vector<std::string> places = {path(outbox_folder, queued_name), path(archive_folder, queued_name),
                                       path(rejected_folder, queued_name)};
    for (Settlement::Outcome outcome :
         {Settlement::Outcome::delivered, Settlement::Outcome::duplicate, Settlement::Outcome::refused}) {
        places.push_back(path(outbox_folder, queued_name) + mark_of(outcome));
    }
    for (const std::string& place : places) {
        if (os::link_status(place)) return true;
    }
    if (journal_.note_state(queued_name) != RecordJournal::NoteState::none) return true;
    // Settled, and its copy pruned or never kept: its record names it.
    return log_folder_mentions(journal_.log_path(), "\"queued_as\":\"" + std::string(outbox_folder) + "/" + queued_name + "\"");
}

Result<std::string> Outbox::queue_stored(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        // This folder's sync covers the renames of earlier files too.
        unsynced_folders_.erase(outbox_folder);
        queue_.push_back(name);
    }
    changed_.notify_all();
    return std::string(outbox_folder) + "/" + name;
}

bool Outbox::is_dropped_file_name(const std::string& name) const {
    if (name.empty() || name.front() == '.' || marked_name(name)) return false;
    std::lock_guard lock(mutex_);
    return !named_.contains(name);
}

std::optional<std::string> Outbox::wait_for_oldest(std::chrono::milliseconds up_to) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, up_to, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_ || queue_.empty()) return std::nullopt;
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

size_t Outbox::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool Outbox::sleep_unless_stopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [this] { return stopped_; });
}

bool Outbox::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void Outbox::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

}  // namespace ncbridge
