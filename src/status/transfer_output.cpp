/*
 * Turns a finished SearchResult into text, without reading files or changing the result. Two
 * functions build tables for a terminal and a third writes JSON Lines. The tables pass text taken
 * from the result through terminal_text, hang notes_of under each row and gain a BOX column once a
 * transfer came from a journal. The JSON takes the same transfers but hands its writer the raw
 * values, the full digest included. A waiting or kept transfer is described by that state before
 * its log entry is consulted, so the helpers that test these flags have to agree on their order.
 */
#include "status/transfer_output.h"

#include "base/json_writer.h"
#include "status/table.h"

#include <algorithm>

namespace ncbridge::status {
namespace {

// Only the transfer table shortens the digest. A shorter one is shown as it is, since substr stops
// at the end of the string.
constexpr size_t shown_digest_digits = 12;

// A count of zero prints as "0"; "-" means that the record holds no count.
std::string count_text(const std::optional<uint64_t>& count) { return count ? std::to_string(*count) : "-"; }

// Waiting comes before kept, and both before the entry's own flag: entry.delivered is false by
// default and would otherwise report a program that still waits as rejected. outcome_cell makes
// the same choice for the tables, so a new outcome belongs in both.
std::string outcome_of(const FoundTransfer& found) {
    if (found.waiting) return "waiting";
    if (found.kept) return "kept";
    return found.entry.delivered ? "delivered" : "rejected";
}

Cell outcome_cell(const FoundTransfer& found) {
    if (found.waiting) return {"waiting", Tone::warning};
    if (found.kept) return {"kept", Tone::bad};
    return found.entry.delivered ? Cell{"delivered", Tone::good} : Cell{"rejected", Tone::bad};
}

// What stands under a row: where a program waits and why, or why it was
// not delivered in the words of the failure, line by line as it was
// written (a duplicate's detail names the first delivery on a line of its
// own).
// A detail line by line as it was written (a duplicate's names the first
// delivery on a line of its own), never joined.
void add_detail_lines(std::vector<std::string>& notes, std::string_view detail) {
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
    // The bound is <= so that a detail left empty by the trimming still gives one empty note. For
    // "a\r\nb\n" the trimmed text is "a\r\nb": the first pass takes 0 to 2 and drops the '\r', the
    // second takes "b" from 3 to 4, and start = 5 ends the loop.
    for (size_t start = 0; start <= detail.size();) {
        size_t end = detail.find('\n', start);
        if (end == std::string_view::npos) end = detail.size();
        std::string_view line = detail.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        notes.push_back(terminal_text(line));
        start = end + 1;
    }
}

// The first case that fits wins. A transfer from a journal names its line and controller even if
// it also waits or is kept, and its detail follows on further lines. The waiting and kept cases
// give one note and leave the entry's detail out; a plain log record gives its detail or nothing.
std::vector<std::string> notes_of(const FoundTransfer& found, TimePoint now) {
    if (found.from_journal) {
        std::vector<std::string> notes{terminal_text("on " + found.line + " to " + found.controller)};
        if (found.entry.detail) add_detail_lines(notes, *found.entry.detail);
        return notes;
    }
    if (found.waiting) {
        // Without a queued_as the note names only the folder, as in "in outbox/ since ...". The
        // cause follows after a colon when there is one.
        std::string note = "in " + found.entry.queued_as.value_or("outbox/") + " since " +
                           short_when(found.entry.time, now);
        if (found.waits_because) note += ": " + delivery_wait_text(*found.waits_because, "");
        return {terminal_text(note)};
    }
    if (found.kept) {
        return {terminal_text("in " + found.path + " since " + short_when(found.entry.time, now) +
                              " for its next start (lost at a reboot)")};
    }
    std::vector<std::string> notes;
    if (found.entry.detail) add_detail_lines(notes, *found.entry.detail);
    return notes;
}

// One sentence for each bridge, wrapped to `width`, with those that still hold programs before
// those that lost them at a stop. With neither the result is empty, so transfer_table can append
// it without a test.
std::string held_lines(const SearchResult& found, size_t width) {
    std::string lines;
    for (const HeldPrograms& held : found.held) {
        const std::string text = terminal_text(held.instance) + " holds " + std::to_string(held.programs) +
                                 (held.programs == 1 ? " program" : " programs") +
                                 " in memory that outbox/ cannot take; names are known once stored";
        for (const std::string& line : wrapped(text, width)) lines += line + "\n";
    }
    for (const HeldPrograms& lost : found.lost_at_stop) {
        const std::string text = terminal_text(lost.instance) + " lost " + std::to_string(lost.programs) +
                                 (lost.programs == 1 ? " program" : " programs") +
                                 " held in memory at its stop (nowhere to keep them); names are in its journal";
        for (const std::string& line : wrapped(text, width)) lines += line + "\n";
    }
    return lines;
}

// A single journal transfer is enough to give the whole table its BOX column. The callers ask once
// and pass the answer to both forms of with_box, so the header and the rows keep the same number
// of cells.
bool from_journal(const SearchResult& found) {
    return std::any_of(found.transfers.begin(), found.transfers.end(),
                       [](const FoundTransfer& transfer) { return transfer.from_journal; });
}

// The bridge's columns: with transfers from the journal, the box first.
std::vector<Column> with_box(std::vector<Column> columns, bool journal) {
    // Inserted at index 1, directly after TIME, so the list must hold at least one column. The
    // overload for cells uses the same index.
    if (journal) columns.insert(columns.begin() + 1, Column{"BOX", Align::left, true});
    return columns;
}

std::vector<Cell> with_box(std::vector<Cell> cells, const FoundTransfer& transfer, bool journal) {
    if (journal) cells.insert(cells.begin() + 1, Cell{terminal_text(transfer.box)});
    return cells;
}

// " in what could be read" when some files could not be.
std::string partly(const SearchResult& found) {
    // Adds a caveat to a count or to a "nothing found", which would otherwise read as complete
    // although some files were not read.
    return !found.problems.errors.empty() || found.problems.denied ? " in what could be read" : "";
}

}  // namespace

std::string transfer_table(const SearchResult& found, std::string_view program, bool colour, size_t width) {
    // Taken once, so that the notes of all rows are worded against the same moment.
    const TimePoint now = Clock::now();
    const std::vector<FoundTransfer>& transfers = found.transfers;
    if (transfers.empty()) {
        std::string tried;
        // The first other name is joined with " nor of " and later ones with " or ": for P with A
        // and B also tried, the line reads "no transfer of P nor of A or B found".
        for (const std::string& other : found.also_tried) tried += (tried.empty() ? " nor of " : " or ") + terminal_text(other);
        return "no transfer of " + terminal_text(program) + tried + " found" + partly(found) + "\n" +
               held_lines(found, width);
    }
    const bool journal = from_journal(found);
    Table table(with_box({{"TIME"},
                          {"BRIDGE", Align::left, true},
                          {"OUTCOME"},
                          {"REASON", Align::left, true},
                          {"TRIES", Align::right},
                          {"BYTES", Align::right},
                          {"SHA-256"}},
                         journal));
    for (const FoundTransfer& transfer : transfers) {
        const TransferEntry& entry = transfer.entry;
        std::string reason = "-";
        // The state of a waiting or kept program stands in for the record's reason: a waiting one
        // without a known cause shows "queued". A delivered record without a reason keeps the "-".
        if (transfer.waiting) reason = transfer.waits_because.value_or("queued");
        else if (transfer.kept) reason = "stopped";
        else if (entry.reason) reason = *entry.reason;
        // The cells follow the order of the columns above, without BOX, which with_box puts into
        // both. A column added to one list needs its cell in the other.
        table.add_row(with_box({{local_date_time(entry.time)},
                                {terminal_text(transfer.instance)},
                                outcome_cell(transfer),
                                {terminal_text(reason)},
                                {count_text(entry.tries)},
                                {count_text(entry.bytes)},
                                {entry.sha256 ? terminal_text(entry.sha256->substr(0, shown_digest_digits)) : "-"}},
                               transfer, journal),
                      {}, Tone::plain, notes_of(transfer, now));
    }
    const std::string count = std::to_string(transfers.size()) + (transfers.size() == 1 ? " transfer" : " transfers");
    // When found_as is set, the transfers belong to that name and not to the one asked for, so the
    // closing line gives both: "2 transfers of A (none named P)".
    const std::string named = found.found_as ? terminal_text(*found.found_as) + " (none named " + terminal_text(program) + ")"
                                             : terminal_text(program);
    return table.render(colour, width) + count + " of " + named + partly(found) + "\n" + held_lines(found, width);
}

// Nothing is filtered here: `since` only supplies the wording, and each transfer given is shown
// and counted as a rejection. The caller has to pick them beforehand.
std::string rejection_table(const SearchResult& found, TimePoint since, bool colour, size_t width) {
    const TimePoint now = Clock::now();
    std::string since_text = local_date_time(since);
    // Seconds are dropped only when they are zero: "2026-03-14 00:00:00" becomes its first 16
    // characters, "2026-03-14 00:00", while a time ending in ":07" stays whole.
    if (since_text.ends_with(":00")) since_text.resize(16);
    if (found.transfers.empty()) return "nothing rejected since " + since_text + partly(found) + "\n";
    const bool journal = from_journal(found);
    Table table(with_box({{"TIME"},
                          {"BRIDGE", Align::left, true},
                          {"PROGRAM", Align::left, true},
                          {"REASON"},
                          {"KEPT AS", Align::left, true}},
                         journal));
    for (const FoundTransfer& transfer : found.transfers) {
        const TransferEntry& entry = transfer.entry;
        table.add_row(with_box({{local_date_time(entry.time)},
                                {terminal_text(transfer.instance)},
                                {terminal_text(entry.program.value_or("-"))},
                                {terminal_text(entry.reason.value_or("-")), Tone::bad},
                                {terminal_text(entry.kept_as.value_or("-"))}},
                               transfer, journal),
                      {}, Tone::plain, notes_of(transfer, now));
    }
    return table.render(colour, width) + std::to_string(found.transfers.size()) + " rejected since " + since_text +
           partly(found) + "\n";
}

// Unlike the table, this keeps an unknown value apart from a worded one: a waiting transfer
// without a cause has a null reason, not "queued", and a kept one has the reason of its entry, not
// "stopped".
std::string transfer_json_lines(const SearchResult& found) {
    std::string lines;
    for (const FoundTransfer& transfer : found.transfers) {
        const TransferEntry& entry = transfer.entry;
        JsonObjectWriter object;
        // The path appears under exactly one of two names: "file" when the transfer waits or is
        // kept, "log" otherwise. The other member is null, so a script finds both in each
        // transfer.
        object.text("time", utc_timestamp(entry.time))
                     .text("bridge", transfer.instance)
                     .text_or_null("program", entry.program)
                     .text("outcome", outcome_of(transfer))
                     .text_or_null("reason", transfer.waiting ? transfer.waits_because : entry.reason)
                     .number_or_null("tries", entry.tries)
                     .number_or_null("bytes", entry.bytes)
                     .text_or_null("sha256", entry.sha256)
                     .text_or_null("kept_as", entry.kept_as)
                     .text_or_null("log", transfer.waiting || transfer.kept ? std::nullopt : std::optional(transfer.path))
                     .text_or_null("file", transfer.waiting || transfer.kept ? std::optional(transfer.path) : std::nullopt)
                     .text_or_null("queued_as", entry.queued_as)
                     .text_or_null("source", entry.source)
                     .text_or_null("detail", entry.detail);
        // From the journal: where it was, across the shop.
        if (transfer.from_journal) {
            // Added only for journal transfers; in the others these three members are absent
            // rather than null.
            object.text("box", transfer.box).text("line", transfer.line).text("controller", transfer.controller);
        }
        // No separator is added here, so line() itself has to end each object with its line break.
        lines += object.line();
    }
    // These objects stand for a bridge and not for a transfer, and have no time or program.
    // Scripts tell them apart by the outcome, "held" here and "lost_at_stop" below, with the same
    // two counts in both.
    for (const HeldPrograms& held : found.held) {
        lines += JsonObjectWriter()
                     .text("bridge", held.instance)
                     .text("outcome", "held")
                     .number("held_programs", held.programs)
                     .number("held_bytes", held.bytes)
                     .line();
    }
    for (const HeldPrograms& lost : found.lost_at_stop) {
        lines += JsonObjectWriter()
                     .text("bridge", lost.instance)
                     .text("outcome", "lost_at_stop")
                     .number("held_programs", lost.programs)
                     .number("held_bytes", lost.bytes)
                     .line();
    }
    return lines;
}

}  // namespace ncbridge::status
