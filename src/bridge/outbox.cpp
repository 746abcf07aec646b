#include "bridge/outbox.h"

#include "base/console.h"
#include "bridge/nc_program.h"
#include "base/sha256.h"
#include "base/text_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>

namespace ncbridge {
namespace {

constexpr int sequence_digits = 10;
constexpr std::string_view program_extension = ".nc";
constexpr std::string_view receipt_extension = ".raw";

bool is_label_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' ||
           c == '.' || c == '+';
}

// A label as part of a file name: its letters, digits and '_', '-', '.', '+'.
std::string file_name_part(const std::string& label) {
    std::string part;
    for (char c : label) {
        if (is_label_char(c)) part += c;
    }
    return part;
}

// The number the text begins with, and how many digits it took; nothing
// when it begins with none or the number does not fit.
std::optional<std::pair<uint64_t, size_t>> leading_number(std::string_view text) {
    uint64_t value = 0;
    size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        const auto digit = static_cast<uint64_t>(text[digits] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (digits == 0) return std::nullopt;
    return std::pair{value, digits};
}

// The sequence number of a name of the outbox's own form, "<digits>" or
// "<digits>-<label>", followed by `extension`; nothing for any other name.
std::optional<uint64_t> own_sequence(std::string_view name, std::string_view extension) {
    if (name.size() <= extension.size() || name.substr(name.size() - extension.size()) != extension) {
        return std::nullopt;
    }
    name.remove_suffix(extension.size());
    const auto number = leading_number(name);
    if (!number) return std::nullopt;
    const std::string_view label = name.substr(number->second);
    if (!label.empty() &&
        (label.size() == 1 || label.front() != '-' || !std::all_of(label.begin() + 1, label.end(), is_label_char))) {
        return std::nullopt;
    }
    return number->first;
}

// The mark a settled program bears in outbox/ until it is moved on.
const char* mark_of(Settlement::Outcome outcome) {
    switch (outcome) {
        case Settlement::Outcome::delivered: return ".delivered";
        case Settlement::Outcome::duplicate: return ".duplicate";
        case Settlement::Outcome::refused: return ".refused";
        case Settlement::Outcome::removed: return ".removed";
    }
    return ".settled";
}

// A marked name in outbox/: the name it was queued under and its outcome.
std::optional<std::pair<std::string, Settlement::Outcome>> marked_name(std::string_view name) {
    for (Settlement::Outcome outcome :
         {Settlement::Outcome::delivered, Settlement::Outcome::duplicate, Settlement::Outcome::refused}) {
        const std::string_view mark = mark_of(outcome);
        if (name.size() <= mark.size() || name.substr(name.size() - mark.size()) != mark) continue;
        const std::string_view queued = name.substr(0, name.size() - mark.size());
        if (own_sequence(queued, program_extension)) return std::pair{std::string(queued), outcome};
    }
    return std::nullopt;
}

struct Numbered {
    uint64_t sequence;
    std::string name;
    bool operator<(const Numbered& other) const {
        return sequence != other.sequence ? sequence < other.sequence : name < other.name;
    }
};

// The programs and receipts kept in `folder`, oldest first.
Result<std::vector<Numbered>> kept_files(const std::string& folder) {
    Result<std::vector<std::string>> names = os::list_directory(folder);
    if (!names) return names.error();
    std::vector<Numbered> kept;
    for (std::string& name : names.value()) {
        std::optional<uint64_t> sequence = own_sequence(name, program_extension);
        if (!sequence) sequence = own_sequence(name, receipt_extension);
        if (sequence) kept.push_back({*sequence, std::move(name)});
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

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

TransferRecord record_of(Settlement::Outcome outcome, const std::optional<std::string>& label, unsigned tries,
                         std::string_view text) {
    TransferRecord record;
    record.time = std::chrono::system_clock::now();
    record.program = label;
    record.bytes = text.size();
    record.sha256 = sha256_hex(text);
    record.tries = tries;
    if (outcome == Settlement::Outcome::delivered) {
        record.outcome = TransferRecord::Outcome::delivered;
    } else {
        record.outcome = TransferRecord::Outcome::rejected;
        record.reason = std::string(reason_code(outcome == Settlement::Outcome::duplicate ? RejectReason::duplicate
                                                : outcome == Settlement::Outcome::removed ? RejectReason::removed
                                                                                          : RejectReason::refused));
    }
    return record;
}

}  // namespace

Result<std::unique_ptr<Outbox>> Outbox::open(std::string root, OutboxOptions options) {
    std::unique_ptr<Outbox> outbox(new Outbox(std::move(root), options));
    // Before anything in the folder is touched: a second bridge would hand
    // out the same numbers and deliver the same programs.
    Status locked = outbox->take_lock();
    if (!locked) return locked.error();
    // temp.txt is replaced beside the folders, by way of a temporary file.
    Status cleaned_root = remove_temporary_files(outbox->root_);
    if (!cleaned_root) return cleaned_root.error();
    Status read = outbox->read_recorded_sequence();
    if (!read) return read.error();

    uint64_t highest = outbox->recorded_sequence_;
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
                work.step = Unfinished::Step::look_up_record;
                outbox->unfinished_.push_back(std::move(work));
                sequence = own_sequence(marked->first, program_extension);
            }
            if (sequence) highest = std::max(highest, *sequence);
        }
    }
    std::sort(queued.begin(), queued.end());
    for (Numbered& program : queued) {
        outbox->named_.insert(program.name);
        if (markers.erase(program.name) > 0) outbox->dropped_.insert(program.name);
        outbox->queue_.push_back(std::move(program.name));
    }
    for (Unfinished& work : outbox->unfinished_) {
        if (markers.erase(work.name) > 0) work.record.source = TransferRecord::Source::folder;
    }
    // Left by a crash before its program was queued, or after its record
    // was written.
    for (const std::string& stale : markers) (void)os::remove_file(outbox->dropped_marker(stale));
    outbox->next_sequence_ = highest + 1;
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
    Result<std::string> text = read_text_file(file.c_str());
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
    recorded_sequence_ = number->first;
    return success();
}

std::string Outbox::path(const char* folder, const std::string& name) const {
    return in_root(std::string(folder) + (name.empty() ? "" : "/" + name));
}

std::string Outbox::dropped_marker(const std::string& queued_name) const {
    return path(outbox_folder, std::string(dropped_marker_prefix) + queued_name);
}

std::string Outbox::in_root(const std::string& name) const { return root_ == "." ? name : root_ + "/" + name; }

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
    const bool queued = folder == std::string_view(outbox_folder);
    std::string name;
    {
        std::lock_guard lock(mutex_);
        name = next_name(label, extension);
        if (queued) named_.insert(name);
    }
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        named_.erase(name);
    };
    Result<ReplacementFile> file = ReplacementFile::create(path(folder, name));
    if (!file) {
        if (queued) forget();
        return file.error();
    }
    Status written = file.value().write(text);
    if (!written) {
        if (queued) forget();
        return written.error();
    }
    Status committed = file.value().commit(Durability::durable);
    if (committed) {
        // This folder's sync covers the renames of earlier files too.
        std::lock_guard lock(mutex_);
        unsynced_folders_.erase(folder);
        return name;
    }
    if (!file.value().in_place()) {
        if (queued) forget();
        return committed.error();
    }
    {
        std::lock_guard lock(mutex_);
        unsynced_folders_.insert(folder);
    }
    report_trouble("The outbox could not be updated: " + committed.error().description() + "\n");
    return name;
}

Result<std::string> Outbox::put(std::string_view program, const std::optional<std::string>& label) {
    Result<std::string> name = store(outbox_folder, ".nc", program, label);
    if (!name) return name;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(name.value());
    }
    changed_.notify_all();
    return std::string(outbox_folder) + "/" + name.value();
}

Result<std::string> Outbox::store_rejected(std::string_view raw, const std::optional<std::string>& label) {
    if (options_.rejected_keep == 0) return std::string();
    Result<std::string> name = store(rejected_folder, ".raw", raw, label);
    if (!name) return name;
    std::lock_guard housekeeping(housekeeping_);
    prune(rejected_folder, options_.rejected_keep);
    return std::string(rejected_folder) + "/" + name.value();
}

Result<std::string> Outbox::keep_rejected(std::string_view raw, const std::optional<std::string>& label,
                                          RejectReason reason, std::string_view why) {
    Result<std::string> kept = store_rejected(raw, label);
    Unfinished work;
    work.record.time = std::chrono::system_clock::now();
    work.record.program = label;
    work.record.bytes = raw.size();
    work.record.sha256 = sha256_hex(raw);
    work.record.outcome = TransferRecord::Outcome::rejected;
    work.record.reason = std::string(reason_code(reason));
    work.record.detail = std::string(why);
    if (kept) work.record.kept_as = kept.value();
    work.step = Unfinished::Step::record;
    std::lock_guard housekeeping(housekeeping_);
    Status recorded = advance(work);
    if (!recorded) {
        report_trouble(work, recorded.error());
        unfinished_.push_back(std::move(work));
    }
    return kept;
}

bool Outbox::is_dropped_file_name(const std::string& name) const {
    if (name.empty() || name.front() == '.' || marked_name(name)) return false;
    std::lock_guard lock(mutex_);
    return !named_.contains(name);
}

// The file keeps its place in outbox/ until it is queued under its new
// name: a crash at any point leaves either the dropped file, to be taken
// again (holding the checked text once step 2 is done), or the queued one,
// never both.
Result<std::string> Outbox::take_dropped(const std::string& name, std::string_view program,
                                         const std::optional<std::string>& label) {
    std::string queued_name;
    {
        std::lock_guard lock(mutex_);
        queued_name = next_name(label, ".nc");
        named_.insert(queued_name);
    }
    const std::string marker = dropped_marker(queued_name);
    auto give_up = [&](Error error) -> Result<std::string> {
        (void)os::remove_file(marker);
        std::lock_guard lock(mutex_);
        named_.erase(queued_name);
        return error;
    };
    // 1. The marker; the sync of step 2 makes it durable before step 3.
    Result<os::FileDescriptor> made =
        os::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!made) return give_up(made.error());
    Status closed = made.value().close(marker);
    if (!closed) return give_up(closed.error());
    // 2. The checked text in the file's place: what is queued is what was
    // checked, in a file of the bridge's own, whatever the user does with
    // the file that was dropped.
    const std::string dropped = path(outbox_folder, name);
    Result<ReplacementFile> file = ReplacementFile::create(dropped);
    if (!file) return give_up(file.error());
    Status written = file.value().write(program);
    if (!written) return give_up(written.error());
    Status committed = file.value().commit(Durability::durable);
    if (!committed) {
        if (!file.value().in_place()) return give_up(committed.error());
        // Only the folder's sync failed: it is tried again with step 3's.
        report_trouble("The outbox could not be updated: " + committed.error().description() + "\n");
    }
    // 3. Queued.
    Status renamed = os::rename(dropped, path(outbox_folder, queued_name));
    if (!renamed) return give_up(renamed.error());
    Status synced = os::sync_directory(path(outbox_folder, ""));
    {
        std::lock_guard lock(mutex_);
        if (!synced) unsynced_folders_.insert(outbox_folder);
        dropped_.insert(queued_name);
        queue_.push_back(queued_name);
    }
    changed_.notify_all();
    if (!synced) report_trouble("The outbox could not be updated: " + synced.error().description() + "\n");
    return std::string(outbox_folder) + "/" + queued_name;
}

Result<std::string> Outbox::reject_dropped(const std::string& name, uint64_t bytes, const std::string& sha256,
                                           const std::optional<std::string>& label, RejectReason reason,
                                           std::string_view why) {
    const std::string dropped = path(outbox_folder, name);
    std::string kept_as;
    if (options_.rejected_keep == 0) {
        Status removed = os::remove_file(dropped);
        if (!removed) return removed.error();
    } else {
        std::string kept_name;
        {
            std::lock_guard lock(mutex_);
            kept_name = next_name(label, ".raw");
        }
        // A folder removed while the bridge runs is made again.
        Result<bool> made = os::make_directory(path(rejected_folder, ""));
        if (!made) return made.error();
        if (made.value()) {
            Status synced = os::sync_directory(root_);
            if (!synced) return synced.error();
        }
        Status moved = os::rename(dropped, path(rejected_folder, kept_name));
        if (!moved) return moved.error();
        kept_as = std::string(rejected_folder) + "/" + kept_name;
        Status synced = os::sync_directory(path(rejected_folder, ""));
        if (!synced) {
            std::lock_guard lock(mutex_);
            unsynced_folders_.insert(rejected_folder);
        }
    }
    // Its name gone from outbox/ is no loss; the next start finds it moved
    // or, when this sync fails, in outbox/ to be judged again.
    if (!os::sync_directory(path(outbox_folder, ""))) {
        std::lock_guard lock(mutex_);
        unsynced_folders_.insert(outbox_folder);
    }
    Unfinished work;
    work.record.time = std::chrono::system_clock::now();
    work.record.program = label;
    work.record.bytes = bytes;
    work.record.sha256 = sha256;
    work.record.outcome = TransferRecord::Outcome::rejected;
    work.record.reason = std::string(reason_code(reason));
    work.record.kept_as = kept_as;
    work.record.source = TransferRecord::Source::folder;
    work.record.detail = std::string(why);
    work.step = Unfinished::Step::record;
    std::lock_guard housekeeping(housekeeping_);
    if (!kept_as.empty()) prune(rejected_folder, options_.rejected_keep);
    Status recorded = advance(work);
    if (!recorded) {
        report_trouble(work, recorded.error());
        unfinished_.push_back(std::move(work));
    }
    return kept_as;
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

std::string Outbox::settle_oldest(const Settlement& settlement, std::string_view text,
                                  std::optional<std::string> detail) {
    std::optional<std::string> name = take_oldest();
    if (!name) return std::string();
    Unfinished work;
    work.name = std::move(*name);
    work.outcome = settlement.outcome;
    const bool removed = settlement.outcome == Settlement::Outcome::removed;
    // The mark first, before the digest and before any lock the other
    // threads hold across slow work: until it is on the disk a crash would
    // offer the program again.
    Status marked = removed ? success() : make_mark(work);
    if (removed) {
        work.vanished = true;
        work.step = Unfinished::Step::record;
    }
    work.record = record_of(settlement.outcome, settlement.label, settlement.tries, text);
    work.record.queued_as = std::string(outbox_folder) + "/" + work.name;
    work.record.detail = std::move(detail);
    {
        std::lock_guard lock(mutex_);
        if (dropped_.erase(work.name) > 0) work.record.source = TransferRecord::Source::folder;
    }
    const bool delivered = settlement.outcome == Settlement::Outcome::delivered;
    if (!work.vanished && (delivered ? options_.archive_keep : options_.rejected_keep) > 0) {
        work.record.kept_as = std::string(delivered ? archive_folder : rejected_folder) + "/" + work.name;
    }
    const std::string kept_as = work.record.kept_as;
    std::lock_guard housekeeping(housekeeping_);
    Status settled = marked ? advance(work) : marked;
    if (!settled) {
        report_trouble(work, settled.error());
        unfinished_.push_back(std::move(work));
    }
    return kept_as;
}

Status Outbox::make_mark(Unfinished& work) {
    using Step = Unfinished::Step;
    const std::string queued = path(outbox_folder, work.name);
    const std::string marked = queued + mark_of(work.outcome);
    auto unmarked = [&](Status failed) {
        std::lock_guard lock(mutex_);
        unmarked_.insert(work.name);
        return failed;
    };
    if (work.step == Step::mark) {
        Status renamed = os::rename(queued, marked);
        if (renamed) {
            work.step = Step::sync_mark;
        } else if (os::last_errno() == ENOENT) {
            // Removed by hand: nothing is left that a start could offer
            // again, and nothing to keep.
            work.vanished = true;
            work.record.kept_as.clear();
            work.step = Step::record;
        } else {
            return unmarked(renamed);
        }
        std::lock_guard lock(mutex_);
        named_.erase(work.name);
    }
    if (work.step == Step::sync_mark) {
        Status synced = os::sync_directory(path(outbox_folder, ""));
        if (!synced) return unmarked(synced);
        work.step = Step::record;
    }
    std::lock_guard lock(mutex_);
    unmarked_.erase(work.name);
    return success();
}

// Each step is durable before the next one begins; see the header.
//
// One window remains: between the controller registering a program and
// step 1 (mark) being durable. A crash or power cut there leaves the program
// queued as before, and the next start offers it again; the controller then
// answers that it holds it already, and it is rejected as a duplicate.
Status Outbox::advance(Unfinished& work) {
    using Step = Unfinished::Step;
    const std::string queued = path(outbox_folder, work.name);
    const std::string marked = queued + mark_of(work.outcome);
    const std::string queued_as = std::string(outbox_folder) + "/" + work.name;
    const std::string log = in_root(transfer_log_file);
    for (;;) {
        switch (work.step) {
            case Step::look_up_record: {
                // Left marked by an earlier run: its record may be written
                // already, also in the file logrotate moved it to.
                bool found = false;
                for (const std::string& file : {log, log + ".1"}) {
                    Result<bool> holds = holds_record_of(file.c_str(), queued_as);
                    if (!holds) return holds.error();
                    found = found || holds.value();
                }
                if (found) {
                    work.step = Step::move;
                    break;
                }
                Result<std::string> text = read_whole_file(marked.c_str());
                if (!text) return text.error();
                // How many tries it took, and why it failed, went with the
                // run that made them; where it came from is marked.
                const TransferRecord::Source source = work.record.source;
                work.record = record_of(work.outcome, program_label(text.value()), 0, text.value());
                work.record.source = source;
                work.record.queued_as = queued_as;
                const bool delivered = work.outcome == Settlement::Outcome::delivered;
                if ((delivered ? options_.archive_keep : options_.rejected_keep) > 0) {
                    work.record.kept_as = std::string(delivered ? archive_folder : rejected_folder) + "/" + work.name;
                }
                work.step = Step::record;
                break;
            }
            case Step::mark:
            case Step::sync_mark: {
                Status marked_now = make_mark(work);
                if (!marked_now) return marked_now;
                break;
            }
            case Step::record: {
                bool written = false;
                Status appended = append_transfer_record(log.c_str(), work.record, &written);
                if (!appended) {
                    // A record in the file whose sync failed is synced
                    // again, never appended twice.
                    if (written) work.step = Step::sync_record;
                    return appended;
                }
                work.step = work.name.empty() || work.vanished ? Step::done : Step::move;
                break;
            }
            case Step::sync_record: {
                Status synced = sync_transfer_log(log.c_str());
                if (!synced) return synced;
                work.step = work.name.empty() || work.vanished ? Step::done : Step::move;
                break;
            }
            case Step::move: {
                Status moved = move_to_keeping(work);
                if (!moved) return moved;
                work.step = Step::sync_move;
                break;
            }
            case Step::sync_move: {
                const bool delivered = work.outcome == Settlement::Outcome::delivered;
                const char* folder = delivered ? archive_folder : rejected_folder;
                const size_t keep = delivered ? options_.archive_keep : options_.rejected_keep;
                if (keep > 0) {
                    Status synced = os::sync_directory(path(folder, ""));
                    if (!synced) return synced;
                }
                Status synced = os::sync_directory(path(outbox_folder, ""));
                if (!synced) return synced;
                // Its record is written: the marker has served. One left
                // behind is removed by the next start.
                if (work.record.source == TransferRecord::Source::folder) {
                    (void)os::remove_file(dropped_marker(work.name));
                }
                work.step = Step::done;
                prune(folder, keep);
                break;
            }
            case Step::done: return success();
        }
    }
}

Status Outbox::move_to_keeping(const Unfinished& work) {
    const std::string marked = path(outbox_folder, work.name) + mark_of(work.outcome);
    const bool delivered = work.outcome == Settlement::Outcome::delivered;
    const char* folder = delivered ? archive_folder : rejected_folder;
    if ((delivered ? options_.archive_keep : options_.rejected_keep) == 0) {
        Status covered = cover_sequence(own_sequence(work.name, program_extension).value_or(0));
        if (!covered) return covered;
        return os::remove_file(marked);
    }
    // A folder removed while the bridge runs is made again.
    Result<bool> made = os::make_directory(path(folder, ""));
    if (!made) return made.error();
    if (made.value()) {
        Status synced = os::sync_directory(root_);
        if (!synced) return synced;
    }
    return os::rename(marked, path(folder, work.name));
}

// The number a start continues from is the highest found in the folders or
// recorded here; before a file whose number is not recorded goes, the
// highest number used so far is recorded. A retention of a thousand thus
// writes this record about once per thousand programs.
Status Outbox::cover_sequence(uint64_t number) {
    if (number <= recorded_sequence_) return success();
    uint64_t highest = 0;
    {
        std::lock_guard lock(mutex_);
        highest = next_sequence_ - 1;
    }
    highest = std::max(highest, number);
    Status written = replace_file(in_root(sequence_file), std::to_string(highest) + "\n", Durability::durable);
    if (!written) return written;
    recorded_sequence_ = highest;
    return success();
}

// Best effort: what cannot be pruned now is pruned next time.
void Outbox::prune(const char* folder, size_t keep) {
    Result<std::vector<Numbered>> kept = kept_files(path(folder, ""));
    if (!kept || kept.value().size() <= keep) return;
    const size_t excess = kept.value().size() - keep;
    if (!cover_sequence(kept.value()[excess - 1].sequence)) return;
    for (size_t i = 0; i < excess; ++i) (void)os::remove_file(path(folder, kept.value()[i].name));
}

void Outbox::finish_pending() {
    std::set<std::string> unsynced;
    {
        std::lock_guard lock(mutex_);
        unsynced = unsynced_folders_;
    }
    for (const std::string& folder : unsynced) {
        if (!os::sync_directory(path(folder.c_str(), ""))) continue;
        std::lock_guard lock(mutex_);
        unsynced_folders_.erase(folder);
    }
    // Another thread busy with it finishes what it can; this is tried again
    // soon, and the caller is not held up meanwhile.
    std::unique_lock housekeeping(housekeeping_, std::try_to_lock);
    if (!housekeeping.owns_lock()) return;
    finish_unfinished();
    report_if_finished();
}

void Outbox::finish_unfinished() {
    for (Unfinished& work : unfinished_) {
        Status advanced = advance(work);
        if (!advanced) report_trouble(work, advanced.error());
    }
    std::erase_if(unfinished_, [](const Unfinished& work) { return work.step == Unfinished::Step::done; });
}

bool Outbox::mark_unfinished() const {
    std::lock_guard lock(mutex_);
    return !unmarked_.empty();
}

void Outbox::report_trouble(const Unfinished& work, const Error& error) {
    if (work.step == Unfinished::Step::record) {
        report_trouble("The transfer could not be recorded: " + error.description() + "\n");
    } else {
        report_trouble("The outbox could not be updated: " + error.description() + "\n");
    }
}

void Outbox::report_trouble(const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        if (trouble_reported_) return;
        trouble_reported_ = true;
    }
    console::err(line);
}

void Outbox::report_if_finished() {
    {
        std::lock_guard lock(mutex_);
        if (!trouble_reported_ || !unfinished_.empty() || !unsynced_folders_.empty()) return;
        trouble_reported_ = false;
    }
    console::err("The outbox and transfers.log are up to date again\n");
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
