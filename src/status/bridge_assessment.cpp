#include "status/bridge_assessment.h"

namespace ncbridge::status {

std::string_view attention_code(Attention attention) {
    switch (attention) {
        case Attention::not_running: return "not_running";
        case Attention::line_lost: return "line_lost";
        case Attention::controller_away: return "controller_away";
        case Attention::programs_waiting: return "programs_waiting";
        case Attention::rejected_today: return "rejected_today";
    }
    return "unknown";
}

BridgeStatus assess_bridge(std::string instance, BridgeMetrics metrics, TimePoint metrics_modified,
                           std::optional<TransferSummary> transfers, std::chrono::seconds stale, TimePoint now) {
    BridgeStatus status;
    status.instance = std::move(instance);
    status.metrics_modified = metrics_modified;
    status.running = now - metrics_modified <= stale;
    status.transfers = std::move(transfers);

    if (status.transfers && status.transfers->last_delivered) {
        status.last_program = status.transfers->last_delivered->program;
        status.last_delivery = status.transfers->last_delivered->time;
    } else if (metrics.last_delivery) {
        status.last_program = metrics.last_program;
        status.last_delivery = metrics.last_delivery;
    }

    if (!status.running) {
        status.attention.push_back(Attention::not_running);
    } else {
        if (metrics.line_up == false) status.attention.push_back(Attention::line_lost);
        // Without the time it changed, a controller away may have gone a
        // moment ago: only the state is shown.
        if (metrics.controller_up == false && metrics.controller_since &&
            now - *metrics.controller_since > attention_delay) {
            status.attention.push_back(Attention::controller_away);
        }
        if (metrics.waiting.value_or(0) > 0 && metrics.oldest_waiting &&
            now - *metrics.oldest_waiting > attention_delay) {
            status.attention.push_back(Attention::programs_waiting);
        }
    }
    if (status.transfers && status.transfers->rejected_today > 0) status.attention.push_back(Attention::rejected_today);
    status.metrics = std::move(metrics);
    return status;
}

}  // namespace ncbridge::status
