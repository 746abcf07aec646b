// ncbridge-status: how each ncbridge on this machine is doing, or where one
// program went, from the metrics files and transfer logs the bridges write.
#include "base/os.h"
#include "status/overview.h"
#include "status/overview_output.h"
#include "status/program_search.h"
#include "status/status_options.h"
#include "status/table.h"
#include "status/transfer_output.h"

#include <unistd.h>

#include <span>
#include <string>

namespace {

using namespace ncbridge;
using namespace ncbridge::status;

constexpr int exit_fine = 0;
constexpr int exit_attention = 1;
constexpr int exit_trouble = 2;

void say(std::string_view message) {
    (void)os::write_all(STDERR_FILENO, "ncbridge-status: " + std::string(message) + "\n", "standard error");
}

// Standard output that cannot be written (a full disk, a closed descriptor)
// leaves the caller without the answer: that is a failure too.
bool print(std::string_view text) {
    Status written = os::write_all(STDOUT_FILENO, text, "standard output");
    if (!written) say(written.error().description());
    return written.ok();
}

bool report(const Problems& problems) {
    for (const std::string& warning : problems.warnings) say(warning);
    for (const std::string& error : problems.errors) say(error);
    return problems.errors.empty();
}

int show_bridges(const StatusOptions& options) {
    const TimePoint now = Clock::now();
    Result<Overview> overview = collect_overview(options, now);
    if (!overview) {
        say(overview.error().description());
        return exit_trouble;
    }
    const bool all_read = report(overview.value().problems);
    const std::vector<BridgeStatus>& bridges = overview.value().bridges;
    const std::string text = options.json ? overview_json_lines(bridges)
                                          : overview_table(bridges, options.metrics_dir, now, colour_wanted());
    if (!print(text) || !all_read) return exit_trouble;
    for (const BridgeStatus& bridge : bridges) {
        if (!bridge.attention.empty()) return exit_attention;
    }
    return exit_fine;
}

int show_transfers(const StatusOptions& options, const std::string& program) {
    Result<SearchResult> found = find_program_transfers(options.state_dir, program);
    if (!found) {
        say(found.error().description());
        return exit_trouble;
    }
    const bool all_read = report(found.value().problems);
    const std::vector<FoundTransfer>& transfers = found.value().transfers;
    const std::string text =
        options.json ? transfer_json_lines(transfers) : transfer_table(transfers, program, colour_wanted());
    if (!print(text) || !all_read) return exit_trouble;
    return transfers.empty() ? exit_attention : exit_fine;
}

}  // namespace

int main(int argc, char** argv) {
    Result<StatusCommand> parsed = parse_status_command(std::span<const char* const>(argv, static_cast<size_t>(argc)));
    if (!parsed) {
        say(parsed.error().description());
        (void)os::write_all(STDERR_FILENO, "Try 'ncbridge-status --help'.\n", "standard error");
        return exit_trouble;
    }
    const StatusCommand& command = parsed.value();
    switch (command.request) {
        case Request::help: return print(help_text()) ? exit_fine : exit_trouble;
        case Request::version: return print(version_text()) ? exit_fine : exit_trouble;
        case Request::show: break;
    }
    if (command.options.program) return show_transfers(command.options, *command.options.program);
    return show_bridges(command.options);
}
