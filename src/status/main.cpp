// ncbridge-status: how each ncbridge on this machine is doing, where one
// program is, or what was rejected, from the files the bridges write.
#include "base/os.h"
#include "status/journal_search.h"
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
constexpr int exit_usage = 2;

// Names from the files (paths, program names) reach the terminal with
// their control characters as '?', as in the tables.
void say(std::string_view message) {
    (void)os::write_all(STDERR_FILENO, "ncbridge-status: " + terminal_text(message) + "\n", "standard error");
}

// Standard output that cannot be written (a full disk, a closed descriptor)
// leaves the caller without the answer: that is no answer at all.
bool print(std::string_view text) {
    Status written = os::write_all(STDOUT_FILENO, text, "standard output");
    if (!written) say(written.error().description());
    return written.ok();
}

// Says what could not be read; true when everything could be.
bool report(const Problems& problems) {
    for (const std::string& warning : problems.warnings) say(warning);
    for (const std::string& error : problems.errors) say(error);
    if (problems.denied) say(access_note(*problems.denied));
    return problems.errors.empty() && !problems.denied;
}

int show_bridges(const StatusOptions& options) {
    const TimePoint now = Clock::now();
    Result<Overview> overview = collect_overview(options, now);
    if (!overview) {
        say(overview.error().description());
        return exit_attention;
    }
    const bool all_read = report(overview.value().problems);
    const std::vector<BridgeStatus>& bridges = overview.value().bridges;
    const std::string text = options.json ? overview_json_lines(bridges)
                                          : overview_table(bridges, options, now, colour_wanted(),
                                                           output_width());
    if (!print(text)) return exit_usage;
    if (!all_read) return exit_attention;
    for (const BridgeStatus& bridge : bridges) {
        if (!bridge.attention.empty()) return exit_attention;
    }
    return exit_fine;
}

int show_search(const StatusOptions& options) {
    const TimePoint since = options.since.value_or(local_midnight(Clock::now()));
    Result<SearchResult> found = SearchResult{};
    if (options.journal) {
        found = options.program ? find_program_in_journal(options.journal_locations, *options.program)
                                : find_rejections_in_journal(options.journal_locations, since);
    } else {
        found = options.program ? find_program(options, *options.program) : find_rejections(options, since);
    }
    if (!found) {
        say(found.error().description());
        return exit_attention;
    }
    const bool all_read = report(found.value().problems);
    std::string text;
    if (options.json) text = transfer_json_lines(found.value());
    else if (options.program) text = transfer_table(found.value(), *options.program, colour_wanted(), output_width());
    else text = rejection_table(found.value(), since, colour_wanted(), output_width());
    if (!print(text)) return exit_usage;
    if (!all_read) return exit_attention;
    // A program not found needs looking into; so does any rejection.
    const bool any = !found.value().transfers.empty();
    return options.program ? (any ? exit_fine : exit_attention) : (any ? exit_attention : exit_fine);
}

}  // namespace

int main(int argc, char** argv) {
    Result<StatusCommand> parsed = parse_status_command(std::span<const char* const>(argv, static_cast<size_t>(argc)));
    if (!parsed) {
        say(parsed.error().description());
        (void)os::write_all(STDERR_FILENO, "Try 'ncbridge-status --help'.\n", "standard error");
        return exit_usage;
    }
    const StatusCommand& command = parsed.value();
    switch (command.request) {
        case Request::help: return print(help_text()) ? exit_fine : exit_usage;
        case Request::version: return print(version_text()) ? exit_fine : exit_usage;
        case Request::show: break;
    }
    if (command.options.program || command.options.rejected) return show_search(command.options);
    return show_bridges(command.options);
}
