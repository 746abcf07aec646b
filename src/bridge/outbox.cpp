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
// Names of more digits would sort wrongly as text, so the counter ends here.
constexpr uint64_t max_sequence = 9'999'999'999;
// Numbers are reserved this many at a time: the reservation is on the disk
// before any of them is used, so none is used twice, whatever is removed.
constexpr uint64_t sequence_block = 100;
// A note holds one record's line: a few hundred bytes, and the detail.
constexpr size_t note_limit = 1024 * 1024;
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
    // Past the counter's range: not a name this outbox gives.
    if (!number || number->first > max_sequence) return std::nullopt;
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

// The value of a field of a record's line: the text of a string, "" for
// null; nothing when the line has no such field. For fields whose strings
// need no escapes (paths the outbox made).
std::optional<std::string> record_field(std::string_view line, std::string_view field) {
    const std::string key = "\"" + std::string(field) + "\":";
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(at + key.size());
    if (value.starts_with("null")) return std::string();
    if (!value.starts_with('"')) return std::nullopt;
    const size_t end = value.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(value.substr(1, end - 1));
}

void replace_record_field(std::string& line, std::string_view field, std::string_view json) {
    const std::string key = "\"" + std::string(field) + "\":";
    const size_t at = line.find(key);
    if (at == std::string::npos) return;
    const size_t begin = at + key.size();
    size_t end = begin;
    if (line.compare(begin, 4, "null") == 0) {
        end = begin + 4;
    } else if (line[begin] == '"') {
        end = line.find('"', begin + 1);
        if (end == std::string::npos) return;
        ++end;
    } else {
        return;
    }
    line.replace(begin, end - begin, json);
}

// True unless the file is, as a whole, no single complete program as the
// line would frame it. One that cannot be read now is given the benefit of
// the doubt: its delivery reads it again.
bool holds_one_program(const std::string& path, size_t limit) {
    Result<std::string> text = read_whole_file(path.c_str(), limit);
    if (!text) return text.error().kind() != Error::Kind::too_large;
    const std::vector<Receipt> receipts = receipts_in_text(text.value(), limit);
    return receipts.size() == 1 && receipts.front().complete;
}

// A note of a record: "<device> <inode> <offset>\n<line>".
std::optional<std::pair<LogPlace, std::string>> parse_note(std::string_view text) {
    LogPlace place;
    uint64_t* fields[] = {&place.device, &place.inode, &place.offset};
    for (size_t i = 0; i < 3; ++i) {
        const auto number = leading_number(text);
        if (!number) return std::nullopt;
        *fields[i] = number->first;
        text.remove_prefix(number->second);
        if (text.empty() || text.front() != (i < 2 ? ' ' : '\n')) return std::nullopt;
        text.remove_prefix(1);
    }
    if (text.size() < 2 || text.front() != '{' || text.back() != '\n' ||
        text.find('\n') != text.size() - 1) {
        return std::nullopt;
    }
    return std::pair{place, std::string(text)};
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
        if (markers.erase(work.name) > 0) work.record.source = TransferRecord::Source::folder;
    }
    // Left by a crash before its program was queued, or after its record
    // was written.
    for (const std::string& stale : markers) (void)os::remove_file(outbox->dropped_marker(stale));
    Result<uint64_t> claimed = outbox->recover_claims();
    if (!claimed) return claimed.error();
    highest = std::max(highest, claimed.value());
    outbox->next_sequence_ = highest + 1;
    // The first block is reserved now, when the disk allows: the first
    // program received is then stored without waiting for it.
    (void)outbox->reserve_numbers(outbox->next_sequence_);
    {
        std::lock_guard housekeeping(outbox->housekeeping_);
        Status notes = outbox->read_record_notes();
        if (!notes) return notes.error();
    }
    outbox->finish_pending();
    return outbox;
}

Status Outbox::read_record_notes() {
    Result<std::vector<std::string>> names = os::list_directory(root_);
    if (!names) return names.error();
    for (const std::string& name : names.value()) {
        if (!name.starts_with(record_note_prefix)) continue;
        const std::string note = in_root(name);
        Result<std::string> text = read_whole_file(note.c_str(), note_limit);
        if (!text) return text.error();
        const auto parsed = parse_note(text.value());
        if (!parsed) {
            // Written whole by its rename, so never torn; not one of ours.
            continue;
        }
        const std::string key = name.substr(record_note_prefix.size());
        auto marked = std::find_if(unfinished_.begin(), unfinished_.end(),
                                   [&](const Unfinished& work) { return work.name == key; });
        const bool settlement = record_field(parsed->second, "queued_as").value_or("") != "";
        if (marked == unfinished_.end() && settlement) {
            // Its program was moved on, which comes after the record was
            // durable: the note had served.
            (void)os::remove_file(note);
            continue;
        }
        Unfinished* work = nullptr;
        if (marked != unfinished_.end()) {
            work = &*marked;
        } else {
            work = &unfinished_.emplace_back();
            work->name.clear();
        }
        work->note = note;
        work->place = parsed->first;
        work->line = parsed->second;
        work->step = Unfinished::Step::check_note;
    }
    return success();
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

Status Outbox::store(const char* folder, const std::string& name, std::string_view text) {
    Result<ReplacementFile> file = ReplacementFile::create(path(folder, name));
    if (!file) return file.error();
    Status written = file.value().write(text);
    if (!written) return written;
    Status committed = file.value().commit(Durability::durable);
    if (committed) {
        // This folder's sync covers the renames of earlier files too.
        std::lock_guard lock(mutex_);
        unsynced_folders_.erase(folder);
        return success();
    }
    if (!file.value().in_place()) return committed;
    {
        std::lock_guard lock(mutex_);
        unsynced_folders_.insert(folder);
    }
    report_trouble("The outbox could not be updated: " + committed.error().description() + "\n");
    return success();
}

Result<std::string> Outbox::put(std::string_view program, const std::optional<std::string>& label) {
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

Result<std::string> Outbox::keep_rejected(std::string_view raw, const std::optional<std::string>& label,
                                          RejectReason reason, std::string_view why) {
    Unfinished work;
    work.record.time = std::chrono::system_clock::now();
    work.record.program = label;
    work.record.bytes = raw.size();
    work.record.sha256 = sha256_hex(raw);
    work.record.outcome = TransferRecord::Outcome::rejected;
    work.record.reason = std::string(reason_code(reason));
    work.record.detail = std::string(why);
    work.step = Unfinished::Step::record;
    std::lock_guard housekeeping(housekeeping_);
    Result<std::string> kept = std::string();
    if (options_.rejected_keep > 0) {
        Result<std::string> name = next_name(label, ".raw");
        if (name) {
            work.record.kept_as = std::string(rejected_folder) + "/" + name.value();
            // The record is noted before the receipt is kept, so a crash
            // between the two leaves the note for the next start.
            Status noted = advance_to(work, Unfinished::Step::append);
            if (!noted) report_trouble(work, noted.error());
            Status stored = store(rejected_folder, name.value(), raw);
            if (stored) {
                kept = work.record.kept_as;
                prune(rejected_folder, options_.rejected_keep);
            } else {
                kept = stored.error();
            }
        } else {
            kept = name.error();
        }
        if (!kept) {
            work.record.kept_as.clear();
            work.line.clear();
            work.log.reset();
            work.step = Unfinished::Step::record;
        }
    }
    Status recorded = advance(work);
    if (!recorded) {
        report_trouble(work, recorded.error());
        unfinished_.push_back(std::move(work));
    }
    return kept;
}

void Outbox::record(TransferRecord record) {
    Unfinished work;
    work.record = std::move(record);
    work.step = Unfinished::Step::record;
    std::lock_guard housekeeping(housekeeping_);
    Status recorded = advance(work);
    if (!recorded) {
        report_trouble(work, recorded.error());
        unfinished_.push_back(std::move(work));
    }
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
Status Outbox::advance(Unfinished& work) { return advance_to(work, Unfinished::Step::done); }

Status Outbox::advance_to(Unfinished& work, Unfinished::Step until) {
    using Step = Unfinished::Step;
    const std::string queued = path(outbox_folder, work.name);
    const std::string marked = queued + mark_of(work.outcome);
    const std::string queued_as = std::string(outbox_folder) + "/" + work.name;
    const std::string log = in_root(transfer_log_file);
    for (;;) {
        if (work.step == until) return success();
        switch (work.step) {
            case Step::rebuild_record: {
                // Left marked by an earlier run that had not noted its
                // record yet, so never appended it.
                Result<std::string> text = read_whole_file(marked.c_str(), options_.program_limit);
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
            case Step::check_note: {
                Result<bool> holds = log_holds_line(log.c_str(), work.place, work.line);
                if (!holds) return holds.error();
                if (holds.value()) {
                    if (record_written_) record_written_(work.line);
                    work.step = work.name.empty() ? Step::done : Step::move;
                    forget_note_when_done(work);
                    break;
                }
                // Noted, never appended: a receipt noted before it was
                // kept may never have reached rejected/.
                if (const auto kept = record_field(work.line, "kept_as"); work.name.empty() && kept && !kept->empty()) {
                    if (!os::link_status(in_root(*kept))) {
                        replace_record_field(work.line, "kept_as", "null");
                    }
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
                Status noted = note_record(work);
                if (!noted) return noted;
                break;
            }
            case Step::append: {
                Status appended = append_record(work);
                if (!appended) return appended;
                break;
            }
            case Step::sync_record: {
                Status synced = sync_transfer_log(log.c_str());
                if (!synced) return synced;
                work.step = work.name.empty() || work.vanished ? Step::done : Step::move;
                forget_note_when_done(work);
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
                forget_note_when_done(work);
                prune(folder, keep);
                break;
            }
            case Step::forget_note: {
                Status removed = os::remove_file(work.note);
                if (!removed && os::last_errno() != ENOENT) return removed;
                work.note.clear();
                work.step = Step::done;
                break;
            }
            case Step::done: return success();
        }
    }
}

// The note first, with the log file opened: the line goes to the file the
// note names even when logrotate moves it in between.
Status Outbox::note_record(Unfinished& work) {
    if (work.line.empty()) work.line = format_transfer_record(work.record);
    if (work.note.empty()) {
        std::string key = work.name;
        if (key.empty() && !work.record.kept_as.empty()) key = work.record.kept_as.substr(work.record.kept_as.rfind('/') + 1);
        if (key.empty()) key = os::unique_name_part();
        work.note = in_root(std::string(record_note_prefix) + key);
    }
    work.log.reset();
    Result<TransferLogAppend> log = TransferLogAppend::open(in_root(transfer_log_file).c_str());
    if (!log) return log.error();
    const LogPlace& place = log.value().place();
    const std::string note = std::to_string(place.device) + " " + std::to_string(place.inode) + " " +
                             std::to_string(place.offset) + "\n" + work.line;
    Status written = replace_file(work.note, note, Durability::durable);
    // A start would finish a settlement by its note: without one, its
    // record must wait. A record of its own goes in without; its note may
    // be in place all the same (only the folder's sync failed), and goes
    // once the record is written, like any other: a start must not meet it.
    if (!written && !work.name.empty()) return written;
    work.place = place;
    work.log.emplace(std::move(log).value());
    work.step = Unfinished::Step::append;
    return success();
}

// A settlement's note stays until its program is moved on: a start that
// finds the program still marked learns from it whether the record was
// appended. Left behind by a power cut, a note is removed by the next start.
// One that cannot be removed now is removed again until it goes: the log it
// names may be rotated away before the next start, which would then take
// the record for one never appended.
void Outbox::forget_note_when_done(Unfinished& work) {
    if (work.step != Unfinished::Step::done || work.note.empty()) return;
    Status removed = os::remove_file(work.note);
    if (!removed && os::last_errno() != ENOENT) {
        work.step = Unfinished::Step::forget_note;
        return;
    }
    work.note.clear();
}

Status Outbox::append_record(Unfinished& work) {
    if (!work.log) {
        work.step = Unfinished::Step::record;
        return success();
    }
    bool written = false;
    Status appended = work.log->append(work.line, written);
    work.log.reset();
    // In the file to stay, even when its sync failed: it is synced again,
    // never appended again.
    if (written && record_written_) record_written_(work.line);
    if (!appended) {
        // A record in the file whose sync failed is synced again, never
        // appended twice; one cut away again is noted and appended anew.
        work.step = written ? Unfinished::Step::sync_record : Unfinished::Step::record;
        return appended;
    }
    work.step = work.name.empty() || work.vanished ? Unfinished::Step::done : Unfinished::Step::move;
    forget_note_when_done(work);
    return success();
}

Status Outbox::move_to_keeping(const Unfinished& work) {
    const std::string marked = path(outbox_folder, work.name) + mark_of(work.outcome);
    const bool delivered = work.outcome == Settlement::Outcome::delivered;
    const char* folder = delivered ? archive_folder : rejected_folder;
    if ((delivered ? options_.archive_keep : options_.rejected_keep) == 0) {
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

// Best effort: what cannot be pruned now is pruned next time.
void Outbox::prune(const char* folder, size_t keep) {
    Result<std::vector<Numbered>> kept = kept_files(path(folder, ""));
    if (!kept || kept.value().size() <= keep) return;
    const size_t excess = kept.value().size() - keep;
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
    using Step = Unfinished::Step;
    if (work.step == Step::record || work.step == Step::append || work.step == Step::sync_record ||
        work.step == Step::rebuild_record || work.step == Step::check_note) {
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
