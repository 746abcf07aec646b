// The settlement of a program whose fate is known, in the order the header
// of outbox.h gives: mark -> record -> move -> prune, each step durable
// before the next; and the records of receipts that are never queued.
// Everything here but the mark runs with housekeeping_ held.
#include "queue/outbox.h"

#include "base/console.h"
#include "base/sha256.h"
#include "base/text_file.h"
#include "framing/nc_program.h"
#include "queue/outbox_names.h"

#include <algorithm>
#include <cerrno>

namespace ncbridge {

using namespace outbox_names;

namespace {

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

Result<std::string> Outbox::keep_rejected(std::string_view raw, const std::optional<std::string>& label,
                                          RejectReason reason, std::string_view why) {
    Unfinished work;
    TransferRecord& record = work.entry.record;
    record.time = std::chrono::system_clock::now();
    record.program = label;
    record.bytes = raw.size();
    record.sha256 = sha256_hex(raw);
    record.outcome = TransferRecord::Outcome::rejected;
    record.reason = std::string(reason_code(reason));
    record.detail = std::string(why);
    work.step = Unfinished::Step::record;
    std::lock_guard housekeeping(housekeeping_);
    Result<std::string> kept = std::string();
    if (options_.rejected_keep > 0) {
        Result<std::string> name = next_name(label, ".raw");
        if (name) {
            record.kept_as = std::string(rejected_folder) + "/" + name.value();
            work.entry.key = name.value();
            // The record is noted before the receipt is kept, so a crash
            // between the two leaves the note for the next start; a receipt
            // is never in rejected/ without its note or its record. One
            // whose note cannot be written yet waits for it, with its record.
            work.entry.note_required = true;
            work.step = Unfinished::Step::keep_receipt;
            kept = keep_receipt(work, raw);
            if (work.step == Unfinished::Step::keep_receipt) work.receipt = raw;
        } else {
            kept = name.error();
        }
    }
    if (work.step == Unfinished::Step::keep_receipt) {
        // In the outbox's hands: kept under its name once its note is on
        // the disk.
        report_trouble(work, kept.error());
        kept = record.kept_as;
        unfinished_.push_back(std::move(work));
        return kept;
    }
    Status recorded = advance(work);
    if (!recorded) {
        report_trouble(work, recorded.error());
        unfinished_.push_back(std::move(work));
    }
    return kept;
}

Result<std::string> Outbox::keep_receipt(Unfinished& work, std::string_view receipt) {
    JournalEntry& entry = work.entry;
    Status noted = journal_.write(entry, JournalEntry::Step::append);
    if (!noted && !entry.noted) return noted.error();
    // Noted; the log may still be out of reach, and the record waits.
    if (!noted) report_trouble(work, noted.error());
    Result<std::string> kept = entry.record.kept_as;
    Result<bool> stored = store(rejected_folder, entry.key, receipt);
    if (stored && !stored.value()) {
        // In place, not durable: a record saying it is kept would outlive
        // it in a power cut.
        work.step = Unfinished::Step::sync_receipt;
        return kept;
    }
    if (stored) {
        prune(rejected_folder, options_.rejected_keep);
    } else {
        // Recorded as not kept: its note is written again without the file.
        kept = stored.error();
        entry.record.kept_as.clear();
        entry.line.clear();
        entry.log.reset();
        entry.noted = false;
        entry.note_required = false;
        entry.step = JournalEntry::Step::note;
    }
    work.step = Unfinished::Step::record;
    return kept;
}

void Outbox::record(TransferRecord record) {
    Unfinished work;
    work.entry.record = std::move(record);
    work.step = Unfinished::Step::record;
    std::lock_guard housekeeping(housekeeping_);
    Status recorded = advance(work);
    if (!recorded) {
        report_trouble(work, recorded.error());
        unfinished_.push_back(std::move(work));
    }
}

std::string Outbox::settle_oldest(const Settlement& settlement, std::string_view text,
                                  std::optional<std::string> detail) {
    std::optional<std::string> name = take_oldest();
    if (!name) return std::string();
    Unfinished work;
    work.name = std::move(*name);
    work.outcome = settlement.outcome;
    work.entry.key = work.name;
    const bool removed = settlement.outcome == Settlement::Outcome::removed;
    // The mark first, before the digest and before any lock the other
    // threads hold across slow work: until it is on the disk a crash would
    // offer the program again.
    Status marked = removed ? success() : make_mark(work);
    if (removed) {
        work.vanished = true;
        work.step = Unfinished::Step::record;
    }
    TransferRecord& record = work.entry.record;
    record = record_of(settlement.outcome, settlement.label, settlement.tries, text);
    record.queued_as = std::string(outbox_folder) + "/" + work.name;
    record.detail = std::move(detail);
    {
        std::lock_guard lock(mutex_);
        if (dropped_.erase(work.name) > 0) record.source = TransferRecord::Source::folder;
    }
    const bool delivered = settlement.outcome == Settlement::Outcome::delivered;
    if (!work.vanished && (delivered ? options_.archive_keep : options_.rejected_keep) > 0) {
        record.kept_as = std::string(delivered ? archive_folder : rejected_folder) + "/" + work.name;
    }
    const std::string kept_as = record.kept_as;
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
            work.entry.record.kept_as.clear();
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
    const std::string marked = path(outbox_folder, work.name) + mark_of(work.outcome);
    for (;;) {
        switch (work.step) {
            case Step::rebuild_record: {
                // Left marked by an earlier run that had not noted its
                // record yet, so never appended it.
                Result<std::string> text = read_whole_file(marked.c_str(), options_.program_limit, Links::refuse);
                if (!text) return text.error();
                // How many tries it took, and why it failed, went with the
                // run that made them; where it came from is marked.
                TransferRecord& record = work.entry.record;
                const TransferRecord::Source source = record.source;
                record = record_of(work.outcome, program_label(text.value()), 0, text.value());
                record.source = source;
                record.queued_as = std::string(outbox_folder) + "/" + work.name;
                const bool delivered = work.outcome == Settlement::Outcome::delivered;
                if ((delivered ? options_.archive_keep : options_.rejected_keep) > 0) {
                    record.kept_as = std::string(delivered ? archive_folder : rejected_folder) + "/" + work.name;
                }
                work.entry.step = JournalEntry::Step::note;
                work.step = Step::record;
                break;
            }
            case Step::keep_receipt: {
                Result<std::string> kept = keep_receipt(work, work.receipt);
                if (work.step == Step::keep_receipt) return kept.error();
                if (!kept) report_trouble("The outbox could not be updated: " + kept.error().description() + "\n");
                work.receipt = std::string();
                break;
            }
            case Step::sync_receipt: {
                Status synced = os::sync_directory(path(rejected_folder, ""));
                if (!synced) return synced;
                prune(rejected_folder, options_.rejected_keep);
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
                // The note of a program still to be moved on stays, saying
                // its record is written, until it is.
                const bool moves_on = !work.name.empty() && !work.vanished;
                work.entry.keep_note = moves_on;
                Status written = journal_.write(work.entry);
                if (!written) return written;
                work.step = moves_on ? Step::move : Step::done;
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
                // Both folders the rename touched: until both are synced, a
                // power cut may bring back the mark, or lose the program.
                if (keep > 0) {
                    Status synced = os::sync_directory(path(folder, ""));
                    if (!synced) return synced;
                }
                Status synced = os::sync_directory(path(outbox_folder, ""));
                if (!synced) return synced;
                // Its record is written: the marker has served. One left
                // behind is removed by the next start.
                if (work.entry.record.source == TransferRecord::Source::folder) {
                    (void)os::remove_file(dropped_marker(work.name));
                }
                work.step = Step::forget_note;
                prune(folder, keep);
                break;
            }
            case Step::forget_note: {
                // One that cannot go now is removed by the next start, which
                // finds no mark that needs it.
                (void)journal_.forget(work.name);
                work.step = Step::done;
                break;
            }
            case Step::done: return success();
        }
    }
}

Status Outbox::recover_records() {
    using State = RecordJournal::NoteState;
    Result<std::vector<std::string>> recorded = journal_.keys(State::recorded);
    if (!recorded) return recorded.error();
    auto marked = [&](const std::string& key) {
        auto found = std::find_if(unfinished_.begin(), unfinished_.end(),
                                  [&](const Unfinished& work) { return !work.name.empty() && work.name == key; });
        return found == unfinished_.end() ? nullptr : &*found;
    };
    for (const std::string& key : recorded.value()) {
        if (Unfinished* work = marked(key)) {
            // Its record is written: on to the move.
            work->step = Unfinished::Step::move;
        } else if (!is_part_of_unretired_claim(key)) {
            // Its program was moved on, or its claim retired: it has served.
            (void)journal_.forget(key);
        }
    }
    Result<std::vector<std::string>> pending = journal_.keys(State::pending);
    if (!pending) return pending.error();
    for (const std::string& key : pending.value()) {
        if (is_part_of_unretired_claim(key)) continue;
        Unfinished* work = marked(key);
        if (work && work->step == Unfinished::Step::move) continue;
        Result<std::optional<JournalEntry>> entry = journal_.pending_entry(key);
        if (!entry) return entry.error();
        if (!entry.value()) continue;
        if (!work) {
            // A record of its own, or a settlement whose program is gone
            // (removed by hand, or vanished before its mark): looked up like
            // any other, and its note goes once it is written.
            work = &unfinished_.emplace_back();
        }
        const TransferRecord::Source source = work->entry.record.source;
        work->entry = std::move(*entry.value());
        if (source == TransferRecord::Source::folder) work->entry.record.source = source;
        work->step = Unfinished::Step::record;
    }
    return success();
}

bool Outbox::is_part_of_unretired_claim(const std::string& key) const {
    const std::optional<uint64_t> number = own_sequence(key, receipt_extension);
    if (!number) return false;
    return std::any_of(unretired_claims_.begin(), unretired_claims_.end(), [&](const auto& claim) {
        return *number >= claim.first && *number - claim.first < claim.second;
    });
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
    if (work.step == Step::record || work.step == Step::rebuild_record || work.step == Step::keep_receipt) {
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

}  // namespace ncbridge
