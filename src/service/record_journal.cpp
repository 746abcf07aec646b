#include "service/record_journal.h"

#include "base/os.h"
#include "base/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
#include <functional>
#include <limits>

namespace ncbridge {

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

namespace {

using Json = nlohmann::json;

// A note holds one record's line: a few hundred bytes, and the detail.
constexpr size_t note_limit = 1024 * 1024;

// A note: "<device> <inode> <offset>\n<line>", or "<line>" alone when the
// log had no place to give (inode 0).
std::string note_text(const LogPlace& place, std::string_view line) {
    if (place.inode == 0) return std::string(line);
    return std::to_string(place.device) + " " + std::to_string(place.inode) + " " + std::to_string(place.offset) +
           "\n" + std::string(line);
}

std::optional<std::pair<LogPlace, std::string>> parse_note(std::string_view text) {
    LogPlace place;
    if (!text.starts_with('{')) {
        uint64_t* fields[] = {&place.device, &place.inode, &place.offset};
        for (size_t i = 0; i < 3; ++i) {
            const auto number = leading_number(text);
            if (!number) return std::nullopt;
            *fields[i] = number->first;
            text.remove_prefix(number->second);
            if (text.empty() || text.front() != (i < 2 ? ' ' : '\n')) return std::nullopt;
            text.remove_prefix(1);
        }
        // Inode 0 names no file: looked up as a note of the line alone.
    }
    if (text.size() < 2 || text.front() != '{' || text.back() != '\n' || text.find('\n') != text.size() - 1) {
        return std::nullopt;
    }
    return std::pair{place, std::string(text)};
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the next piece of a file into `buffer`; 0 at its end.
using PieceReader = std::function<Result<size_t>(char* buffer, size_t size)>;

// True when the text `read` gives, from `offset` on, holds `line` as a line
// of its own: the byte before it is a line feed, or it is the first.
Result<bool> stream_holds(const PieceReader& read, bool at_start, std::string_view line, bool whole_line = true) {
    const std::string needle = whole_line ? "\n" + std::string(line) : std::string(line);
    std::string window = at_start ? "\n" : "";
    // Read in pieces that overlap by the needle's length, so a log of any
    // size is searched in little memory.
    std::string piece(64 * 1024, '\0');
    for (;;) {
        Result<size_t> got = read(piece.data(), piece.size());
        if (!got) return got.error();
        if (got.value() == 0) return false;
        window.append(piece, 0, got.value());
        if (window.find(needle) != std::string::npos) return true;
        if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    }
}

Result<bool> plain_file_holds(int fd, const std::string& path, uint64_t offset, std::string_view line,
                              bool whole_line) {
    const bool at_start = offset == 0;
    uint64_t at = at_start ? 0 : offset - 1;
    return stream_holds(
        [&](char* buffer, size_t size) -> Result<size_t> {
            Result<size_t> got = os::read_at(fd, buffer, size, static_cast<off_t>(at), path);
            if (got) at += got.value();
            return got;
        },
        at_start, line, whole_line);
}

// A compressed copy holds the file's bytes at the same offsets.
Result<bool> compressed_file_holds(int fd, const std::string& path, uint64_t offset, std::string_view line,
                                   bool whole_line) {
    const int own = ::dup(fd);
    if (own < 0) return os::os_error(path, errno);
    gzFile file = ::gzdopen(own, "rb");
    if (file == nullptr) {
        ::close(own);
        return os::os_error(path, ENOMEM);
    }
    const bool at_start = offset == 0;
    uint64_t skip = at_start ? 0 : offset - 1;
    std::string discard(64 * 1024, '\0');
    Result<bool> holds = false;
    while (skip > 0) {
        const int got = ::gzread(file, discard.data(), static_cast<unsigned>(std::min<uint64_t>(skip, discard.size())));
        if (got <= 0) break;
        skip -= static_cast<uint64_t>(got);
    }
    if (skip == 0) {
        holds = stream_holds(
            [&](char* buffer, size_t size) -> Result<size_t> {
                const int got = ::gzread(file, buffer, static_cast<unsigned>(size));
                // A damaged or cut copy holds what could be read of it.
                return got < 0 ? 0 : static_cast<size_t>(got);
            },
            at_start, line, whole_line);
    }
    ::gzclose(file);
    return holds;
}

bool is_at(const struct stat& info, const LogPlace& place) {
    return static_cast<uint64_t>(info.st_dev) == place.device && static_cast<uint64_t>(info.st_ino) == place.inode;
}

std::chrono::system_clock::time_point parse_utc(const std::string& text, bool& ok) {
    std::tm utc{};
    char zone = 0;
    ok = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                     &utc.tm_min, &utc.tm_sec, &zone) == 7 &&
         zone == 'Z';
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&utc));
}

}  // namespace

std::optional<TransferRecord> parse_transfer_record(std::string_view line) {
    const Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto text_of = [&](const char* field) -> std::optional<std::string> {
        const auto it = json.find(field);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto count_of = [&](const char* field) -> std::optional<uint64_t> {
        const auto it = json.find(field);
        if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<uint64_t>();
    };
    TransferRecord record;
    const std::optional<std::string> time = text_of("time");
    const std::optional<uint64_t> bytes = count_of("bytes");
    const std::optional<uint64_t> tries = count_of("tries");
    const std::optional<std::string> sha256 = text_of("sha256");
    const std::optional<std::string> outcome = text_of("outcome");
    if (!time || !bytes || !tries || !sha256 || !outcome) return std::nullopt;
    bool time_ok = false;
    record.time = parse_utc(*time, time_ok);
    if (!time_ok || (*outcome != "delivered" && *outcome != "rejected")) return std::nullopt;
    record.program = text_of("program");
    record.bytes = *bytes;
    record.sha256 = *sha256;
    record.outcome = *outcome == "delivered" ? TransferRecord::Outcome::delivered : TransferRecord::Outcome::rejected;
    record.reason = text_of("reason");
    record.tries = static_cast<uint32_t>(*tries);
    record.kept_as = text_of("kept_as").value_or("");
    record.queued_as = text_of("queued_as");
    record.source = text_of("source") == "folder" ? TransferRecord::Source::folder : TransferRecord::Source::line;
    record.detail = text_of("detail");
    return record;
}

namespace {

// Looks for `text` from `place` on in the file of that identity and in every
// rotated copy of the log in its folder.
Result<bool> search_log_folder(const std::string& log_path, const LogPlace& place, std::string_view text,
                               bool whole_line) {
    const std::string folder = folder_of(log_path);
    const std::string log_name = base_name(log_path);
    Result<std::vector<std::string>> names = os::list_directory(folder);
    if (!names) return names.error();
    for (const std::string& name : names.value()) {
        const bool rotated_copy = name == log_name || (name.size() > log_name.size() && name.starts_with(log_name) &&
                                                       (name[log_name.size()] == '.' || name[log_name.size()] == '-'));
        const std::string candidate = folder + "/" + name;
        Result<struct stat> seen = os::link_status(candidate);
        if (!seen || !S_ISREG(seen.value().st_mode)) continue;
        if (!rotated_copy && !is_at(seen.value(), place)) continue;
        Result<os::FileDescriptor> file = os::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!file) {
            // Rotated away since it was listed.
            if (os::last_errno() == ENOENT) continue;
            return file.error();
        }
        Result<struct stat> status = os::file_status(file.value().get(), candidate);
        if (!status) return status.error();
        if (!S_ISREG(status.value().st_mode)) continue;
        const bool compressed = name.ends_with(".gz") && !is_at(status.value(), place);
        Result<bool> holds =
            compressed ? compressed_file_holds(file.value().get(), candidate, place.offset, text, whole_line)
                       : plain_file_holds(file.value().get(), candidate, place.offset, text, whole_line);
        if (!holds || holds.value()) return holds;
    }
    return false;
}

}  // namespace

Result<bool> log_folder_holds(const std::string& log_path, const LogPlace& place, std::string_view line) {
    return search_log_folder(log_path, place, line, true);
}

Result<bool> log_folder_mentions(const std::string& log_path, std::string_view text) {
    // No file has the identity (0, 0): every rotated copy, from its start.
    return search_log_folder(log_path, LogPlace{}, text, false);
}

std::string RecordJournal::in_root(std::string_view name) const {
    return root_ == "." ? std::string(name) : root_ + "/" + std::string(name);
}

std::string RecordJournal::log_path() const { return in_root(transfer_log_file); }

std::string RecordJournal::note_path(std::string_view key, NoteState state) const {
    return in_root(std::string(state == NoteState::recorded ? recorded_note_prefix : record_note_prefix) +
                   std::string(key));
}

RecordJournal::NoteState RecordJournal::note_state(std::string_view key) const {
    if (os::link_status(note_path(key, NoteState::recorded))) return NoteState::recorded;
    if (os::link_status(note_path(key, NoteState::pending))) return NoteState::pending;
    return NoteState::none;
}

Result<std::optional<JournalEntry>> RecordJournal::pending_entry(std::string_view key) const {
    const std::string path = note_path(key, NoteState::pending);
    Result<std::string> text = read_whole_file(path.c_str(), note_limit, Links::refuse);
    if (!text) {
        if (os::last_errno() == ENOENT) return std::optional<JournalEntry>();
        return text.error();
    }
    // Written whole by its rename, so never torn: one that does not parse
    // is not one of ours.
    const auto parsed = parse_note(text.value());
    if (!parsed) return std::optional<JournalEntry>();
    JournalEntry entry;
    entry.key = std::string(key);
    entry.place = parsed->first;
    entry.line = parsed->second;
    entry.noted = true;
    if (std::optional<TransferRecord> record = parse_transfer_record(entry.line)) entry.record = std::move(*record);
    entry.step = JournalEntry::Step::check;
    return std::optional<JournalEntry>(std::move(entry));
}

Result<std::vector<std::string>> RecordJournal::keys(NoteState state) const {
    Result<std::vector<std::string>> names = os::list_directory(root_);
    if (!names) return names.error();
    const std::string_view prefix = state == NoteState::recorded ? recorded_note_prefix : record_note_prefix;
    std::vector<std::string> found;
    for (const std::string& name : names.value()) {
        if (name.starts_with(prefix) && name.size() > prefix.size()) found.push_back(name.substr(prefix.size()));
    }
    return found;
}

Status RecordJournal::forget(std::string_view key) {
    for (NoteState state : {NoteState::pending, NoteState::recorded}) {
        Status removed = os::remove_file(note_path(key, state));
        if (!removed && os::last_errno() != ENOENT) return removed;
    }
    return success();
}

Status RecordJournal::write(JournalEntry& entry, JournalEntry::Step until) {
    using Step = JournalEntry::Step;
    while (entry.step != until && entry.step != Step::done) {
        switch (entry.step) {
            case Step::check: {
                Status checked = check(entry);
                if (!checked) return checked;
                break;
            }
            case Step::note: {
                Status noted = note(entry);
                if (!noted) return noted;
                break;
            }
            case Step::append: {
                if (!entry.log) {
                    entry.step = Step::note;
                    break;
                }
                bool written = false;
                Status appended = entry.log->append(entry.line, written);
                entry.log.reset();
                // In the file to stay, even when its sync failed: it is
                // synced again, never appended again.
                if (written && record_written_) record_written_(entry.line);
                if (!appended) {
                    // A line in the file whose sync failed is synced again,
                    // never appended twice; one cut away again is noted and
                    // appended anew.
                    entry.step = written ? Step::sync : Step::note;
                    return appended;
                }
                entry.step = Step::settle;
                // Durable now: settled in the same step.
                Status settled = settle(entry);
                if (!settled) return settled;
                break;
            }
            case Step::sync: {
                Status synced = sync_transfer_log(log_path().c_str());
                if (!synced) return synced;
                entry.step = Step::settle;
                break;
            }
            case Step::settle: {
                Status settled = settle(entry);
                if (!settled) return settled;
                break;
            }
            case Step::done: break;
        }
    }
    return success();
}

// The note first, with the log file opened: the line goes to the file the
// note names even when logrotate moves it in between. A log that cannot be
// opened gets a note of the line alone, so the record is on the disk in
// some form before anything that names it is.
Status RecordJournal::note(JournalEntry& entry) {
    if (entry.line.empty()) entry.line = format_transfer_record(entry.record);
    if (entry.key.empty()) entry.key = os::unique_name_part();
    entry.log.reset();
    Result<TransferLogAppend> log = TransferLogAppend::open(log_path().c_str());
    // The note in place is looked up wherever the line goes: it is not
    // written again for every try to open the log.
    if (!log && entry.noted) return log.error();
    const LogPlace place = log ? log.value().place() : LogPlace{};
    Status written = replace_file(note_path(entry.key, NoteState::pending), note_text(place, entry.line),
                                  Durability::durable);
    if (written) entry.noted = true;
    if (!log) return log.error();
    // Whoever keeps the note tells by it later whether the record was
    // written: without one, the record must wait, as it must when the disk
    // holds something that names it (a note whose folder's sync failed may
    // be lost to a power cut, the thing that names the record not). A
    // record of its own goes in without; its note may be in place all the
    // same (only the folder's sync failed), and goes once the record is
    // written, like any other.
    if (!written && (entry.keep_note || entry.note_required)) return written;
    entry.place = place;
    entry.log.emplace(std::move(log).value());
    entry.step = JournalEntry::Step::append;
    return success();
}

Status RecordJournal::check(JournalEntry& entry) {
    Result<bool> holds = log_folder_holds(log_path(), entry.place, entry.line);
    if (!holds) return holds.error();
    if (holds.value()) {
        if (record_written_) record_written_(entry.line);
        entry.step = JournalEntry::Step::settle;
        return success();
    }
    // Noted, never appended: a receipt noted before it was kept may never
    // have reached the file its record names.
    if (!entry.record.queued_as && !entry.record.kept_as.empty() && !os::link_status(in_root(entry.record.kept_as))) {
        if (parse_transfer_record(entry.line)) {
            entry.record.kept_as.clear();
            entry.line = format_transfer_record(entry.record);
            // The line without the file may be in already: its run wrote it
            // after the file could not be kept, and stopped before its note
            // (which it could not write again) went.
            return check(entry);
        }
    }
    entry.step = JournalEntry::Step::note;
    return success();
}

// The record is durable: its note says so in the same step, by a rename
// made durable, or goes. A note that cannot go now is removed again until
// it goes: the log it names may be rotated away before the next start,
// which then looks for the record in every rotated copy.
Status RecordJournal::settle(JournalEntry& entry) {
    const std::string pending = note_path(entry.key, NoteState::pending);
    if (entry.keep_note) {
        Status renamed = os::rename(pending, note_path(entry.key, NoteState::recorded));
        if (!renamed && os::last_errno() != ENOENT) return renamed;
        Status synced = os::sync_directory(root_);
        if (!synced) return synced;
    } else {
        Status removed = os::remove_file(pending);
        if (!removed && os::last_errno() != ENOENT) return removed;
    }
    entry.step = JournalEntry::Step::done;
    return success();
}

}  // namespace ncbridge
