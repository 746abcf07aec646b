#include "status/overview_output.h"

#include "status/table.h"
#include "base/text_escape.h"

#include <algorithm>

namespace ncbridge::status {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

bool needs(const BridgeStatus& bridge, Attention attention) {
    return std::find(bridge.attention.begin(), bridge.attention.end(), attention) != bridge.attention.end();
}

Cell line_cell(const BridgeStatus& bridge) {
    if (!bridge.running) return {"-"};
    if (!bridge.metrics.line_up) return {"?"};
    return *bridge.metrics.line_up ? Cell{"up", Tone::good} : Cell{"lost", Tone::bad};
}

Cell controller_cell(const BridgeStatus& bridge) {
    if (!bridge.running) return {"-"};
    if (!bridge.metrics.controller_up) return {"?"};
    if (*bridge.metrics.controller_up) return {"up", Tone::good};
    return {"away", needs(bridge, Attention::controller_away) ? Tone::bad : Tone::warning};
}

Cell waiting_cell(const BridgeStatus& bridge) {
    if (!bridge.metrics.waiting) return {"?"};
    const uint64_t waiting = *bridge.metrics.waiting;
    if (waiting == 0 || !bridge.running) return {std::to_string(waiting)};
    return {std::to_string(waiting), needs(bridge, Attention::programs_waiting) ? Tone::bad : Tone::warning};
}

std::string age(TimePoint since, TimePoint now) { return short_duration(duration_cast<seconds>(now - since)); }

Cell last_delivery_cell(const BridgeStatus& bridge, TimePoint now) {
    if (!bridge.last_delivery) return {"-"};
    return {terminal_text(bridge.last_program.value_or("unnamed")) + " " + short_when(*bridge.last_delivery, now)};
}

std::string plural(uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string json_time(const std::optional<TimePoint>& time) {
    return time ? "\"" + utc_timestamp(*time) + "\"" : "null";
}

std::string json_flag(const std::optional<bool>& flag) {
    if (!flag) return "null";
    return *flag ? "true" : "false";
}

std::string json_text(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

std::string json_count(const std::optional<uint64_t>& count) { return count ? std::to_string(*count) : "null"; }

}  // namespace

std::string attention_text(const BridgeStatus& bridge, Attention attention, TimePoint now) {
    switch (attention) {
        case Attention::not_running: return "not running for " + age(bridge.metrics_modified, now);
        case Attention::line_lost: return "line lost";
        case Attention::controller_away: return "controller away " + age(*bridge.metrics.controller_since, now);
        case Attention::programs_waiting: return "programs waiting " + age(*bridge.metrics.oldest_waiting, now);
        case Attention::rejected_today:
            return std::to_string(bridge.transfers ? bridge.transfers->rejected_today : 0) + " rejected today";
    }
    return "";
}

std::string overview_table(const std::vector<BridgeStatus>& bridges, const std::string& metrics_dir, TimePoint now,
                           bool colour) {
    if (bridges.empty()) {
        return "no bridges: no metrics file ncbridge-*.prom in " + terminal_text(metrics_dir) + "\n";
    }
    std::vector<const BridgeStatus*> order;
    for (const BridgeStatus& bridge : bridges) order.push_back(&bridge);
    std::stable_partition(order.begin(), order.end(), [](const BridgeStatus* bridge) { return !bridge->attention.empty(); });

    Table table({{"BRIDGE"},
                 {"LINE"},
                 {"CNC"},
                 {"WAITING", Align::right},
                 {"LAST DELIVERED"},
                 {"TODAY", Align::right},
                 {"ATTENTION"}});
    size_t needing = 0;
    for (const BridgeStatus* bridge : order) {
        std::string reasons;
        for (Attention attention : bridge->attention) {
            if (!reasons.empty()) reasons += ", ";
            reasons += attention_text(*bridge, attention, now);
        }
        if (!reasons.empty()) ++needing;
        table.add_row({{terminal_text(bridge->instance)},
                       line_cell(*bridge),
                       controller_cell(*bridge),
                       waiting_cell(*bridge),
                       last_delivery_cell(*bridge, now),
                       {bridge->transfers ? std::to_string(bridge->transfers->delivered_today) : "?"},
                       {reasons, Tone::bad}});
    }
    std::string summary = plural(bridges.size(), "bridge", "bridges") + ": ";
    if (needing == 0) summary += "none needs attention";
    else summary += std::to_string(needing) + (needing == 1 ? " needs attention" : " need attention");
    return table.render(colour) + painted(summary, needing == 0 ? Tone::good : Tone::bad, colour) + "\n";
}

std::string overview_json_lines(const std::vector<BridgeStatus>& bridges) {
    std::string lines;
    for (const BridgeStatus& bridge : bridges) {
        const BridgeMetrics& metrics = bridge.metrics;
        std::string line = "{\"bridge\":" + json_string(bridge.instance);
        line += ",\"line\":" + (metrics.line.empty() ? std::string("null") : json_string(metrics.line));
        line += ",\"running\":" + std::string(bridge.running ? "true" : "false");
        line += ",\"metrics_updated\":" + json_time(bridge.metrics_modified);
        line += ",\"line_up\":" + json_flag(metrics.line_up);
        line += ",\"controller\":" + json_text(metrics.controller);
        line += ",\"controller_up\":" + json_flag(metrics.controller_up);
        line += ",\"controller_since\":" + json_time(metrics.controller_since);
        line += ",\"waiting\":" + json_count(metrics.waiting);
        line += ",\"oldest_waiting_since\":" + json_time(metrics.oldest_waiting);
        line += ",\"last_program\":" + json_text(bridge.last_program);
        line += ",\"last_delivery\":" + json_time(bridge.last_delivery);
        const std::optional<TransferSummary>& today = bridge.transfers;
        line += ",\"delivered_today\":" + json_count(today ? std::optional(today->delivered_today) : std::nullopt);
        line += ",\"rejected_today\":" + json_count(today ? std::optional(today->rejected_today) : std::nullopt);
        line += ",\"attention\":[";
        for (size_t i = 0; i < bridge.attention.size(); ++i) {
            if (i > 0) line += ",";
            line += "\"" + std::string(attention_code(bridge.attention[i])) + "\"";
        }
        lines += line + "]}\n";
    }
    return lines;
}

}  // namespace ncbridge::status
