/*
 * Gathers what is known of each bridge from the files and folders it leaves, one row per instance.
 * collect_overview merges the instances named by metrics files with those that have a working
 * directory, fills a BridgeFacts for each and lets assess_bridge judge it. What cannot be read
 * usually goes two ways: in short form into the row, and in full into the shared Problems. Of the
 * paths refused for lack of rights, the first is kept in `denied`. Several steps ask
 * os::last_errno() why a call failed, which has to happen before another os call.
 */
#include "status/overview.h"

#include "base/os.h"
#include "status/file_content.h"
#include "status/kept_programs.h"

#include <algorithm>
#include <cerrno>
#include <map>

namespace ncbridge::status {
namespace {

constexpr std::string_view metrics_prefix = "ncbridge-";
constexpr std::string_view metrics_suffix = ".prom";

// The instance a metrics file belongs to, as the unit names it:
// ncbridge-ttyUSB0.prom is ncbridge@ttyUSB0.
std::optional<std::string> instance_of(std::string_view file_name) {
    // At least one character must remain between the two: ncbridge-.prom has just their 14 and
    // names no instance. The test also keeps the cuts below within the name.
    if (file_name.size() <= metrics_prefix.size() + metrics_suffix.size()) return std::nullopt;
    if (file_name.substr(0, metrics_prefix.size()) != metrics_prefix) return std::nullopt;
    if (file_name.substr(file_name.size() - metrics_suffix.size()) != metrics_suffix) return std::nullopt;
    file_name.remove_prefix(metrics_prefix.size());
    file_name.remove_suffix(metrics_suffix.size());
    return std::string(file_name);
}

// Works on the text alone: /run/x gives /run, /run gives /, and a name without a slash gives the
// current folder.
std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<uint64_t> free_space(const std::string& path) {
    Result<uint64_t> free = os::free_space(path);
    if (!free) return std::nullopt;
    return free.value();
}

// `text` without the folder it names at its start: what the row shows.
std::string within(std::string text, const std::string& folder) {
    // The slash keeps folder /a/b from matching a text that starts with /a/bc.
    const std::string prefix = folder + "/";
    if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
    return text;
}

struct Trouble {
    std::string row;   // what the row says
    std::string full;  // what standard error says, naming the folder
};

// Takes the error number as an argument, so that the caller can save it right after the failed
// call, before anything else changes it.
Trouble trouble_with(const std::string& folder, std::string_view kind, const Error& error, int error_number) {
    if (error_number == ENOENT) return {"no " + std::string(kind), folder + ": no " + std::string(kind)};
    const std::string full = error.description();
    // What follows the last ": " is taken as the reason. From "/x/y: Permission denied" and the
    // kind "working directory", the row gets "working directory: Permission denied".
    const size_t colon = full.rfind(": ");
    return {std::string(kind) + (colon == std::string::npos ? ": " + full : full.substr(colon)), full};
}

// What is wrong with the working directory, when anything is.
std::optional<Trouble> working_directory_trouble(const std::string& state_dir, const std::string& folder,
                                                 Problems& problems) {
    // The state folder is looked at first, so that when it is the one missing, the message names
    // it and not the instance's folder below it.
    Result<struct stat> state = os::link_status(state_dir);
    if (!state) {
        const int error = os::last_errno();
        // value_or keeps a path noted earlier; access_note explains just one.
        if (error == EACCES) problems.denied = problems.denied.value_or(state_dir);
        return trouble_with(state_dir, "state folder", state.error(), error);
    }
    // The names are not used: listing is the test of whether the folder can be read.
    Result<std::vector<std::string>> names = os::list_directory(folder);
    if (names) return std::nullopt;
    const int error = os::last_errno();
    if (error == EACCES) problems.denied = problems.denied.value_or(folder);
    return trouble_with(folder, "working directory", names.error(), error);
}

}  // namespace

// Reads the errno itself, so it must be called before another os call follows the one that failed.
void Problems::add_error(const Error& error, const std::string& path) {
    if (os::last_errno() == EACCES && !denied) denied = path;
    errors.push_back(error.description());
}

void note_skipped_lines(const std::string& path, size_t skipped, Problems& problems) {
    if (skipped == 0) return;
    problems.warnings.push_back(path + ": " + std::to_string(skipped) +
                                (skipped == 1 ? " line is no transfer record" : " lines are no transfer records"));
}

std::string access_note(const std::string& denied_path) {
    // A folder that cannot be listed names its own group; one that cannot
    // even be looked at, its parent's.
    Result<struct stat> folder = os::link_status(denied_path);
    if (!folder) folder = os::link_status(parent_of(denied_path));
    // When neither the path nor its parent can be looked at, the group is given as ncbridge.
    const std::string group = folder ? os::group_name(folder.value().st_gid) : "ncbridge";
    return "no read access to " + denied_path + ": run as root or as a member of group " + group;
}

// Counts today's transfers and finds the last delivery, reading no more logs than these need. The
// early stop counts on transfer_log_paths giving newer logs first. When a log cannot be read, the
// counts so far are dropped and the error is returned, besides being noted in `problems`.
Result<TransferSummary> summarize_transfers(const std::string& folder, TimePoint midnight, Problems& problems) {
    Result<std::vector<std::string>> paths = transfer_log_paths(folder);
    if (!paths) {
        problems.add_error(paths.error(), folder);
        return paths.error();
    }
    TransferSummary summary;
    for (const std::string& path : paths.value()) {
        // Starts anew for each log, since it decides whether this one reaches back past midnight.
        std::optional<TimePoint> oldest;
        size_t skipped = 0;
        Status read = read_transfer_log(path, skipped, [&](TransferEntry&& entry) {
            if (!oldest || entry.time < *oldest) oldest = entry.time;
            if (entry.time >= midnight) {
                // A lost program has an entry that is not delivered, so its reason must be tested
                // before the rest count as rejected.
                if (entry.delivered) ++summary.delivered_today;
                else if (entry.reason == "lost") ++summary.lost_today;
                else ++summary.rejected_today;
            }
            // Of two deliveries at the same time, the one read later wins. This step comes last
            // because it moves the entry away.
            if (entry.delivered && (!summary.last_delivered || entry.time >= summary.last_delivered->time)) {
                summary.last_delivered = std::move(entry);
            }
        });
        note_skipped_lines(path, skipped, problems);
        if (!read) {
            problems.add_error(read.error(), path);
            return read.error();
        }
        // A log with a record from before midnight leaves nothing of today to the older ones.
        // Reading still goes on until a delivery is found: if the log holds only rejections, the
        // next is opened for its last delivery. An empty log has no oldest record and ends
        // nothing.
        const bool today_covered = oldest && *oldest < midnight;
        if (today_covered && summary.last_delivered) break;
    }
    return summary;
}

namespace {

// The working directories in the state folder: each is a bridge, whether or
// not it ever wrote metrics. A folder that cannot be listed is an error
// (except one that is not there: then each bridge's row says so).
std::vector<std::string> working_directories(const std::string& state_dir, Problems& problems) {
    Result<std::vector<std::string>> names = os::list_directory(state_dir);
    if (!names) {
        if (os::last_errno() != ENOENT) problems.add_error(names.error(), state_dir);
        return {};
    }
    std::vector<std::string> folders;
    for (std::string& name : names.value()) {
        if (name.front() == '.') continue;
        Result<struct stat> status = os::link_status(state_dir + "/" + name);
        // Plain files, and entries whose status cannot be had, are passed over without a message.
        if (status && S_ISDIR(status.value().st_mode)) folders.push_back(std::move(name));
    }
    return folders;
}

}  // namespace

// Fails only when the metrics folder cannot be listed. Other trouble is noted in the result, and
// the remaining bridges are still shown.
Result<Overview> collect_overview(const StatusOptions& options, TimePoint now) {
    Result<std::vector<std::string>> names = os::list_directory(options.metrics_dir);
    if (!names) {
        if (os::last_errno() == EACCES) return Error::message(access_note(options.metrics_dir));
        return names.error();
    }
    Overview overview;
    Problems& problems = overview.problems;
    // Instance, and its metrics file's name when it has one.
    std::map<std::string, std::optional<std::string>> instances;
    for (const std::string& name : names.value()) {
        if (std::optional<std::string> instance = instance_of(name)) instances[std::move(*instance)] = name;
    }
    // try_emplace leaves an instance alone that already has its metrics file's name; one known
    // only by its folder gets an empty name. The map also puts the rows in order of instance.
    for (std::string& folder : working_directories(options.state_dir, problems)) instances.try_emplace(std::move(folder));

    // Midnight and the lock list are taken once, before the loop, so that the rows are all judged
    // by the same ones.
    const TimePoint midnight = local_midnight(now);
    const std::optional<std::string> locks = kernel_locks();
    for (auto& [instance, file_name] : instances) {
        const std::string folder = options.state_dir + "/" + instance;
        BridgeFacts facts;
        facts.instance = instance;
        if (!file_name) {
            facts.reported = false;
        } else {
            const std::string metrics_path = options.metrics_dir + "/" + *file_name;
            Result<std::optional<FileContent>> metrics = read_file(metrics_path);
            if (!metrics) {
                problems.errors.push_back(metrics.error().description());
                facts.problems.push_back("metrics file " + within(metrics.error().description(), options.metrics_dir));
                if (os::last_errno() == EACCES) problems.denied = problems.denied.value_or(metrics_path);
            } else if (!metrics.value()) {
                // Removed since the folder was listed: only its working
                // directory, if any, still tells of a bridge.
                facts.reported = false;
            } else {
                facts.metrics = bridge_metrics(parse_exposition(metrics.value()->text));
                facts.metrics_modified = metrics.value()->modified;
            }
        }
        facts.metrics_free = free_space(options.metrics_dir);
        if (std::optional<Trouble> trouble = working_directory_trouble(options.state_dir, folder, problems)) {
            if (!facts.reported) continue;  // no metrics file and no folder: gone meanwhile
            problems.errors.push_back(trouble->full);
            facts.problems.push_back(trouble->row);
        } else {
            facts.lock = lock_state(folder, locks);
            facts.working_free = free_space(folder);
            // The logs' problems are collected apart first, because each error is needed twice:
            // shortened for this row, and in full for the overall list. The copy for the row must
            // be made before the error is moved.
            Problems log_problems;
            Result<TransferSummary> summary = summarize_transfers(folder, midnight, log_problems);
            if (summary) facts.transfers = std::move(summary.value());
            for (std::string& error : log_problems.errors) {
                facts.problems.push_back(within(error, folder));
                problems.errors.push_back(std::move(error));
            }
            for (std::string& warning : log_problems.warnings) problems.warnings.push_back(std::move(warning));
            if (log_problems.denied) problems.denied = problems.denied.value_or(*log_problems.denied);
        }
        facts.kept_folder = options.runtime_dir + "/" + instance;
        Result<std::vector<std::string>> kept = kept_program_paths(facts.kept_folder);
        // Whether a failure here counts is known only after assess_bridge has said if the bridge
        // runs, so the reason is saved now, while last_errno() still tells it.
        bool kept_denied = false;
        if (kept) {
            facts.kept_programs = kept.value().size();
        } else {
            kept_denied = os::last_errno() == EACCES;
            facts.kept_trouble = trouble_with(facts.kept_folder, "runtime folder", kept.error(), os::last_errno()).row;
        }
        // Copied because `facts` is moved into assess_bridge, while the path may still be needed
        // after it.
        const std::string kept_folder = facts.kept_folder;
        BridgeStatus status = assess_bridge(std::move(facts), options.stale, now);
        // Counts only for a bridge that is not running: one that runs has
        // taken in what its last stop kept.
        if (!kept && !status.running) {
            problems.errors.push_back(kept.error().description());
            if (kept_denied) problems.denied = problems.denied.value_or(kept_folder);
        }
        overview.bridges.push_back(std::move(status));
    }
    return overview;
}

}  // namespace ncbridge::status
