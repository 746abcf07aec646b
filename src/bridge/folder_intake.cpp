#include "bridge/folder_intake.h"

#include "base/console.h"
#include "bridge/dropped_file.h"
#include "framing/nc_program.h"
#include "base/text_escape.h"
#include "base/text_file.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ncbridge {
namespace {

// Renames of the bridge's own whose second half is still to come: the two
// halves usually arrive together, so a few are plenty.
constexpr size_t own_renames_remembered = 64;
// The wait for events is cut this often only to begin it again.
constexpr std::chrono::seconds longest_wait{60};

std::string bytes_text(uint64_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

std::string describe(const std::optional<std::string>& label, uint64_t size, const char* unnamed) {
    if (label) return "program " + *label;
    return std::string(unnamed) + " of " + bytes_text(size);
}

// The file's path below the working directory as one line of the journal
// can hold it: a name may have any bytes but '/' and NUL.
std::string shown_path(const std::string& name) { return std::string(outbox_folder) + "/" + shown_name(name); }

std::string shown_claim(const std::string& claim) {
    std::optional<std::string> name = Outbox::claimed_from(claim);
    return shown_path(name ? *name : claim);
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// What a claimed file yields, in order. A file too large to hold, and one
// with no program text at all, is kept whole: nothing a person put there
// goes without a copy and a record.
std::vector<Outbox::DroppedPiece> pieces_of(const DroppedFile& file, const std::vector<Receipt>& receipts,
                                            size_t limit) {
    std::vector<Outbox::DroppedPiece> pieces;
    if (file.bytes > file.text.size()) {
        Outbox::DroppedPiece whole;
        whole.label = program_label(file.text);
        whole.reason = RejectReason::too_large;
        whole.why = "at least " + std::to_string(limit) + " bytes";
        whole.whole_file = true;
        whole.bytes = file.bytes;
        whole.sha256 = file.sha256;
        pieces.push_back(std::move(whole));
        return pieces;
    }
    for (const Receipt& receipt : receipts) {
        Outbox::DroppedPiece piece;
        piece.program = receipt.complete;
        piece.text = receipt.text;
        piece.label = program_label(receipt.text);
        piece.reason = receipt.reason;
        if (!receipt.complete) piece.why = failure_text(receipt);
        pieces.push_back(std::move(piece));
    }
    if (pieces.empty()) {
        Outbox::DroppedPiece whole;
        whole.text = file.text;
        whole.reason = RejectReason::incomplete;
        whole.why = "no program in it, only leader bytes";
        pieces.push_back(std::move(whole));
    }
    return pieces;
}

}  // namespace

FolderIntake::FolderIntake(Outbox& outbox, BridgeEvents& events, size_t program_limit,
                           std::chrono::milliseconds unchanged_for)
    : outbox_(outbox),
      events_(events),
      program_limit_(program_limit),
      unchanged_for_(unchanged_for),
      folder_(outbox.root() == "." ? std::string(outbox_folder) : outbox.root() + "/" + outbox_folder) {}

uint32_t FolderIntake::watch_mask() {
    return IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ONLYDIR;
}

void FolderIntake::take_waiting(SteadyTime now) {
    Result<std::vector<std::string>> names = os::list_directory(folder_);
    if (!names) {
        console::err("Files put into " + std::string(outbox_folder) +
                     "/ could not be looked for: " + names.error().description() + "\n");
        return;
    }
    // Claimed ones first: they were put there before any that wait.
    take_claims(now);
    std::sort(names.value().begin(), names.value().end());
    for (const std::string& name : names.value()) {
        if (unchanged_for_.count() == 0) {
            take(name, now);
        } else {
            settle(name, now);
        }
    }
}

// Whether a file is still being written cannot be asked; that it has not
// changed for a while is the best sign there is.
void FolderIntake::settle(const std::string& name, SteadyTime now) {
    // Erased when it is no longer one to wait for: no deadline stays behind.
    if (!outbox_.is_dropped_file_name(name)) {
        settling_.erase(name);
        return;
    }
    Result<struct stat> status = os::link_status(folder_ + "/" + name);
    if (!status) {
        settling_.erase(name);
        return;
    }
    if (!S_ISREG(status.value().st_mode)) {
        take(name, now);
        return;
    }
    const auto bytes = static_cast<uint64_t>(status.value().st_size);
    auto found = settling_.find(name);
    if (found == settling_.end()) {
        settling_[name] = Settling{bytes, status.value().st_mtim, now};
        return;
    }
    Settling& seen = found->second;
    if (seen.bytes != bytes || !same_time(seen.changed, status.value().st_mtim)) {
        seen = Settling{bytes, status.value().st_mtim, now};
        return;
    }
    if (now - seen.since >= unchanged_for_) take(name, now, true);
}

void FolderIntake::pass_time(SteadyTime now) {
    if (retry_claims_ && now >= *retry_claims_) take_claims(now);
    std::set<std::string> due;
    for (const auto& [name, when] : retry_files_) {
        if (now >= when) due.insert(name);
    }
    for (const auto& [name, seen] : settling_) {
        if (now - seen.since >= unchanged_for_) due.insert(name);
    }
    for (const std::string& name : due) {
        if (retry_files_.contains(name)) {
            take(name, now, false);
        } else {
            settle(name, now);
        }
    }
}

std::optional<SteadyTime> FolderIntake::deadline() const {
    std::optional<SteadyTime> next = retry_claims_;
    auto sooner = [&next](SteadyTime when) {
        if (!next || when < *next) next = when;
    };
    for (const auto& entry : retry_files_) sooner(entry.second);
    for (const auto& entry : settling_) sooner(entry.second.since + unchanged_for_);
    return next;
}

void FolderIntake::handle_event(uint32_t mask, uint32_t cookie, const std::string& name, SteadyTime now) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: what they told of is in the folder.
        own_renames_.clear();
        take_waiting(now);
        return;
    }
    if ((mask & (IN_IGNORED | IN_UNMOUNT)) != 0) {
        if (!watch_lost_) {
            console::err(std::string(outbox_folder) +
                         "/ is no longer watched (it was removed or its file system unmounted): files put into it "
                         "are taken when the bridge starts again\n");
        }
        watch_lost_ = true;
        return;
    }
    if (name.empty()) return;
    if ((mask & IN_MOVED_FROM) != 0) {
        if (name.starts_with(temporary_file_prefix)) {
            own_renames_.push_back(cookie);
            if (own_renames_.size() > own_renames_remembered) own_renames_.pop_front();
        }
        return;
    }
    if ((mask & IN_MOVED_TO) != 0) {
        const auto own = std::find(own_renames_.begin(), own_renames_.end(), cookie);
        if (own != own_renames_.end()) {
            own_renames_.erase(own);
            return;
        }
        take(name, now);
        return;
    }
    if ((mask & IN_CLOSE_WRITE) != 0) {
        take(name, now);
        return;
    }
    if ((mask & IN_CREATE) != 0) take_created(name, now);
}

// A new name that no close or move will follow: a hard link to a file that
// is complete already, or something that is not a file to read.
void FolderIntake::take_created(const std::string& name, SteadyTime now) {
    if (!outbox_.is_dropped_file_name(name)) return;
    Result<struct stat> status = os::link_status(folder_ + "/" + name);
    if (!status) return;
    if (S_ISREG(status.value().st_mode) && status.value().st_nlink == 1) return;  // being written
    take(name, now);
}

void FolderIntake::take(const std::string& name, SteadyTime now) { take(name, now, false); }

void FolderIntake::take(const std::string& name, SteadyTime now, bool settled) {
    settling_.erase(name);
    retry_files_.erase(name);
    if (!outbox_.is_dropped_file_name(name)) return;
    const std::string shown = shown_path(name);
    // Looked at, and opened once, before it is claimed: what cannot be read,
    // or is no file to read, stays where its owner put it.
    Result<DroppedFile> looked = look_at_dropped_file(folder_ + "/" + name);
    if (looked && looked.value().kind == DroppedFile::Kind::regular && looked.value().bytes > 0) {
        // A close, a touch or a second handle says nothing while a writer
        // still holds the file: it is taken at the writer's own close, or
        // once it stood still and nobody holds it for writing. Where the
        // kernel cannot tell, standing still is all there is to go by.
        const os::Writers writers = looked.value().writers;
        if (writers == os::Writers::some ||
            (writers == os::Writers::unknown && !settled && unchanged_for_.count() > 0)) {
            settling_[name] = Settling{looked.value().bytes, looked.value().changed, now};
            return;
        }
        Result<std::string> claimed = outbox_.claim_dropped(name);
        if (claimed) {
            if (!take_claim(claimed.value(), now)) retry_claims_ = now + take_retry_interval;
            return;
        }
        if (os::last_errno() == ENOENT) looked = DroppedFile{};
        else looked = claimed.error();
    }
    if (!looked) {
        failed(shown, looked.error());
        retry_files_[name] = now + take_retry_interval;
        return;
    }
    const DroppedFile& file = looked.value();
    switch (file.kind) {
        case DroppedFile::Kind::gone:
            if (failing_.erase(shown) > 0) console::err("No longer trying to take " + shown + ": it is gone\n");
            return;
        case DroppedFile::Kind::not_regular:
            succeeded(shown);
            console::err("Refused " + shown + ": " + std::string(file.type) +
                         ", not a regular file; it is left where it is\n");
            return;
        case DroppedFile::Kind::regular: break;
    }
    succeeded(shown);
    console::err("Left " + shown + " where it is: it is empty\n");
}

void FolderIntake::take_claims(SteadyTime now) {
    retry_claims_.reset();
    Result<std::vector<std::string>> names = os::list_directory(folder_);
    std::vector<std::string> claims;
    if (names) {
        for (std::string& name : names.value()) {
            if (Outbox::is_claim_name(name)) claims.push_back(std::move(name));
        }
    }
    // Their numbers are of one width: the oldest first.
    std::sort(claims.begin(), claims.end());
    bool all_taken = names.ok();
    for (const std::string& claim : claims) all_taken = take_claim(claim, now) && all_taken;
    if (!names) failed(std::string(outbox_folder) + "/", names.error());
    if (!all_taken) retry_claims_ = now + take_retry_interval;
}

bool FolderIntake::take_claim(const std::string& claim, SteadyTime) {
    const std::string shown = shown_claim(claim);
    Result<DroppedFile> read = read_dropped_file(outbox_.claimed_path(claim), program_limit_);
    if (!read) {
        failed(shown, read.error());
        return false;
    }
    DroppedFile& file = read.value();
    // Written to since it was claimed, through a descriptor opened before:
    // read again, whole, once it stands still; the writer's bytes land in
    // the claimed file all the same.
    if (file.kind == DroppedFile::Kind::regular && file.bytes > 0 && !file.settled) return false;
    // Changed under the claim by someone who knew its name: the file they
    // put there is theirs again, under the name it had, if that is free.
    if (file.kind != DroppedFile::Kind::regular || file.bytes == 0) {
        std::optional<std::string> name = Outbox::claimed_from(claim);
        if (file.kind != DroppedFile::Kind::gone && name && !os::link_status(folder_ + "/" + *name)) {
            (void)os::rename(outbox_.claimed_path(claim), folder_ + "/" + *name);
        }
        return true;
    }
    const std::vector<Receipt> receipts =
        file.bytes > file.text.size() ? std::vector<Receipt>{} : receipts_in_text(file.text, program_limit_);
    const std::vector<Outbox::DroppedPiece> pieces = pieces_of(file, receipts, program_limit_);
    Result<std::vector<std::string>> places = outbox_.take_claimed(claim, pieces);
    if (!places) {
        failed(shown, places.error());
        return false;
    }
    succeeded(shown);
    report(shown, pieces, places.value());
    return true;
}

void FolderIntake::report(const std::string& shown, const std::vector<Outbox::DroppedPiece>& pieces,
                          const std::vector<std::string>& places) {
    for (size_t k = 0; k < pieces.size(); ++k) {
        const Outbox::DroppedPiece& piece = pieces[k];
        if (piece.program) {
            const std::string what = describe(piece.label, piece.text.size(), "a program");
            console::err("Took " + what + " from " + shown + ", queued as " + places[k] + "\n");
            events_.program_taken(piece.label, piece.text.size(), outbox_.waiting());
            continue;
        }
        const uint64_t bytes = piece.whole_file ? piece.bytes : piece.text.size();
        const char* unnamed = pieces.size() == 1 ? "a file" : "a text";
        console::err("Rejected " + describe(piece.label, bytes, unnamed) + " from " + shown + ": " + piece.why +
                     (places[k].empty() ? "; removed, as rejected/ keeps none" : "; kept as " + places[k]) + "\n");
        TransferOutcome outcome;
        outcome.program = piece.label;
        outcome.reason = piece.reason;
        outcome.why = piece.why;
        outcome.kept_as = places[k];
        outcome.recorded = true;
        events_.outcome(outcome, outbox_.waiting());
    }
}

void FolderIntake::failed(const std::string& shown, const Error& error) {
    if (!failing_.insert(shown).second) return;
    // An error that begins with the file's path names it once, as every
    // other line shows it, controls and all.
    std::string why = error.description();
    const size_t colon = why.find(": ");
    if (colon != std::string::npos && why.compare(0, folder_.size() + 1, folder_ + "/") == 0) why.erase(0, colon + 2);
    console::err("Could not take " + shown + ": " + why + "; tried again every " +
                 std::to_string(take_retry_interval.count()) + " s while it is there\n");
}

void FolderIntake::succeeded(const std::string& shown) { failing_.erase(shown); }

void run_folder_intake(Outbox& outbox, const os::Wakeup& wake, BridgeEvents& events, size_t program_limit) {
    FolderIntake intake(outbox, events, program_limit);
    const std::string folder = outbox.root() == "." ? std::string(outbox_folder) : outbox.root() + "/" + outbox_folder;
    // Until the next thing the intake has to do, and never past it.
    auto until_due = [&intake] {
        const std::optional<SteadyTime> due = intake.deadline();
        if (!due) return std::chrono::milliseconds(longest_wait);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), longest_wait);
    };
    auto wait_for_stop = [&] {
        while (!wake.wait(until_due())) intake.pass_time(std::chrono::steady_clock::now());
    };
    // Watched before it is looked through, so nothing put there meanwhile
    // is missed; what is seen twice is taken once, being gone the second time.
    Result<os::FileDescriptor> watch = os::watch_folder(folder, FolderIntake::watch_mask());
    if (!watch) {
        console::err(std::string(outbox_folder) + "/ cannot be watched (" + watch.error().description() +
                     "): files put into it are taken when the bridge starts\n");
    }
    intake.take_waiting();
    if (!watch) return wait_for_stop();
    const int fd = watch.value().get();
    // Room for many events at once; inotify never splits one.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        Result<os::Readiness> ready = os::wait_readable_or_woken(fd, wake.descriptor(), until_due(), folder);
        Result<size_t> got = size_t{0};
        if (ready && ready.value() == os::Readiness::woken) return;
        intake.pass_time(std::chrono::steady_clock::now());
        if (ready && ready.value() == os::Readiness::timed_out) continue;
        if (ready) got = os::read_some(fd, buffer, sizeof buffer, folder);
        if (ready && !got && os::last_errno() == EAGAIN) continue;
        if (!ready || !got) {
            const Error& error = !ready ? ready.error() : got.error();
            console::err(std::string(outbox_folder) + "/ is no longer watched (" + error.description() +
                         "): files put into it are taken when the bridge starts again\n");
            return wait_for_stop();
        }
        for (size_t at = 0; at + sizeof(inotify_event) <= got.value();) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            const size_t length = std::min<size_t>(event.len, got.value() - at - sizeof event);
            intake.handle_event(event.mask, event.cookie, std::string(name, ::strnlen(name, length)));
            at += sizeof event + event.len;
        }
    }
}

}  // namespace ncbridge
