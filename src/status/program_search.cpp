#include "status/program_search.h"

#include "base/os.h"

#include <algorithm>
#include <cerrno>

namespace ncbridge::status {

Result<SearchResult> find_program_transfers(const std::string& state_dir, std::string_view program) {
    Result<std::vector<std::string>> instances = os::list_directory(state_dir);
    if (!instances) return instances.error();
    std::sort(instances.value().begin(), instances.value().end());

    SearchResult result;
    // Where each record was found, for an order among equal times: files in
    // the order visited (newest first within an instance), later lines first.
    struct Place {
        size_t file;
        size_t line;
    };
    std::vector<Place> places;
    size_t file_number = 0;
    for (const std::string& instance : instances.value()) {
        if (instance.front() == '.') continue;
        Result<std::vector<std::string>> paths = transfer_log_paths(state_dir + "/" + instance);
        if (!paths) {
            // A file beside the working directories is none of them.
            if (os::last_errno() != ENOTDIR) result.problems.errors.push_back(paths.error().description());
            continue;
        }
        for (const std::string& path : paths.value()) {
            ++file_number;
            Result<TransferLog> log = read_transfer_log(path);
            if (!log) {
                result.problems.errors.push_back(log.error().description());
                continue;
            }
            note_skipped_lines(path, log.value().skipped_lines, result.problems);
            size_t line = 0;
            for (TransferEntry& entry : log.value().entries) {
                ++line;
                if (entry.program != program) continue;
                result.transfers.push_back(FoundTransfer{instance, path, std::move(entry)});
                places.push_back(Place{file_number, line});
            }
        }
    }
    std::vector<size_t> order(result.transfers.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const TimePoint first = result.transfers[a].entry.time;
        const TimePoint second = result.transfers[b].entry.time;
        if (first != second) return first > second;
        if (places[a].file != places[b].file) return places[a].file < places[b].file;
        return places[a].line > places[b].line;
    });
    std::vector<FoundTransfer> newest_first;
    newest_first.reserve(order.size());
    for (size_t index : order) newest_first.push_back(std::move(result.transfers[index]));
    result.transfers = std::move(newest_first);
    return result;
}

}  // namespace ncbridge::status
