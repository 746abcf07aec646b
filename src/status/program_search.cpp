/*
 * Looks for transfers in the files of each working directory: the logs, the outbox and, for a
 * stopped bridge, the folder of kept programs. Both searches begin with instances_of, which lists
 * the directories and judges which bridges run; the later steps depend on that judgement.
 * Findings, unreadable files and held programs all gather in one SearchResult passed by reference,
 * and newest_first orders the transfers once at the end. A file that cannot be read is noted as a
 * problem or passed over and the search goes on; only a state folder that cannot be listed ends
 * it.
 */
#include "status/program_search.h"

#include "base/os.h"
#include "base/text_escape.h"
#include "framing/nc_program.h"
#include "service/working_directory.h"
#include "status/file_content.h"
#include "status/kept_programs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace ncbridge::status {
namespace {

// A program's name as part of a file name in outbox/: its letters, digits
// and '_', '-', '.', '+', as the bridge writes it.
std::string file_name_part(std::string_view program) {
    // Other characters are dropped, not replaced: "PART 7/A" becomes "PART7A". A name with none of
    // the permitted characters gives an empty part, which queued_file_of matches to no file.
    std::string part;
    for (char c : program) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' ||
            c == '.' || c == '+') {
            part += c;
        }
    }
    return part;
}

// Whether `name` is a queued file of the program whose name part is
// `part`: "0000000042-O1234.nc".
bool queued_file_of(std::string_view name, std::string_view part) {
    const std::string_view extension = ".nc";
    // The length test refuses a bare ".nc", and the empty part is refused because it would
    // otherwise match a file with nothing after its dash.
    if (part.empty() || name.size() <= extension.size() || !name.ends_with(extension)) return false;
    name.remove_suffix(extension.size());
    // The first dash ends the number, so the program's part may hold dashes itself:
    // "0000000042-A-B.nc" gives the part "A-B". A dash at position 0 must be refused here, since
    // the digit test below is true for an empty range.
    const size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos) return false;
    if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return name.substr(dash + 1) == part;
}

// Joins seconds and nanoseconds before the cast, so that the fraction survives as far as the
// clock's own unit can hold it.
TimePoint modified(const struct stat& status) {
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(status.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// Empty metrics mean that no metrics file was found or it could not be read; the bridge can still
// count as running by its lock.
struct Instance {
    std::string name;
    std::optional<BridgeMetrics> metrics;
    bool running = false;
};

// The working directories in the state folder, with the metrics of each
// where there are any; and the bridges with programs held in memory (while
// they run) or lost at their stop.
Result<std::vector<Instance>> instances_of(const StatusOptions& options, SearchResult& result) {
    Result<std::vector<std::string>> names = os::list_directory(options.state_dir);
    if (!names) {
        // The error number belongs to the last failed call, so it is read before anything else can
        // replace it. Lack of permission gets the note that says who may read the folder.
        if (os::last_errno() == EACCES) return Error::message(access_note(options.state_dir));
        return names.error();
    }
    // The order of the names carries through to the held lists and to transfers of equal time, so
    // the output does not depend on the order in which the folder lists its entries.
    std::sort(names.value().begin(), names.value().end());
    std::vector<Instance> instances;
    // Taken once before the loop, so that the bridges are judged against the same list of locks
    // and the same time.
    const std::optional<std::string> locks = kernel_locks();
    const TimePoint now = Clock::now();
    for (std::string& name : names.value()) {
        if (name.front() == '.') continue;
        Instance instance{std::move(name), std::nullopt};
        Result<std::optional<FileContent>> content =
            read_file(options.metrics_dir + "/ncbridge-" + instance.name + ".prom");
        bool fresh = false;
        // The outer test is for a failed read, the inner one for a read that gave no content. In
        // both cases the metrics stay empty and fresh stays false, and only the lock can speak for
        // a running bridge.
        if (content && content.value()) {
            instance.metrics = bridge_metrics(parse_exposition(content.value()->text));
            fresh = now - content.value()->modified <= options.stale;
        }
        const LockState lock = lock_state(options.state_dir + "/" + instance.name, locks);
        instance.running = judged_running(lock, fresh, instance.metrics.value_or(BridgeMetrics{}));
        // A missing count is taken as 0, so only a bridge whose metrics report held programs
        // enters one of the two lists. The later use of instance.metrics is sound because held is
        // above 0 only when metrics exist.
        const uint64_t held = instance.metrics ? instance.metrics->held_programs.value_or(0) : 0;
        if (held > 0 && instance.running) {
            result.held.push_back({instance.name, held, instance.metrics->held_bytes.value_or(0)});
        } else if (held > 0) {
            result.lost_at_stop.push_back({instance.name, held, instance.metrics->held_bytes.value_or(0)});
        }
        instances.push_back(std::move(instance));
    }
    return instances;
}

// The programs named `program` that a stopped bridge kept for its next
// start. A stop that kept what it held lost none of it.
void search_kept(const StatusOptions& options, const Instance& instance, std::string_view program,
                 SearchResult& result) {
    // A running bridge is not searched for kept programs; what it holds is already listed under
    // held.
    if (instance.running) return;
    const std::string folder = options.runtime_dir + "/" + instance.name;
    Result<std::vector<std::string>> paths = kept_program_paths(folder);
    if (!paths) {
        result.problems.add_error(paths.error(), folder);
        return;
    }
    // Done before the names are compared: any kept file clears the bridge from the lost list, even
    // when none of them is the program sought.
    if (!paths.value().empty()) {
        std::erase_if(result.lost_at_stop, [&](const HeldPrograms& lost) { return lost.instance == instance.name; });
    }
    for (const std::string& path : paths.value()) {
        Result<std::optional<FileContent>> content = read_file(path);
        if (!content) {
            result.problems.add_error(content.error(), path);
            continue;
        }
        // The file's name is not consulted; the label read from the program text must equal the
        // name exactly. A file with no content to give is passed over without a problem.
        if (!content.value() || program_label(content.value()->text) != program) continue;
        FoundTransfer found;
        found.instance = instance.name;
        found.path = path;
        found.kept = true;
        found.entry.time = content.value()->modified;
        found.entry.program = std::string(program);
        found.entry.bytes = content.value()->text.size();
        result.transfers.push_back(std::move(found));
    }
}

// Reads the logs of one working directory, newest first, until `enough`
// says the rest cannot matter. False when it is no folder.
bool search_logs(const Instance& instance, const std::string& folder, SearchResult& result, std::string_view mention,
                 const std::function<bool(const TransferEntry&)>& wanted,
                 const std::function<bool(std::optional<TimePoint> oldest)>& enough) {
    Result<std::vector<std::string>> paths = transfer_log_paths(folder);
    if (!paths) {
        // A file beside the working directories is none of them.
        if (os::last_errno() != ENOTDIR) result.problems.add_error(paths.error(), folder);
        // False tells search_program to skip the outbox of this entry too.
        return false;
    }
    for (const std::string& path : paths.value()) {
        size_t skipped = 0;
        std::optional<TimePoint> oldest;
        Status read = read_transfer_log(
            path, skipped,
            [&](TransferEntry&& entry) {
                // Noted before the filter, so that enough() learns how far back the log goes even
                // when none of its entries is wanted.
                if (!oldest || entry.time < *oldest) oldest = entry.time;
                if (!wanted(entry)) return;
                FoundTransfer found;
                found.instance = instance.name;
                found.path = path;
                // The entry may be moved only now, after its time and the filter have been looked
                // at.
                found.entry = std::move(entry);
                result.transfers.push_back(std::move(found));
            },
            mention);
        note_skipped_lines(path, skipped, result.problems);
        // Entries found before the failure stay in the result, and the next log is still read.
        if (!read) result.problems.add_error(read.error(), path);
        // Asked only after a whole log. A log that yielded no entry passes an empty time, which
        // each caller must be able to handle.
        if (enough(oldest)) break;
    }
    return true;
}

// Newest first; among equal times, as found (newer files first), later
// lines of a file first.
void newest_first(std::vector<FoundTransfer>& transfers) {
    std::vector<size_t> order(transfers.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const TimePoint first = transfers[a].entry.time;
        const TimePoint second = transfers[b].entry.time;
        if (first != second) return first > second;
        if (transfers[a].path != transfers[b].path) return a < b;
        return a > b;
    });
    std::vector<FoundTransfer> sorted;
    sorted.reserve(order.size());
    for (size_t index : order) sorted.push_back(std::move(transfers[index]));
    transfers = std::move(sorted);
}

void search_program(const StatusOptions& options, const std::vector<Instance>& instances, std::string_view program,
                    SearchResult& result) {
    // The name in its JSON form goes to the log reader as the text to look for; the exact
    // comparison in the filter still decides.
    const std::string mention = json_string(program);
    const std::string part = file_name_part(program);
    for (const Instance& instance : instances) {
        const std::string folder = options.state_dir + "/" + instance.name;
        if (!search_logs(
                instance, folder, result, mention, [&](const TransferEntry& entry) { return entry.program == program; },
                [](std::optional<TimePoint>) { return false; })) {
            continue;
        }
        const std::string outbox = folder + "/" + outbox_folder;
        // The tries of the program being delivered, counted across restarts:
        // "0000000042-O1234.nc 17".
        std::string counted_tries;
        if (Result<std::optional<FileContent>> counted = read_file(folder + "/" + std::string(tries_file_name));
            counted && counted.value()) {
            counted_tries = std::move(counted.value()->text);
        }
        Result<std::vector<std::string>> names = os::list_directory(outbox);
        if (!names) {
            // A working directory without an outbox simply has nothing waiting and is no problem.
            if (os::last_errno() != ENOENT) result.problems.add_error(names.error(), outbox);
            continue;
        }
        for (const std::string& name : names.value()) {
            if (!queued_file_of(name, part)) continue;
            Result<struct stat> status = os::link_status(outbox + "/" + name);
            if (!status) continue;  // delivered or moved meanwhile
            FoundTransfer found;
            found.instance = instance.name;
            found.path = outbox + "/" + name;
            found.waiting = true;
            found.entry.time = modified(status.value());
            found.entry.program = std::string(program);
            found.entry.bytes = static_cast<uint64_t>(status.value().st_size);
            found.entry.queued_as = std::string(outbox_folder) + "/" + name;
            // The space after the name makes the comparison cover the whole file name. For
            // "0000000042-O1234.nc 17" the number is read just past that space and gives 17; other
            // queued files keep the default of their entry.
            if (counted_tries.rfind(name + " ", 0) == 0) {
                found.entry.tries = std::strtoull(counted_tries.c_str() + name.size() + 1, nullptr, 10);
            }
            if (instance.metrics) {
                // The reason the bridge gives itself comes first. Comparing with false matters: an
                // unknown controller state is not false, so it leaves the reason empty.
                if (instance.metrics->delivery_waiting) found.waits_because = instance.metrics->delivery_waiting;
                else if (instance.metrics->controller_up == false) found.waits_because = "unreachable";
            }
            result.transfers.push_back(std::move(found));
        }
    }
    // Runs after the logs and outboxes, and over all instances, so a bridge whose working
    // directory was skipped above is still searched.
    for (const Instance& instance : instances) search_kept(options, instance, program, result);
}

// The names a person may have meant by `program`: "o1001" for O1001, and
// "1001" or "12" for O1001 or O0012, as the controller numbers programs.
std::vector<std::string> names_meant(std::string_view program) {
    std::vector<std::string> names;
    std::string upper(program);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // A name already in upper case is not offered again, as it has just been searched in vain.
    // Only ASCII letters are changed.
    if (upper != program) names.push_back(upper);
    const bool digits = std::all_of(program.begin(), program.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The test for an empty name is needed because all_of is true for an empty range. "12" gives
    // "O12" and then "O0012"; "1001" gives only "O1001", having four digits already.
    if (digits && !program.empty()) {
        names.push_back("O" + std::string(program));
        if (program.size() < 4) names.push_back("O" + std::string(4 - program.size(), '0') + std::string(program));
    }
    return names;
}

}  // namespace

Result<SearchResult> find_program(const StatusOptions& options, std::string_view program) {
    SearchResult result;
    Result<std::vector<Instance>> instances = instances_of(options, result);
    if (!instances) return instances.error();
    search_program(options, instances.value(), program, result);
    // The other names are tried only when the exact one left no trace, and the first that finds
    // something ends the attempts. If "12" is found as "O0012", also_tried holds "O12" alone.
    if (result.transfers.empty()) {
        for (const std::string& name : names_meant(program)) {
            search_program(options, instances.value(), name, result);
            if (!result.transfers.empty()) {
                result.found_as = name;
                break;
            }
            result.also_tried.push_back(name);
        }
    }
    newest_first(result.transfers);
    return result;
}

Result<SearchResult> find_rejections(const StatusOptions& options, TimePoint since) {
    SearchResult result;
    Result<std::vector<Instance>> instances = instances_of(options, result);
    if (!instances) return instances.error();
    // Programs held or lost in memory are no rejections, so what instances_of gathered about them
    // is dropped.
    result.held.clear();
    result.lost_at_stop.clear();
    for (const Instance& instance : instances.value()) {
        search_logs(
            instance, options.state_dir + "/" + instance.name, result, {},
            [&](const TransferEntry& entry) { return !entry.delivered && entry.time >= since; },
            [&](std::optional<TimePoint> oldest) { return oldest && *oldest < since; });
    }
    newest_first(result.transfers);
    return result;
}

}  // namespace ncbridge::status
