/*
 * Turns bridges that are already gathered and assessed into text, once as a table and once as JSON
 * Lines, without reading any file itself. Whether a bridge needs attention is not judged here: its
 * attention list decides the order of the rows, the count in the summary and the tone of some
 * cells. The table's cells for line and controller show a state only while the bridge runs and its
 * metrics are fresh, whereas the JSON passes on the last known values beside the flags running and
 * metrics_stale, so that a script can weigh them itself.
 */
#include "status/overview_output.h"

#include "base/json_writer.h"
#include "status/table.h"

#include <algorithm>

namespace ncbridge::status {
namespace {

// Compares the code of a reason, not its text, so the wording can change without changing a
// colour. The codes asked for in this file must stay equal to those the assessment gives.
bool needs(const BridgeStatus& bridge, std::string_view code) {
    return std::any_of(bridge.attention.begin(), bridge.attention.end(),
                       [&](const Reason& reason) { return reason.code == code; });
}

// A bridge can be running with stale metrics, so both conditions count: only then does a value in
// the metrics describe the present.
bool current(const BridgeStatus& bridge) { return bridge.running && !bridge.metrics_stale; }

// "-" means there is no line state to show because the bridge is not running; "?" means it runs
// but its state is unknown, from stale metrics or a missing value. The order of the tests keeps
// the two apart.
Cell line_cell(const BridgeStatus& bridge) {
    if (!bridge.running) return {"-"};
    if (!current(bridge) || !bridge.metrics.line_up) return {"?"};
    return *bridge.metrics.line_up ? Cell{"up", Tone::good} : Cell{"lost", Tone::bad};
}

// An absent controller is only a warning until the assessment lists controller_away among the
// reasons; then the cell turns bad, in step with the ATTENTION list.
Cell controller_cell(const BridgeStatus& bridge) {
    if (!bridge.running) return {"-"};
    if (!current(bridge) || !bridge.metrics.controller_up) return {"?"};
    if (*bridge.metrics.controller_up) return {"up", Tone::good};
    return {"away", needs(bridge, "controller_away") ? Tone::bad : Tone::warning};
}

// Unlike the line and the controller, the count is shown even when the metrics are stale or the
// bridge has stopped, but then without a tone, as a last known number. With current metrics, 3
// waiting programs are a warning, and bad once either waiting reason is given.
Cell waiting_cell(const BridgeStatus& bridge) {
    if (!bridge.metrics.waiting) return {"?"};
    const uint64_t waiting = *bridge.metrics.waiting;
    if (waiting == 0 || !current(bridge)) return {std::to_string(waiting)};
    const bool late = needs(bridge, "programs_waiting") || needs(bridge, "delivery_waiting");
    return {std::to_string(waiting), late ? Tone::bad : Tone::warning};
}

Cell last_delivery_cell(const BridgeStatus& bridge, TimePoint now) {
    if (!bridge.last_delivery) return {"-"};
    return {terminal_text(bridge.last_program.value_or("unnamed")) + " " + short_when(*bridge.last_delivery, now)};
}

std::string plural(uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Keeps an unknown time as null in the JSON instead of inventing a date.
std::optional<std::string> json_time(const std::optional<TimePoint>& time) {
    if (!time) return std::nullopt;
    return utc_timestamp(*time);
}

}  // namespace

std::string overview_table(const std::vector<BridgeStatus>& bridges, const StatusOptions& folders, TimePoint now,
                           bool colour, size_t width) {
    if (bridges.empty()) {
        return "no bridges: no metrics file ncbridge-*.prom in " + terminal_text(folders.metrics_dir) +
               " and no working directory in " + terminal_text(folders.state_dir) + "\n";
    }
    // Pointers spare copying the statuses; they stay valid because the vector is not changed
    // during the call. The partition must be stable, or the order of the instance names within
    // each of the two groups would be lost: A, B!, C, D! becomes B!, D!, A, C.
    std::vector<const BridgeStatus*> order;
    for (const BridgeStatus& bridge : bridges) order.push_back(&bridge);
    std::stable_partition(order.begin(), order.end(), [](const BridgeStatus* bridge) { return !bridge->attention.empty(); });

    Table table({{"BRIDGE", Align::left, true},
                 {"LINE"},
                 {"CNC"},
                 {"WAITING", Align::right},
                 {"LAST DELIVERED", Align::left, true},
                 {"TODAY", Align::right}});
    table.set_list_heading("ATTENTION");
    size_t needing = 0;
    for (const BridgeStatus* bridge : order) {
        std::vector<std::string> reasons;
        for (const Reason& reason : bridge->attention) reasons.push_back(terminal_text(reason.text));
        if (!reasons.empty()) ++needing;
        // The cells must follow the order of the columns above. Today's count is "?" when the
        // transfers could not be summarized, which differs from a known 0.
        table.add_row({{terminal_text(bridge->instance)},
                       line_cell(*bridge),
                       controller_cell(*bridge),
                       waiting_cell(*bridge),
                       last_delivery_cell(*bridge, now),
                       {bridge->transfers ? std::to_string(bridge->transfers->delivered_today) : "?"}},
                      std::move(reasons), Tone::bad);
    }
    std::string summary = plural(bridges.size(), "bridge", "bridges") + ": ";
    // The verb follows the number of bridges in need, not the total: "3 bridges: 1 needs
    // attention", but "3 bridges: 2 need attention".
    if (needing == 0) summary += "none needs attention";
    else summary += std::to_string(needing) + (needing == 1 ? " needs attention" : " need attention");
    return table.render(colour, width) + painted(summary, needing == 0 ? Tone::good : Tone::bad, colour) + "\n";
}

std::string overview_json_lines(const std::vector<BridgeStatus>& bridges) {
    std::string lines;
    for (const BridgeStatus& bridge : bridges) {
        const BridgeMetrics& metrics = bridge.metrics;
        const std::optional<TransferSummary>& today = bridge.transfers;
        // Takes a pointer to the counter wanted, so that the counters of today share one test:
        // without a summary each becomes null, not 0.
        auto from_today = [&](uint64_t TransferSummary::*count) {
            return today ? std::optional<uint64_t>((*today).*count) : std::nullopt;
        };
        // Both lists are filled in the same pass, so the text at an index explains the code at
        // that index.
        std::vector<std::string> codes, texts;
        for (const Reason& reason : bridge.attention) {
            codes.push_back(reason.code);
            texts.push_back(reason.text);
        }
        // A lock state other than held or free leaves this empty and is written as null.
        std::optional<std::string> lock;
        if (bridge.lock == LockState::held) lock = "held";
        else if (bridge.lock == LockState::free) lock = "free";
        lines += JsonObjectWriter()
                     .text("bridge", bridge.instance)
                     .text_or_null("line", metrics.line.empty() ? std::nullopt : std::optional(metrics.line))
                     .flag("running", bridge.running)
                     .text_or_null("metrics_updated", json_time(bridge.metrics_modified))
                     .flag_or_null("line_up", metrics.line_up)
                     .text_or_null("controller", metrics.controller)
                     .flag_or_null("controller_up", metrics.controller_up)
                     .text_or_null("controller_since", json_time(metrics.controller_since))
                     .number_or_null("waiting", metrics.waiting)
                     .text_or_null("oldest_waiting_since", json_time(metrics.oldest_waiting))
                     .text_or_null("last_program", bridge.last_program)
                     .text_or_null("last_delivery", json_time(bridge.last_delivery))
                     .number_or_null("delivered_today", from_today(&TransferSummary::delivered_today))
                     .number_or_null("rejected_today", from_today(&TransferSummary::rejected_today))
                     .texts("attention", codes)
                     .number_or_null("lost_today", from_today(&TransferSummary::lost_today))
                     .text_or_null("lock", lock)
                     .flag("metrics_stale", bridge.metrics_stale)
                     .flag_or_null("stopped", metrics.stopped)
                     .flag_or_null("storage_failing", metrics.storage_failing)
                     .number_or_null("held_programs", metrics.held_programs)
                     .number_or_null("held_bytes", metrics.held_bytes)
                     .text_or_null("delivery_waiting", metrics.delivery_waiting)
                     .texts("attention_text", texts)
                     .text_or_null("start_failed", metrics.start_failed)
                     .number_or_null("kept_programs", bridge.kept_programs)
                     .text_or_null("kept_in", bridge.kept_programs.value_or(0) > 0 ? std::optional(bridge.kept_folder)
                                                                                    : std::nullopt)
                     .line();
    }
    return lines;
}

}  // namespace ncbridge::status
