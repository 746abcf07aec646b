// The durable queue between the side that receives programs and the side
// that delivers them: the folder outbox/ in the working directory, with
// archive/ for what was delivered and rejected/ for what never will be, and
// transfers.log for the record of each program's fate.
//
// A program is written whole under a temporary name, synced and renamed into
// outbox/ before anyone is told of it, so a crash or a power cut loses
// nothing that was announced, and leaves at most temporary files, removed at
// the next start. Names begin with a sequence number that is never used
// twice in the working directory, so the oldest comes first, also for what
// an earlier run left behind.
//
// A program whose fate is known is settled in three steps, each durable
// before the next begins, so that a crash between any two leaves a state
// the next start finishes without offering the program again:
//   1. it is renamed in outbox/ to a name that is never queued
//      ("outbox/0000000042-O1234.nc.delivered", ".duplicate", ".refused"),
//      the moment its fate is known and before anything slow; until this
//      mark is on the disk, nothing further is delivered;
//   2. its record is appended to transfers.log, naming it by "queued_as",
//      through the record journal, which notes it first and says, in the
//      step that makes it durable, that it is written;
//   3. it is moved to archive/ or rejected/, or removed when that folder
//      keeps none, and the oldest beyond the folder's retention are pruned.
// A step that fails is tried again by finish_pending() and at the next start.
// The queue (numbers, put, take) is outbox.cpp, the settlement
// outbox_settlement.cpp, the names they share outbox_names.h.
// A queued file that someone removed is settled once, as removed, and the
// queue moves on.
//
// Someone may also put a program into outbox/ (see FolderIntake): the file
// is claimed first, by renaming it to a private hidden name, and what it
// yields is queued exactly once whatever stops the bridge meanwhile (see
// outbox_claims.cpp). An empty marker ".ncbridge.dropped.<queued name>"
// beside a program queued from such a file, made durable with it, tells a
// later start that the program came from the folder; it goes once the
// program's record is written.
#pragma once

#include "base/os.h"
#include "framing/program_framing.h"
#include "base/result.h"
#include "service/record_journal.h"
#include "service/transfer_log.h"
#include "service/working_directory.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge {

// The mode outbox/ is made with, whatever the umask: users in the bridge's
// group may put programs into it, no one else. Not set-group-ID, which would
// make what they put there the group's whatever their umask: a service
// with RestrictSUIDSGID= may not set that bit, the package does.
inline constexpr mode_t outbox_folder_mode = 0770;

struct OutboxOptions {
    // Programs archive/ keeps, and programs and receipts rejected/ keeps,
    // the newest first; 0 keeps none.
    size_t archive_keep = 1000;
    size_t rejected_keep = 1000;
    // No queued file is read past this size.
    size_t program_limit = max_program_size;
};

// How the delivery of the oldest program ended.
struct Settlement {
    // `removed`: its file was gone from outbox/ when it was to be delivered.
    enum class Outcome { delivered, duplicate, refused, removed };
    Outcome outcome = Outcome::delivered;
    std::optional<std::string> label;  // its number or name, when it has one
    unsigned tries = 0;                // downloads begun
};

class Outbox {
public:
    // Takes the working directory for this bridge alone (another holding it
    // gives an error of kind in_use), creates the folders under `root` where
    // missing, removes the temporary files an interrupted run left there and
    // in `root`, finishes the settlements it left unfinished and queues the
    // programs it left waiting.
    static Result<std::unique_ptr<Outbox>> open(std::string root, OutboxOptions options = {},
                                                RecordWritten record_written = {});

    // Receiving side. Stores a complete program; returns its path below
    // the root ("outbox/0000000042-O1234.nc"). A program is stored, and
    // queued, only once its folder is synced: when that sync fails, put()
    // fails, and the caller offers the same program again before any other.
    //
    // `before_storing`, when given, is called with the program's name in
    // outbox/ once it is chosen and before the program is stored under it
    // (a copy kept elsewhere says by it under which name it was stored);
    // its failure fails the put.
    using BeforeStoring = std::function<Status(const std::string& queued_name)>;
    Result<std::string> put(std::string_view program, const std::optional<std::string>& label,
                            const BeforeStoring& before_storing = {});
    // True when a program was stored under `queued_name` in outbox/
    // ("0000000042-O1234.nc"): it is queued or marked there, kept in
    // archive/ or rejected/, or its record is noted or written.
    Result<bool> was_stored(const std::string& queued_name) const;
    // Keeps a receipt that will not be delivered, as it came, and appends
    // its record to transfers.log, with `why` as its detail; returns its
    // path below the root ("rejected/..."), or "" when rejected/ keeps none.
    // The receipt goes there only once its record's note is on the disk:
    // until then it waits with its record, under the name returned.
    Result<std::string> keep_rejected(std::string_view raw, const std::optional<std::string>& label,
                                      RejectReason reason, std::string_view why);
    // Appends the record of a program or receipt that is nowhere kept (one
    // lost, say), trying again until it is written.
    void record(TransferRecord record);

    // ---- The folder side: files that someone put into outbox/ -------------
    // (outbox_claims.cpp, but for is_dropped_file_name)

    // True when the file `name` there is one: not hidden (as the outbox's
    // temporary files, markers and claims are), not marked for settlement,
    // and not a name this outbox stored or queued itself.
    bool is_dropped_file_name(const std::string& name) const;
    // True for the name of a claimed file (see claim_dropped).
    static bool is_claim_name(std::string_view name);
    // The name the claimed file had in outbox/ when the claim's name could
    // hold it.
    static std::optional<std::string> claimed_from(std::string_view claim);
    // Claims the dropped file `name`: renames it to a private hidden name in
    // outbox/, from which nothing but take_claimed reads, and returns that
    // name. A file of the same name put there later is a new file.
    Result<std::string> claim_dropped(const std::string& name);
    // The path of a claimed file, to read it.
    std::string claimed_path(const std::string& claim) const;

    // One part of a claimed file, in the order of the file: a program to
    // queue, or bytes to keep in rejected/ with their record.
    struct DroppedPiece {
        bool program = false;
        std::string_view text;  // the program's text, or the bytes to keep
        std::optional<std::string> label;
        RejectReason reason = RejectReason::incomplete;  // not a program: why
        std::string why;
        // Not a program: keep the claimed file itself, too large to be
        // held; `bytes` and `sha256` describe it, `text` is unused.
        bool whole_file = false;
        uint64_t bytes = 0;
        std::string sha256;
    };
    // Queues or keeps every piece of the claimed file `claim`, in order, and
    // retires the claim; exactly once, also when an earlier call or run was
    // stopped part way (call it again with the same pieces). Returns, per
    // piece, where it went ("outbox/...", "rejected/...", or "" when
    // rejected/ keeps none). The programs are handed to delivery only once
    // the claim is retired.
    Result<std::vector<std::string>> take_claimed(const std::string& claim, const std::vector<DroppedPiece>& pieces);

    // Delivering side. Waits up to `up_to` for a program and returns the
    // oldest one's path (below the root, when the root is "."); nothing when
    // none came, or once stop() was called.
    std::optional<std::string> wait_for_oldest(std::chrono::milliseconds up_to);
    // Settles the oldest program: it leaves the queue at once and is never
    // handed out again, whatever fails after. `text` is what was sent (for
    // the record), `detail` the text of the last failure (none for a
    // delivered program). Returns where the program is kept ("archive/...",
    // "rejected/..."), or "" when it is not kept; a step that fails is
    // reported on standard error and finished later.
    std::string settle_oldest(const Settlement& settlement, std::string_view text,
                              std::optional<std::string> detail = std::nullopt);
    // Tries again what could not be finished: folder syncs, settlements,
    // records. Says once on standard error when all is finished again.
    void finish_pending();
    // True while a settled program's mark is not on the disk: a crash now
    // would offer it again, so nothing further may be delivered.
    bool mark_unfinished() const;

    // Programs waiting, the one being delivered included.
    size_t waiting() const;

    // Sleeps up to `duration`; true when stop() ended the sleep.
    bool sleep_unless_stopped(std::chrono::milliseconds duration);
    void stop();
    bool stopped() const;

    const std::string& root() const { return root_; }
    size_t program_limit() const { return options_.program_limit; }

private:
    // Claims an earlier run left: holds back the programs they queued, to
    // be handed out once their claim is retired; returns the highest
    // sequence number they hold (outbox_claims.cpp).
    Result<uint64_t> recover_claims();
    // The queue's name of the program or receipt numbered `sequence`.
    std::string sequence_name(uint64_t sequence, const std::optional<std::string>& label,
                              const char* extension) const;
    // The sequence number of a name of the queue's form in outbox/.
    static std::optional<uint64_t> queued_sequence(std::string_view name);
    // Stores a rejected receipt in rejected/ and prunes the folder.
    Result<std::string> store_rejected(std::string_view raw, const std::optional<std::string>& label);
    // A settlement, or a record of its own, not finished yet. Its record
    // goes through the journal (service/record_journal.h), keyed by the
    // program's queued name: the note that says the record is written stays
    // until the program is moved on, so a start that finds the program
    // still marked knows, without any look-up, that its record is in.
    struct Unfinished {
        enum class Step {
            rebuild_record,  // found marked at a start, with no note: its record was never appended
            keep_receipt,    // a receipt to keep in rejected/ once its record's note is on the disk
            sync_receipt,    // the receipt is in rejected/, whose sync failed: its record waits for it
            mark,
            sync_mark,
            record,  // through the journal, until its note says it is written
            move,
            sync_move,
            forget_note,  // its program is moved on; the note has served
            done
        };
        std::string name;  // its name in outbox/ while it was queued; "" for a record of its own
        Settlement::Outcome outcome = Settlement::Outcome::delivered;
        Step step = Step::mark;
        // Its file was gone from outbox/ when it was to be marked.
        bool vanished = false;
        JournalEntry entry;
        // The receipt that waits for its note (keep_receipt).
        std::string receipt;
    };

    Outbox(std::string root, OutboxOptions options, RecordWritten record_written)
        : root_(std::move(root)), options_(options), journal_(root_, std::move(record_written)) {}
    std::string path(const char* folder, const std::string& name) const;
    std::string dropped_marker(const std::string& queued_name) const;
    std::string in_root(const std::string& name) const;
    // The next sequence number's name, once the number is reserved on the disk.
    Result<std::string> next_name(const std::optional<std::string>& label, const char* extension);
    // `count` numbers in a row, reserved on the disk; the first of them.
    Result<uint64_t> take_numbers(size_t count);
    // Reserves on the disk every number up to `last`, and a block beyond
    // the next when none is reserved. With numbering_ held (or alone, at
    // the start).
    Status reserve_numbers(uint64_t last);
    Status take_lock();
    Status read_recorded_sequence();
    // Writes a new file durably into `folder`: true. False when its name is
    // in place but the folder's sync failed (reported): a power cut may
    // still take it, so nothing may say it is kept until that sync is made.
    Result<bool> store(const char* folder, const std::string& name, std::string_view text);
    // Keeps a receipt in rejected/ once its record's note is on the disk;
    // its place there, or why it cannot be kept (its record then goes in
    // without it). Leaves the step at keep_receipt while the note is not
    // written.
    Result<std::string> keep_receipt(Unfinished& work, std::string_view receipt);
    // Queues a program whose name is durably in outbox/; its path below the root.
    Result<std::string> queue_stored(const std::string& name);
    // Takes the oldest name off the queue (its file stays where it is).
    std::optional<std::string> take_oldest();

    // Steps mark and sync_mark; needs no housekeeping_, so it is never kept
    // waiting by the other threads' slow work.
    Status make_mark(Unfinished& work);
    // Takes in the notes of records an earlier run left, after the claims:
    // those of a claim's parts are the claim's to finish. With
    // housekeeping_ held.
    Status recover_records();
    // True when `key`, a note's key, names a part of a claim an earlier run
    // left numbered and not retired.
    bool is_part_of_unretired_claim(const std::string& key) const;
    // With housekeeping_ held.
    Status advance(Unfinished& work);
    Status move_to_keeping(const Unfinished& work);
    void prune(const char* folder, size_t keep);
    void finish_unfinished();
    // Says once that something could not be finished, and once that all is.
    void report_trouble(const Unfinished& work, const Error& error);
    void report_trouble(const std::string& line);
    void report_if_finished();

    std::string root_;
    OutboxOptions options_;
    RecordJournal journal_;
    os::FileDescriptor lock_;
    // The numbers of the parts of claims an earlier run left numbered: first, count.
    std::vector<std::pair<uint64_t, size_t>> unretired_claims_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;  // names in outbox/, oldest first
    // Names of the queue's form this outbox gave files in outbox/, until
    // they are marked: told apart from files that someone put there.
    std::set<std::string> named_;
    // Programs queued from claimed files whose claim is not retired yet,
    // by claim number: stored, not handed out.
    std::map<uint64_t, std::vector<std::string>> held_;
    // The next claim's number: its own count, so claims leave no gaps in
    // the queue's numbers.
    uint64_t next_claim_ = 1;
    // Queued names of programs that came from the folder.
    std::set<std::string> dropped_;
    bool stopped_ = false;
    std::set<std::string> unsynced_folders_;
    // Names of settled programs whose mark is not on the disk yet.
    std::set<std::string> unmarked_;
    bool trouble_reported_ = false;

    // Serializes the steps of settlements, pruning and the sequence record.
    std::mutex housekeeping_;
    std::vector<Unfinished> unfinished_;

    // A program put() renamed into outbox/ whose folder's sync failed and
    // whose name could not be taken away again: not queued until that sync
    // succeeds. With intake_ held.
    struct UnsyncedPut {
        std::string name;
        std::string sha256;
    };
    std::optional<UnsyncedPut> unsynced_put_;

    // Held from a program's number until it is queued (receiving side and
    // folder), so numbers are queued in their order.
    std::mutex intake_;
    // The counter, and how far it is reserved on the disk.
    std::mutex numbering_;
    uint64_t next_sequence_ = 1;
    uint64_t reserved_sequence_ = 0;
};

}  // namespace ncbridge
