// Files that someone put into outbox/, taken claim first.
//
// A dropped file is renamed to a private hidden name before it is read:
//   outbox/.ncbridge.claim.<claim number>[.<name it had>]
// so what is read is what is taken, a file put there later under the same
// name is a new file, and a file removed before the claim stays removed.
//
// What the claimed file yields must be queued exactly once, and its
// rejected parts kept and recorded exactly once, whatever stops the bridge
// part way. The parts are many, in two folders and transfers.log, so no one
// rename can publish them all. Instead the claim holds its parts' numbers:
// once the file is framed, the claim is renamed, durably, to
//   outbox/.ncbridge.claim.<claim number>-<first number>-<parts>[.<name>]
// and part k is numbered first+k. Each part's work can then be told done
// from the disk alone, and is done again only where it is not:
//  - a program is stored under its number's name in outbox/ (with its
//    marker), which is there whole or not at all; it is not handed to
//    delivery until the claim is retired, so a stop part way can never have
//    sent it, and a start holds back what such a claim queued;
//  - a part kept in rejected/ is done once its record is in transfers.log:
//    the record journal notes it under the part's numbered name, and says
//    so in the step that makes it durable; that note stays until the claim
//    is retired.
// Retiring the claim (removing it, or moving it to rejected/ when it is kept
// whole) is the last step; then the programs are handed to delivery. A
// start that finds a claim lets the intake take it again: the same bytes
// frame into the same parts under the same numbers.
//
// The claim's rename is made durable by the sync that follows the numbering
// rename in the same folder, before anything is written: a power cut
// before it leaves the file under its name, or claimed and not numbered,
// and either is simply taken again.
#include "queue/outbox.h"

#include "base/sha256.h"
#include "base/text_escape.h"
#include "base/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace ncbridge {
namespace {

constexpr std::string_view claim_prefix = ".ncbridge.claim.";
// The longest name a folder entry may have on Linux.
constexpr size_t longest_name = 255;
constexpr int claim_digits = 10;

struct ClaimName {
    uint64_t number = 0;
    // Numbered: the first part's number and the number of parts.
    uint64_t first = 0;
    size_t parts = 0;
    std::optional<std::string> dropped_as;
};

bool take_number(std::string_view& text, uint64_t& value) {
    size_t digits = 0;
    value = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        if (digits >= 19) return false;
        value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    }
    text.remove_prefix(digits);
    return digits > 0;
}

std::optional<ClaimName> parse_claim(std::string_view name) {
    if (!name.starts_with(claim_prefix)) return std::nullopt;
    name.remove_prefix(claim_prefix.size());
    ClaimName claim;
    if (!take_number(name, claim.number)) return std::nullopt;
    if (name.starts_with('-')) {
        name.remove_prefix(1);
        uint64_t parts = 0;
        if (!take_number(name, claim.first) || !name.starts_with('-')) return std::nullopt;
        name.remove_prefix(1);
        if (!take_number(name, parts) || parts == 0) return std::nullopt;
        claim.parts = static_cast<size_t>(parts);
    }
    if (name.starts_with('.') && name.size() > 1) {
        claim.dropped_as = std::string(name.substr(1));
    } else if (!name.empty()) {
        return std::nullopt;
    }
    return claim;
}

std::string claim_file_name(const ClaimName& claim) {
    char number[32];
    std::snprintf(number, sizeof number, "%0*llu", claim_digits, static_cast<unsigned long long>(claim.number));
    std::string name = std::string(claim_prefix) + number;
    if (claim.parts > 0) name += "-" + std::to_string(claim.first) + "-" + std::to_string(claim.parts);
    // The name it had is for people only: left out where it does not fit.
    if (claim.dropped_as && name.size() + 1 + claim.dropped_as->size() <= longest_name) {
        name += "." + *claim.dropped_as;
    }
    return name;
}

bool exists(const std::string& path) { return os::link_status(path).ok(); }

}  // namespace

bool Outbox::is_claim_name(std::string_view name) { return parse_claim(name).has_value(); }

std::optional<std::string> Outbox::claimed_from(std::string_view claim) {
    std::optional<ClaimName> parsed = parse_claim(claim);
    if (!parsed) return std::nullopt;
    return parsed->dropped_as;
}

std::string Outbox::claimed_path(const std::string& claim) const { return path(outbox_folder, claim); }

Result<std::string> Outbox::claim_dropped(const std::string& name) {
    ClaimName claim;
    {
        std::lock_guard lock(mutex_);
        claim.number = next_claim_++;
    }
    claim.dropped_as = name;
    const std::string claimed = claim_file_name(claim);
    Status renamed = os::rename(path(outbox_folder, name), path(outbox_folder, claimed));
    if (!renamed) return renamed.error();
    return claimed;
}

Result<uint64_t> Outbox::recover_claims() {
    Result<std::vector<std::string>> names = os::list_directory(path(outbox_folder, ""));
    if (!names) return names.error();
    uint64_t highest = 0;
    std::vector<ClaimName> numbered;
    for (const std::string& name : names.value()) {
        std::optional<ClaimName> claim = parse_claim(name);
        if (!claim) continue;
        next_claim_ = std::max(next_claim_, claim->number + 1);
        if (claim->parts == 0) continue;
        highest = std::max(highest, claim->first + claim->parts - 1);
        unretired_claims_.emplace_back(claim->first, claim->parts);
        numbered.push_back(std::move(*claim));
    }
    if (numbered.empty()) return highest;
    std::lock_guard lock(mutex_);
    std::deque<std::string> queue;
    for (std::string& name : queue_) {
        const std::optional<uint64_t> sequence = queued_sequence(name);
        const auto owner = std::find_if(numbered.begin(), numbered.end(), [&](const ClaimName& claim) {
            return sequence && *sequence >= claim.first && *sequence < claim.first + claim.parts;
        });
        if (owner == numbered.end()) {
            queue.push_back(std::move(name));
        } else {
            held_[owner->number].push_back(std::move(name));
        }
    }
    queue_ = std::move(queue);
    return highest;
}

Result<std::vector<std::string>> Outbox::take_claimed(const std::string& claim,
                                                      const std::vector<DroppedPiece>& pieces) {
    std::optional<ClaimName> parsed = parse_claim(claim);
    if (!parsed || pieces.empty()) {
        return Error::of_kind(Error::Kind::os, path(outbox_folder, claim) + ": not a claim with parts to take");
    }
    const std::string folder = path(outbox_folder, "");
    std::string current = claim;
    // Stopped part way: what is done is found on the disk.
    bool resumed = parsed->parts > 0;
    if (resumed && parsed->parts != pieces.size()) {
        // Framed otherwise than before (by another version): what it queued
        // was never handed out, and it is numbered afresh.
        std::vector<std::string> held;
        {
            std::lock_guard lock(mutex_);
            held = std::move(held_[parsed->number]);
            held_.erase(parsed->number);
        }
        for (const std::string& name : held) {
            Status removed = os::remove_file(path(outbox_folder, name));
            if (!removed) return removed.error();
            (void)os::remove_file(dropped_marker(name));
        }
        parsed->parts = 0;
        resumed = false;
    }
    if (parsed->parts == 0) {
        Result<uint64_t> first = take_numbers(pieces.size());
        if (!first) return first.error();
        parsed->first = first.value();
        parsed->parts = pieces.size();
        const std::string numbered = claim_file_name(*parsed);
        Status renamed = os::rename(path(outbox_folder, current), path(outbox_folder, numbered));
        if (!renamed) return renamed.error();
        current = numbered;
        Status synced = os::sync_directory(folder);
        if (!synced) return synced.error();
    }

    std::vector<std::string> places;
    std::vector<std::string> queued;
    // The names of the parts' record notes, to go once the claim is retired.
    std::vector<std::string> recorded_parts;
    const bool keep = options_.rejected_keep > 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
        const DroppedPiece& piece = pieces[k];
        const uint64_t number = parsed->first + k;
        if (piece.program) {
            const std::string name = sequence_name(number, piece.label, ".nc");
            {
                std::lock_guard lock(mutex_);
                named_.insert(name);
            }
            const std::string file = path(outbox_folder, name);
            if (!exists(file)) {
                // The marker first: the folder's sync that makes the program's
                // name durable makes the marker durable too.
                const std::string marker = dropped_marker(name);
                Result<os::FileDescriptor> made =
                    os::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
                if (!made) return made.error();
                Status closed = made.value().close(marker);
                if (!closed) return closed.error();
                Result<ReplacementFile> stored = ReplacementFile::create(file);
                if (!stored) return stored.error();
                Status written = stored.value().write(piece.text);
                if (!written) return written.error();
                Status committed = stored.value().commit(Durability::durable);
                // Only the folder's sync failed: retiring the claim syncs it.
                if (!committed && !stored.value().in_place()) return committed.error();
            }
            queued.push_back(name);
            places.push_back(std::string(outbox_folder) + "/" + name);
            continue;
        }
        // Names the part's note, kept or not.
        const std::string part_name = sequence_name(number, piece.label, ".raw");
        const std::string kept_as = keep ? std::string(rejected_folder) + "/" + part_name : std::string();
        const uint64_t bytes = piece.whole_file ? piece.bytes : piece.text.size();
        const std::string sha256 = piece.whole_file ? piece.sha256 : sha256_hex(piece.text);
        places.push_back(kept_as);
        recorded_parts.push_back(part_name);
        std::optional<JournalEntry> entry;
        if (resumed) {
            const RecordJournal::NoteState state = journal_.note_state(part_name);
            if (state == RecordJournal::NoteState::recorded) continue;
            if (state == RecordJournal::NoteState::pending) {
                // Noted by the stopped try, which kept its copy first: it is
                // looked up, and appended only when it is not in the log.
                Result<std::optional<JournalEntry>> left = journal_.pending_entry(part_name);
                if (!left) return left.error();
                entry = std::move(left.value());
            }
        }
        // A copy before its record, so a record never names a file that is
        // not there; but a claimed file kept whole goes there as the claim
        // retires, after its record, which a later try then finds.
        if (keep && !piece.whole_file && !entry) {
            Result<bool> made = os::make_directory(path(rejected_folder, ""));
            if (!made) return made.error();
            if (made.value()) {
                Status synced = os::sync_directory(root_);
                if (!synced) return synced.error();
            }
            Status stored = replace_file(path(rejected_folder, part_name), piece.text, Durability::durable);
            if (!stored) return stored.error();
        }
        if (!entry) {
            entry.emplace();
            TransferRecord& record = entry->record;
            record.time = std::chrono::system_clock::now();
            record.program = piece.label;
            record.bytes = bytes;
            record.sha256 = sha256;
            record.outcome = TransferRecord::Outcome::rejected;
            record.reason = std::string(reason_code(piece.reason));
            record.kept_as = kept_as;
            record.source = TransferRecord::Source::folder;
            record.detail = piece.why;
            entry->key = part_name;
        }
        entry->keep_note = true;
        std::lock_guard housekeeping(housekeeping_);
        Status written = journal_.write(*entry);
        if (!written) return written.error();
        if (keep && !piece.whole_file) prune(rejected_folder, options_.rejected_keep);
    }

    // Retired: the claimed file goes, or is kept whole in rejected/.
    const bool kept_whole = keep && pieces.size() == 1 && pieces.front().whole_file;
    if (kept_whole) {
        Result<bool> made = os::make_directory(path(rejected_folder, ""));
        if (!made) return made.error();
        if (made.value()) {
            Status synced = os::sync_directory(root_);
            if (!synced) return synced.error();
        }
        const std::string kept = in_root(places.front());
        Status moved = os::rename(path(outbox_folder, current), kept);
        if (!moved) return moved.error();
        Status synced = os::sync_directory(path(rejected_folder, ""));
        if (!synced) return synced.error();
        std::lock_guard housekeeping(housekeeping_);
        prune(rejected_folder, options_.rejected_keep);
    } else {
        Status removed = os::remove_file(path(outbox_folder, current));
        if (!removed) return removed.error();
    }
    // The programs are handed out though the sync fails: it is tried again,
    // and until it works a power cut can bring the claim back, with them
    // held, as the settlement's own sync would show a delivered one.
    Status synced = os::sync_directory(folder);
    {
        std::lock_guard lock(mutex_);
        if (!synced) unsynced_folders_.insert(outbox_folder);
        held_.erase(parsed->number);
        for (const std::string& name : queued) {
            dropped_.insert(name);
            queue_.push_back(name);
        }
    }
    changed_.notify_all();
    if (!synced) {
        report_trouble("The outbox could not be updated: " + synced.error().description() + "\n");
    } else {
        // The claim is gone for good: its parts' notes have served. One that
        // cannot go now is removed by the next start.
        for (const std::string& part : recorded_parts) (void)journal_.forget(part);
    }
    return places;
}

}  // namespace ncbridge
