// The record journal: every record reaches transfers.log exactly once,
// whatever a crash, a power cut or logrotate does meanwhile.
//
// A record is noted before it is appended, in a small file of the working
// directory, ".ncbridge.record.<key>", in one of two forms:
//
//   "<device> <inode> <offset>\n<line>"  the log file by its identity, its
//                                        size before the record, the line;
//   "<line>"                             the line alone, when the log could
//                                        not be opened: the note never waits
//                                        for the log.
//
// The line is then appended and synced, and in the same step the note says
// so: it is renamed to ".ncbridge.recorded.<key>", for whoever must tell
// later that the record is written (a settlement until its program is moved
// on, a claim until it is retired), or it goes. So only a note of the first
// kind leaves a doubt, and only for a record that was on its way when the
// bridge stopped. A start settles that doubt by looking for the line in
// every file of the log's folder that can hold it: the file of the noted
// identity under whatever name logrotate gave it, and every rotated copy of
// the log (".1", "-20261217", compressed ".gz" ones too), from the noted
// offset on, or from their starts for a note of the line alone; the line is
// appended only when it is in none.
//
// The look-up cannot work when the log is copied and truncated in place
// (logrotate's copytruncate): the file keeps its identity while the noted
// offset lies past its new end. The shipped rotation moves the file.
#pragma once

#include "base/result.h"
#include "service/transfer_log.h"
#include "service/working_directory.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge {


// One record on its way into the log, advanced by RecordJournal::write.
struct JournalEntry {
    enum class Step {
        check,   // noted by an earlier run: looked up before it is appended
        note,    // to be noted, then appended
        append,
        sync,    // appended; the sync failed
        settle,  // durable: the note says so, or goes
        done
    };
    TransferRecord record;
    // Names its note, unique in the working directory; one is made up when
    // it is empty.
    std::string key;
    // The note stays, saying the record is written, until forget(key).
    bool keep_note = false;
    // The record does not go in without its note: something on the disk
    // names it already (a receipt kept in rejected/).
    bool note_required = false;
    // Its note is on the disk: whatever becomes of the record now, a start
    // finds it.
    bool noted = false;
    Step step = Step::note;
    std::string line;  // the record's line, once noted
    LogPlace place;    // where the note says it goes; none (inode 0) when the log could not be opened
    std::optional<TransferLogAppend> log;
};

// Told each record's line once it is in transfers.log to stay; again for
// one a start finds there, as the run that wrote it may have stopped before
// telling.
using RecordWritten = std::function<void(std::string_view record_line)>;

class RecordJournal {
public:
    explicit RecordJournal(std::string root, RecordWritten record_written = {})
        : root_(std::move(root)), record_written_(std::move(record_written)) {}

    // Advances `entry` until `until` (or done). Every record reaches
    // transfers.log through here. A step that fails is tried again by the
    // next call; a record whose note cannot be written waits for it when
    // its note is kept or required, and goes in without one otherwise. A
    // log that cannot be opened is no reason to wait for the note: the
    // note is written without the log's place, and the record waits.
    Status write(JournalEntry& entry, JournalEntry::Step until = JournalEntry::Step::done);

    enum class NoteState { none, pending, recorded };
    NoteState note_state(std::string_view key) const;
    // The entry a note of the first form describes, to be written on from
    // its check; nothing when there is no such note (or not one of ours).
    Result<std::optional<JournalEntry>> pending_entry(std::string_view key) const;
    // The keys of the notes an earlier run left, of each form.
    Result<std::vector<std::string>> keys(NoteState state) const;
    // Removes a record's note, of either form. A note left behind by a
    // failure here is found by a start, looked up, and goes.
    Status forget(std::string_view key);

    std::string log_path() const;

private:
    std::string in_root(std::string_view name) const;
    std::string note_path(std::string_view key, NoteState state) const;
    Status note(JournalEntry& entry);
    Status check(JournalEntry& entry);
    Status settle(JournalEntry& entry);

    std::string root_;
    RecordWritten record_written_;
};

// The number the text begins with, and how many digits it took; nothing
// when it begins with none or the number does not fit.
std::optional<std::pair<uint64_t, size_t>> leading_number(std::string_view text);

// The record a line of transfers.log holds, read with a JSON parser;
// nothing for a line that is no record.
std::optional<TransferRecord> parse_transfer_record(std::string_view line);

// True when the line `line` was appended at or after `place` to the log at
// `log_path`: looked for in the file of that identity, wherever in the log's
// folder it is, and in every rotated copy of the log there (any name that
// begins with the log's, compressed ones read through zlib). A place of
// inode 0 (none) names no file: every copy is read from its start.
Result<bool> log_folder_holds(const std::string& log_path, const LogPlace& place, std::string_view line);

// True when `text` is anywhere in the log at `log_path` or a rotated copy
// of it in its folder.
Result<bool> log_folder_mentions(const std::string& log_path, std::string_view text);

}  // namespace ncbridge
