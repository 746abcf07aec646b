/*
 * Turns the command line into a StatusCommand or into an error that names the argument at fault,
 * and holds the texts for help and version. Parsing goes through the arguments once, storing
 * options at once and setting operands aside, then sorts the operands, and last checks which
 * options go together. The later steps must wait for the end because options and operands may come
 * in any order.
 */
#include "status/status_options.h"

#include <charconv>
#include <cstdint>

namespace ncbridge::status {
namespace {

// Ten years: more would be no staleness at all.
constexpr int64_t longest_stale_seconds = 10LL * 366 * 24 * 3600;

// The whole text must be the number: "60" passes, while "60s" stops at the "s" and "+60" is not
// accepted by from_chars at all. A number too large for 64 bits arrives as a failure, and a
// negative one falls to the lower limit.
Result<std::chrono::seconds> parse_seconds(std::string_view text) {
    int64_t seconds = 0;
    const char* end = text.data() + text.size();
    auto [stop, failure] = std::from_chars(text.data(), end, seconds);
    if (text.empty() || failure != std::errc() || stop != end || seconds < 1 || seconds > longest_stale_seconds) {
        return Error::message("--stale wants a whole number of seconds from 1 to " +
                              std::to_string(longest_stale_seconds) + ", not '" + std::string(text) + "'");
    }
    return std::chrono::seconds(seconds);
}

}  // namespace

// The view points to a string literal and so stays valid for the whole run. The defaults are
// written out as text here, so a changed default in StatusOptions must be changed here by hand, as
// must a new option.
std::string_view help_text() {
    return "usage: ncbridge-status [OPTION]... [PROGRAM]\n"
           "       ncbridge-status --rejected [--since DATE] [OPTION]...\n"
           "       ncbridge-status --journal [FOLDER|FILE]... PROGRAM|--rejected [OPTION]...\n"
           "Shows how each ncbridge on this machine is doing, from the metrics files and\n"
           "transfer logs the bridges write; with PROGRAM, every transfer of that program.\n"
           "\n"
           "  --metrics-dir DIR  the bridges' metrics files, ncbridge-INSTANCE.prom\n"
           "                     (default /var/lib/prometheus/node-exporter)\n"
           "  --state-dir DIR    the bridges' working directories, one per instance\n"
           "                     (default /var/lib/ncbridge)\n"
           "  --runtime-dir DIR  where stopped bridges keep programs for their next\n"
           "                     start, one folder per instance (default /run/ncbridge)\n"
           "  --stale SECONDS    a metrics file older than this is stale: its bridge\n"
           "                     is not running, or, while it holds its lock, cannot\n"
           "                     write it (default 60)\n"
           "  --rejected         the programs rejected today, with reason and detail\n"
           "  --since DATE       with --rejected: since DATE ('2026-03-14',\n"
           "                     '2026-03-14 10:30' or '2026-03-14 10:30:15', local\n"
           "                     time) instead of today\n"
           "  --journal          PROGRAM or --rejected from the systemd journal, where\n"
           "                     every bridge sends its records: the local journal, or\n"
           "                     the journal folders and files named (arguments with a\n"
           "                     '/', such as /var/log/journal/remote or ./box.journal),\n"
           "                     with the box, line and controller of each transfer\n"
           "  --json             one JSON object per bridge or transfer and line\n"
           "  --help             show this help and exit\n"
           "  --version          show the version and exit\n"
           "\n"
           "Exit status: 0 when no bridge needs attention (PROGRAM was found, nothing\n"
           "was rejected); 1 when one does (PROGRAM was not found, something was\n"
           "rejected) or a file could not be read; 2 on a wrong command line.\n";
}

// NCBRIDGE_VERSION must be defined by the build as a string literal, since it is joined to its
// neighbours at compile time.
std::string_view version_text() { return "ncbridge-status " NCBRIDGE_VERSION "\n"; }

Result<StatusCommand> parse_status_command(std::span<const char* const> arguments) {
    StatusCommand command;
    bool options_ended = false;
    // Known only at the end: with --journal, those with a '/' are journals.
    std::vector<std::string> operands;
    // Starts at 1 because the first argument is the name of the command itself.
    for (size_t at = 1; at < arguments.size(); ++at) {
        const std::string_view argument = arguments[at];
        // A lone "-" and an empty argument are operands, not options. After "--" everything is,
        // which lets a program whose name starts with a dash be asked for.
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            operands.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        // Splits at the first "=", so a value may contain further ones. Without one, substr takes
        // the whole argument as the name, and attached stays empty, which is different from the
        // empty value in "--state-dir=".
        const size_t equals = argument.find('=');
        const std::string_view name = argument.substr(0, equals);
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos) attached = argument.substr(equals + 1);

        if (name == "--help" || name == "--version" || name == "--json" || name == "--rejected" ||
            name == "--journal") {
            if (attached) return Error::message("option '" + std::string(name) + "' takes no value");
            // Help wins over version in either order: it replaces a version request, and a later
            // --version leaves it alone. Parsing still goes on, so a wrong option after --help is
            // reported.
            if (name == "--help") command.request = Request::help;
            else if (name == "--version" && command.request != Request::help) command.request = Request::version;
            else if (name == "--json") command.options.json = true;
            else if (name == "--rejected") command.options.rejected = true;
            else if (name == "--journal") command.options.journal = true;
            continue;
        }
        if (name != "--metrics-dir" && name != "--state-dir" && name != "--stale" && name != "--since" &&
            name != "--runtime-dir") {
            return Error::message("unknown option '" + std::string(name) + "'");
        }
        std::string_view value;
        if (attached) {
            value = *attached;
        } else if (at + 1 < arguments.size()) {
            // Moves the index on, so the value is not parsed again as an argument. It is taken
            // whatever it begins with, and when an option is repeated the last value stands.
            value = arguments[++at];
        } else {
            return Error::message("option '" + std::string(name) + "' needs a value");
        }
        if (name == "--stale") {
            Result<std::chrono::seconds> seconds = parse_seconds(value);
            if (!seconds) return seconds.error();
            command.options.stale = seconds.value();
            continue;
        }
        if (name == "--since") {
            command.options.since = parse_local_time(value);
            if (!command.options.since) {
                return Error::message("--since wants a date such as 2026-03-14, 2026-03-14 10:30 or 2026-03-14 10:30:15 "
                                      "that exists, not '" +
                                      std::string(value) + "'");
            }
            continue;
        }
        // Reached only by the three folder options, since --stale and --since have gone on to the
        // next argument by now.
        if (value.empty()) return Error::message("option '" + std::string(name) + "' needs a folder");
        if (name == "--metrics-dir") command.options.metrics_dir = std::string(value);
        else if (name == "--state-dir") command.options.state_dir = std::string(value);
        else command.options.runtime_dir = std::string(value);
    }
    for (std::string& operand : operands) {
        // Without --journal a "/" has no special meaning and the operand is a program name.
        // Because this runs after the loop, "./box.journal --journal O1001" and "--journal
        // ./box.journal O1001" mean the same.
        if (command.options.journal && operand.find('/') != std::string::npos) {
            command.options.journal_locations.push_back(std::move(operand));
            continue;
        }
        // Tested before the empty name, so a second operand is reported as one too many even when
        // it is empty.
        if (command.options.program) {
            return Error::message("one program name at most, not '" + *command.options.program + "' and '" +
                                  operand + "'");
        }
        if (operand.empty()) return Error::message("the program name is empty");
        command.options.program = std::move(operand);
    }
    // The checks on combinations apply only when something is to be shown: "--help --since
    // 2026-03-14" still gives the help, though --since without --rejected is otherwise refused.
    if (command.request == Request::show && command.options.journal && !command.options.program &&
        !command.options.rejected) {
        return Error::message("--journal looks up a program or lists the rejections: give a PROGRAM or --rejected");
    }
    if (command.request == Request::show && command.options.since && !command.options.rejected) {
        return Error::message("--since goes with --rejected");
    }
    // Journal locations do not count as a program here, so --rejected can be combined with
    // --journal and its folders.
    if (command.request == Request::show && command.options.rejected && command.options.program) {
        return Error::message("--rejected lists every program: no program name with it");
    }
    return command;
}

}  // namespace ncbridge::status
