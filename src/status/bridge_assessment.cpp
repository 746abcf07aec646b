/*
 * Turns the facts gathered about one bridge into a status: whether it runs, whether its metrics
 * are current, and a list of reasons for attention. assess_bridge first settles whether the bridge
 * runs, then takes one branch that explains its main state; storage, line, controller and delivery
 * are judged only in the branch for a running bridge with fresh metrics. Reasons are appended to
 * one vector, so the order of the checks is the order in which they are listed. No file or clock
 * is read here: the caller brings the facts and `now`.
 */
#include "status/bridge_assessment.h"

namespace ncbridge::status {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// The cast cuts fractions off: 59.9 seconds are passed on as 59.
std::string age(TimePoint since, TimePoint now) { return short_duration(duration_cast<seconds>(now - since)); }

// Zero takes the plural, as in "0 programs held in memory", which judge_storage writes when
// storage fails before a program is held.
std::string plural(uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

// `for_how_long` brings its own leading space and may be empty. A word not listed here is still
// shown: "busy" with " for 12m" gives "delivery waits (busy) for 12m".
std::string delivery_wait_text(const std::string& reason, const std::string& for_how_long) {
    if (reason == "declined") return "controller declines downloads" + for_how_long;
    if (reason == "stalled") return "downloads stall" + for_how_long;
    if (reason == "refused") return "controller fails downloads" + for_how_long;
    if (reason == "unreachable") return "controller unreachable" + for_how_long;
    if (reason == "mark") return "mark cannot be written: delivery paused";
    return "delivery waits (" + reason + ")" + for_how_long;
}

namespace {

// The map keeps its kinds sorted, so the text is stable between runs: framing 2 and parity 3 give
// "line errors: 2 framing, 3 parity". An empty map would leave a bare heading, so the caller
// checks for that first.
std::string line_errors_text(const std::map<std::string, uint64_t>& errors) {
    std::string text = "line errors:";
    bool first = true;
    for (const auto& [kind, count] : errors) {
        text += (first ? " " : ", ") + std::to_string(count) + " " + kind;
        first = false;
    }
    return text;
}

// The storage trouble of a running bridge, and the likely cause.
void judge_storage(const BridgeFacts& facts, const BridgeMetrics& metrics, std::vector<Reason>& attention) {
    // An unset storage_failing passes the first test just as false does; held programs alone are
    // then enough to report trouble.
    if (metrics.storage_failing != true && metrics.held_programs.value_or(0) == 0) return;
    // Unknown free space does not count as full, so the text then blames outbox/ and not the disk.
    const bool full = facts.working_free && *facts.working_free < low_free_space;
    const std::string held = plural(metrics.held_programs.value_or(0), "program", "programs") + " held in memory";
    attention.push_back({"storage_failing", (full ? "disk full: " : "outbox/ cannot be written: ") + held});
}

void judge_running(const BridgeMetrics& metrics, TimePoint now, std::vector<Reason>& attention) {
    // An unset optional compares unequal to false, so a metric that the file does not hold raises
    // no reason here or in the next check.
    if (metrics.line_up == false) attention.push_back({"line_lost", "line lost"});
    if (metrics.line_reports_errors == false) {
        const std::string check = metrics.parity_check.value_or("none");
        attention.push_back({"adapter_silent", "adapter reports no errors, " +
                                                   (check == "none" ? "no parity" : "parity checked by the " + check)});
    }
    // Strictly longer than the delay: a controller away for exactly ten minutes is not reported
    // yet.
    const bool controller_away = metrics.controller_up == false && metrics.controller_since &&
                                 now - *metrics.controller_since > attention_delay;
    // Without the time it changed, a controller away may have gone a
    // moment ago: only the state is shown.
    if (controller_away) attention.push_back({"controller_away", "controller away " + age(*metrics.controller_since, now)});
    // Needs both a count above zero and the time of the oldest program; without that time no
    // waiting period can be given.
    const bool waited_long = metrics.waiting.value_or(0) > 0 && metrics.oldest_waiting &&
                             now - *metrics.oldest_waiting > attention_delay;
    // A mark that cannot be written pauses delivery, so it is reported at once, without the ten
    // minutes the other reasons need.
    if (metrics.delivery_waiting == "mark") {
        attention.push_back({"delivery_waiting", delivery_wait_text("mark", "")});
    } else if (metrics.delivery_waiting && waited_long) {
        // A controller away says already why it is unreachable.
        if (!(controller_away && *metrics.delivery_waiting == "unreachable")) {
            attention.push_back(
                {"delivery_waiting", delivery_wait_text(*metrics.delivery_waiting, " for " + age(*metrics.oldest_waiting, now))});
        }
    } else if (waited_long && !controller_away) {
        // Reached with a long wait only when the metrics give no reason for it. A controller away
        // explains the wait already and is listed above.
        attention.push_back({"programs_waiting", "programs waiting " + age(*metrics.oldest_waiting, now)});
    }
    if (!metrics.line_errors.empty()) attention.push_back({"line_errors", line_errors_text(metrics.line_errors)});
}

}  // namespace

// The lock outweighs the metrics both ways: a held lock means running even if the metrics say
// stopped, and a free one means not running however fresh they are. Only an unknown lock leaves
// the switch and lets the metrics decide.
bool judged_running(LockState lock, bool fresh, const BridgeMetrics& metrics) {
    switch (lock) {
        case LockState::held: return true;
        case LockState::free: return false;
        case LockState::unknown: break;
    }
    return fresh && metrics.stopped != true && !metrics.start_failed;
}

// `facts` is taken by value because its strings are moved out; a moved member must not be read
// further down.
BridgeStatus assess_bridge(BridgeFacts facts, std::chrono::seconds stale, TimePoint now) {
    BridgeStatus status;
    status.instance = std::move(facts.instance);
    status.lock = facts.lock;
    status.transfers = facts.transfers;
    std::vector<Reason>& attention = status.attention;
    for (std::string& problem : facts.problems) attention.push_back({"unreadable", std::move(problem)});

    // A metrics file without a bridge's series counts as no metrics: status.metrics keeps its
    // defaults, and the checks below see no readings.
    const bool has_metrics = facts.metrics && facts.metrics->has_bridge_series;
    if (facts.metrics && !facts.metrics->has_bridge_series) {
        attention.push_back({"unreadable", "metrics file holds no series of a bridge"});
    }
    if (has_metrics) {
        status.metrics = *facts.metrics;
        status.metrics_modified = facts.metrics_modified;
    }
    const BridgeMetrics& metrics = status.metrics;
    // An age equal to `stale` is still fresh: with 60 seconds, a file 60 seconds old counts and
    // one 61 seconds old does not. A modification time ahead of `now` gives a negative age and
    // counts as fresh.
    const bool fresh = has_metrics && now - facts.metrics_modified <= stale;
    const bool said_stopped = has_metrics && metrics.stopped == true;
    status.running = judged_running(facts.lock, fresh, metrics);
    // Also true for a bridge whose lock is held but whose metrics could not be read; no branch
    // below adds a text then, as `problems` has told why.
    status.metrics_stale = status.running && !fresh && !metrics.start_failed;

    if (!facts.reported) {
        // Without metrics nothing can be fresh, so only a held lock leads to the first text.
        attention.push_back({"never_reported", status.running ? "running, but no metrics file" : "never reported"});
    } else if (metrics.start_failed) {
        // Its last start failed after whatever it wrote before: never a stop.
        attention.push_back({"start_failed", "start failed: " + *metrics.start_failed});
    } else if (!status.running && !has_metrics && facts.lock == LockState::unknown) {
        // Nothing tells whether it runs; the row says what could not be read.
    } else if (!status.running) {
        // The last write of the metrics file stands for the moment the bridge ended; without
        // metrics the text gives no duration.
        std::string since = has_metrics ? " for " + age(facts.metrics_modified, now) : "";
        if (said_stopped) attention.push_back({"stopped", "stopped" + since});
        else attention.push_back({"not_running", "not running" + since});
    } else if (status.metrics_stale && has_metrics) {
        std::string text = "running, metrics not written for " + age(facts.metrics_modified, now);
        // This is the space where the metrics file lies; judge_storage looks at the working
        // directory, which may be on another file system.
        if (facts.metrics_free && *facts.metrics_free < low_free_space) {
            text += ": disk full (" + byte_size(*facts.metrics_free) + " free)";
        }
        attention.push_back({"metrics_stale", text});
    } else if (has_metrics) {
        judge_storage(facts, metrics, attention);
        judge_running(metrics, now, attention);
    }

    if (!status.running) {
        // What a stop left behind lives in memory (/run) until the next start.
        status.kept_folder = facts.kept_folder;
        // Copied even when unset, so that an unreadable folder stays distinct from an empty one.
        status.kept_programs = facts.kept_programs;
        if (facts.kept_trouble) {
            attention.push_back({"unreadable", *facts.kept_trouble});
        } else if (facts.kept_programs.value_or(0) > 0) {
            attention.push_back({"kept_programs", plural(*facts.kept_programs, "program", "programs") + " kept in " +
                                                      facts.kept_folder + " for its next start (lost at a reboot)"});
        } else if (metrics.held_programs.value_or(0) > 0 && facts.kept_programs) {
            // Loss is claimed only when the folder was read and found empty: 3 programs held in
            // the last metrics and 0 kept give "3 programs held in memory lost at the stop". With
            // the kept count unknown, nothing is said.
            attention.push_back({"lost_at_stop", plural(*metrics.held_programs, "program", "programs") +
                                                     " held in memory lost at the stop"});
        }
    }

    // Today's losses and rejections come from the transfer logs, so they count whether or not the
    // bridge runs.
    if (status.transfers && status.transfers->lost_today > 0) {
        attention.push_back({"lost_today", std::to_string(status.transfers->lost_today) + " lost today"});
    }
    if (status.transfers && status.transfers->rejected_today > 0) {
        attention.push_back({"rejected_today", std::to_string(status.transfers->rejected_today) + " rejected today"});
    }

    if (status.transfers && status.transfers->last_delivered) {
        status.last_program = status.transfers->last_delivered->program;
        status.last_delivery = status.transfers->last_delivered->time;
    }
    // The metrics win only when more than a second newer. A log time of 10:00:00 stands against
    // 10:00:00.8 in the metrics, but gives way to 10:00:02. Program and time are replaced together
    // so that they describe the same delivery.
    if (metrics.last_delivery && (!status.last_delivery || *metrics.last_delivery > *status.last_delivery + seconds(1))) {
        status.last_program = metrics.last_program;
        status.last_delivery = metrics.last_delivery;
    }
    return status;
}

}  // namespace ncbridge::status
