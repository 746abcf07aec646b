/*
 * Finds transfer records in systemd journals, by program or by rejection since a given time. Both
 * searches run through one function, given a journal match, a filter and a test for when to stop.
 * It walks each location from the newest entry back, skips records already seen, builds a transfer
 * from each entry's fields and finally sorts the finds of the different locations together. A
 * location that cannot be opened or searched becomes a problem in the result, and the others are
 * still searched.
 */
#include "status/journal_search.h"

#include "base/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <set>

namespace ncbridge::status {
namespace {

using JournalHandle = std::unique_ptr<sd_journal, decltype(&sd_journal_close)>;

// The journal hands out "NAME=value" in memory that is valid only until the next read, so the
// value is copied: "NCBRIDGE_BYTES=512" gives "512". A field that is absent or cannot be read
// gives none; one with an empty value gives an empty string.
std::optional<std::string> field(sd_journal* journal, std::string_view name) {
    const void* data = nullptr;
    size_t length = 0;
    if (sd_journal_get_data(journal, std::string(name).c_str(), &data, &length) < 0) return std::nullopt;
    std::string_view text(static_cast<const char*>(data), length);
    if (text.size() <= name.size() || text[name.size()] != '=') return std::nullopt;
    return std::string(text.substr(name.size() + 1));
}

// The whole value must be a decimal number that fits 64 bits: "12x", "-1" and an empty value give
// none, not a partial number or 0.
std::optional<uint64_t> count_field(sd_journal* journal, std::string_view name) {
    const std::optional<std::string> text = field(journal, name);
    if (!text) return std::nullopt;
    uint64_t value = 0;
    const char* end = text->data() + text->size();
    auto [stop, failure] = std::from_chars(text->data(), end, value);
    if (text->empty() || failure != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::string last_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The transfer of the entry the journal stands at.
FoundTransfer transfer_at(sd_journal* journal, const std::string& location) {
    FoundTransfer found;
    found.from_journal = true;
    found.path = location;
    TransferEntry& entry = found.entry;
    // An entry with another outcome, or with none, counts as not delivered.
    entry.delivered = field(journal, "NCBRIDGE_OUTCOME") == "delivered";
    entry.program = field(journal, "NCBRIDGE_PROGRAM");
    entry.bytes = count_field(journal, "NCBRIDGE_BYTES");
    entry.sha256 = field(journal, "NCBRIDGE_SHA256");
    entry.reason = field(journal, "NCBRIDGE_REASON");
    entry.tries = count_field(journal, "NCBRIDGE_TRIES");
    entry.kept_as = field(journal, "NCBRIDGE_KEPT_AS");
    entry.queued_as = field(journal, "NCBRIDGE_QUEUED_AS");
    entry.source = field(journal, "NCBRIDGE_SOURCE");
    entry.detail = field(journal, "NCBRIDGE_DETAIL");
    // The record's own time; a copy sent again after a crash came later.
    std::optional<TimePoint> time;
    if (const std::optional<std::string> text = field(journal, "NCBRIDGE_TIME")) time = parse_utc_timestamp(*text);
    uint64_t sent = 0;
    // The time the journal received the entry serves only when the record's own is absent or
    // cannot be parsed.
    if (!time && sd_journal_get_realtime_usec(journal, &sent) >= 0) {
        time = TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(sent)));
    }
    // With neither time the clock's epoch is used, which sorts the entry behind dated ones.
    entry.time = time.value_or(TimePoint{});
    // The bridge, as ncbridge-status names it on its box: its working
    // directory's name (/var/lib/ncbridge/mill1 is mill1).
    found.instance = last_part(field(journal, "NCBRIDGE_FOLDER").value_or("-"));
    // Fields with a leading underscore are added by the journal itself, not by the sender. Here
    // and below "-" stands for a missing field.
    found.box = field(journal, "_HOSTNAME").value_or("-");
    found.line = field(journal, "NCBRIDGE_LINE").value_or("-");
    found.controller = field(journal, "NCBRIDGE_CONTROLLER").value_or("-");
    return found;
}

// Opens the journal at `location`: a folder, a file, or for "" the local
// journal.
Result<JournalHandle> open_journal(const std::string& location) {
    sd_journal* opened = nullptr;
    int failed = 0;
    if (location.empty()) {
        failed = sd_journal_open(&opened, 0);
    } else {
        // Opened here only to get a clear error and to tell a folder from a file; the descriptor
        // closes at the end of this block, and the journal library opens the path itself.
        Result<os::FileDescriptor> file = os::open(location.c_str(), O_RDONLY | O_NONBLOCK);
        if (!file) return file.error();
        Result<struct stat> status = os::file_status(file.value().get(), location);
        if (!status) return status.error();
        if (S_ISDIR(status.value().st_mode)) {
            failed = sd_journal_open_directory(&opened, location.c_str(), 0);
        } else {
            // The library takes a list of paths that ends with a null pointer.
            const char* files[] = {location.c_str(), nullptr};
            failed = sd_journal_open_files(&opened, files, 0);
        }
    }
    // The sd_journal calls return the error as a negative errno value and do not set errno, hence
    // the changed sign.
    if (failed < 0) return os::os_error(location.empty() ? "the journal" : location, -failed);
    return JournalHandle(opened, sd_journal_close);
}

// Passes the entries that match `match` in every location to `each`,
// newest first within a location, until `each` says the rest are older
// than wanted; each record once.
SearchResult search(const std::vector<std::string>& locations, const std::string& match,
                    const std::function<bool(const FoundTransfer&)>& wanted,
                    const std::function<bool(uint64_t sent_usec)>& older_than_wanted) {
    // `older_than_wanted` gets the time an entry was sent and ends the walk through its location,
    // while `wanted` sees the finished transfer and only leaves that one out.
    SearchResult result;
    // Shared by the locations, so a record found in two journals is listed once, under the
    // location searched first.
    std::set<std::string> seen;
    // An empty list means one search of the local journal, which open_journal knows as "".
    const std::vector<std::string> places = locations.empty() ? std::vector<std::string>{""} : locations;
    for (const std::string& location : places) {
        Result<JournalHandle> journal = open_journal(location);
        if (!journal) {
            result.problems.add_error(journal.error(), location);
            continue;
        }
        sd_journal* handle = journal.value().get();
        // The match compares the complete field, so program "O100" does not find "O1000".
        int matched = sd_journal_add_match(handle, match.data(), match.size());
        if (matched < 0) {
            result.problems.add_error(os::os_error(match, -matched), location);
            continue;
        }
        const std::string shown = location.empty() ? "journal" : location;
        // Walking from newest to oldest is what makes the break right: what follows was sent
        // earlier still. It leaves only this location, and the next starts again at its newest
        // entry.
        SD_JOURNAL_FOREACH_BACKWARDS(handle) {
            uint64_t sent = 0;
            if (sd_journal_get_realtime_usec(handle, &sent) >= 0 && older_than_wanted(sent)) break;
            // A record sent again after a crash: its first copy is enough.
            if (const std::optional<std::string> key = field(handle, "NCBRIDGE_RECORD")) {
                // The key is noted before `wanted` is asked, so other copies of a rejected record
                // are skipped too. Entries without a key are not checked for repeats.
                if (!seen.insert(*key).second) continue;
            }
            FoundTransfer found = transfer_at(handle, shown);
            if (wanted(found)) result.transfers.push_back(std::move(found));
        }
    }
    // Sorts by the record's own time, which can differ from the order of sending the walk
    // followed. Equal times keep the order in which they were found.
    std::stable_sort(result.transfers.begin(), result.transfers.end(),
                     [](const FoundTransfer& a, const FoundTransfer& b) { return a.entry.time > b.entry.time; });
    return result;
}

}  // namespace

// Goes through the whole of each journal: the filter accepts each match and the stop test does not
// end the walk early.
SearchResult find_program_in_journal(const std::vector<std::string>& locations, std::string_view program) {
    return search(
        locations, "NCBRIDGE_PROGRAM=" + std::string(program), [](const FoundTransfer&) { return true; },
        [](uint64_t) { return false; });
}

// Two times are at work: the walk stops by the time of sending, and the filter goes by the
// record's time. With `since` at midnight, a record made at 23:59 and sent at 00:01 is reached but
// left out.
SearchResult find_rejections_in_journal(const std::vector<std::string>& locations, TimePoint since) {
    // Journal times are microseconds since 1970, so `since` is brought to the same unit once,
    // before the walk.
    const auto since_usec = std::chrono::duration_cast<std::chrono::microseconds>(since.time_since_epoch()).count();
    // A copy is sent after its record is made, never before: an entry sent
    // before `since` holds a record from before it.
    return search(
        locations, "NCBRIDGE_OUTCOME=rejected", [since](const FoundTransfer& found) { return found.entry.time >= since; },
        [since_usec](uint64_t sent) { return static_cast<int64_t>(sent) < since_usec; });
}

}  // namespace ncbridge::status
