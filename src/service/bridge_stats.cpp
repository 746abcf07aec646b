/*
 * Turns one BridgeStats value into text: a single readable line, or the Prometheus metrics of a
 * running, stopped or never started bridge. Nothing is kept between calls. For metrics an
 * Exposition gathers the text: family() opens a metric, the sample() calls after it add its
 * series, and take() hands over the result. The name_of() functions supply label values, and
 * Monitor counts under the same names, which is how with_known_keys() can match counts against the
 * fixed lists of reasons and kinds.
 */
#include "service/bridge_stats.h"

#include "base/text_escape.h"

#include <cstdio>
#include <ctime>

namespace ncbridge {
namespace {

// The result has to fit 63 characters and the closing NUL: strftime leaves the buffer undefined
// when it does not. "%F %T", the longest format used here, needs 19 for a four-digit year.
std::string local_time(std::chrono::system_clock::time_point time, const char* format) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// Label values may hold any byte of a device path; the exposition format
// wants UTF-8 with backslash, double quote and line feed escaped.
std::string label_value(std::string_view text) {
    // The three escaped characters are ASCII, and such bytes never occur inside a longer UTF-8
    // character, so going byte by byte cannot split one.
    std::string escaped;
    for (char c : with_valid_utf8(text)) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '"': escaped += "\\\""; break;
            case '\n': escaped += "\\n"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// Text is appended in call order. The format wants the samples of one metric together under their
// HELP and TYPE lines, so finish one family before opening the next.
class Exposition {
public:
    explicit Exposition(std::string_view line) : line_label_("line=\"" + label_value(line) + "\"") {}

    // Remembers the name for the samples that follow. `help` is written unescaped, so it must hold
    // no line feed or backslash; the callers pass literals.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = name;
        text_ += "# HELP " + name_ + " " + std::string(help) + "\n";
        text_ += "# TYPE " + name_ + " " + std::string(type) + "\n";
    }
    // Without `extra_label` the series carries the line label alone. In the family
    // ncbridge_line_errors_total, sample("3", "kind", "parity") gives
    // ncbridge_line_errors_total{line="/dev/ttyUSB0",kind="parity"} 3.
    void sample(std::string_view value, std::string_view extra_label = {}, std::string_view extra_value = {}) {
        text_ += name_ + "{" + line_label_;
        if (!extra_label.empty()) text_ += "," + std::string(extra_label) + "=\"" + label_value(extra_value) + "\"";
        text_ += "} " + std::string(value) + "\n";
    }
    void sample(uint64_t value, std::string_view extra_label = {}, std::string_view extra_value = {}) {
        sample(std::to_string(value), extra_label, extra_value);
    }
    // Moves the text out, so this has to be the last call on the object.
    std::string take() { return std::move(text_); }

private:
    std::string line_label_;
    std::string name_;
    std::string text_;
};

// Every known key at 0 unless counted, then any other key counted.
template <class Kind, size_t N>
std::map<std::string, uint64_t> with_known_keys(const std::map<std::string, uint64_t>& counted,
                                                const std::array<Kind, N>& known) {
    // try_emplace leaves an existing key untouched, so a count is not reset to 0. Line errors
    // {parity: 3} give break 0, framing 0, overrun 0, parity 3, in the map's alphabetical order
    // rather than that of `known`. A series present at 0 from the start lets Prometheus see the
    // first increase.
    std::map<std::string, uint64_t> all = counted;
    for (Kind kind : known) all.try_emplace(std::string(name_of(kind)), 0);
    return all;
}

std::string seconds_since_epoch(std::chrono::system_clock::time_point time) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    char text[32];
    // Integer arithmetic loses no digits to floating point. 1700000000042 ms becomes
    // "1700000000.042"; without the zero padding it would end in ".42".
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

}  // namespace

// These strings are label values and also the keys of BridgeStats::line_errors, so changing one
// renames its series. Without a default case compilers can warn about a forgotten enumerator; a
// value outside the enum gives "unknown".
std::string_view name_of(LineErrorKind kind) {
    switch (kind) {
        case LineErrorKind::parity: return "parity";
        case LineErrorKind::framing: return "framing";
        case LineErrorKind::break_condition: return "break";
        case LineErrorKind::overrun: return "overrun";
    }
    return "unknown";
}

// The names serve both as the `check` label and after "parity checked by the" in the status line,
// which skips `none`.
std::string_view name_of(ParityCheckInForce check) {
    switch (check) {
        case ParityCheckInForce::none: return "none";
        case ParityCheckInForce::line: return "line";
        case ParityCheckInForce::bridge: return "bridge";
    }
    return "unknown";
}

// Short label values for the metrics; waiting_phrase() holds the wording for the status line. A
// new reason needs an entry in both and in delivery_waits.
std::string_view name_of(DeliveryWait wait) {
    switch (wait) {
        case DeliveryWait::unreachable: return "unreachable";
        case DeliveryWait::declined: return "declined";
        case DeliveryWait::stalled: return "stalled";
        case DeliveryWait::refused: return "refused";
        case DeliveryWait::mark: return "mark";
    }
    return "unknown";
}

namespace {

std::string_view waiting_phrase(DeliveryWait wait) {
    switch (wait) {
        case DeliveryWait::unreachable: return "delivery waits: the controller cannot be reached";
        case DeliveryWait::declined: return "delivery waits: the controller declined the download";
        case DeliveryWait::stalled: return "delivery waits: the controller made no progress";
        case DeliveryWait::refused: return "delivery waits: the controller refused the program";
        case DeliveryWait::mark: return "delivery waits: a delivered program's mark cannot be written";
    }
    return "delivery waits";
}

}  // namespace

std::string status_line(const BridgeStats& stats, std::chrono::system_clock::time_point now) {
    std::string line = stats.line_up ? "listening on " + stats.line_path : "line " + stats.line_path + " lost";
    if (stats.receiving_damaged) line += "; line errors";
    if (stats.parity_check != ParityCheckInForce::none) {
        line += "; parity checked by the " + std::string(name_of(stats.parity_check));
    }
    if (!stats.line_reports_errors) line += "; adapter reports no errors";
    line += "; controller " + stats.controller_address + (stats.controller_up ? " up" : " away");
    line += "; outbox " + std::to_string(stats.outbox_programs);
    if (stats.storage_failing) {
        line += "; storage failing, " + std::to_string(stats.held_programs) +
                (stats.held_programs == 1 ? " program" : " programs") + " held in memory";
    }
    if (stats.delivery_waiting) line += "; " + std::string(waiting_phrase(*stats.delivery_waiting));
    if (stats.last_delivery) {
        // Compares local calendar dates, not elapsed time: a delivery at 23:59 seen two minutes
        // later, at 00:01, shows its date.
        const bool same_day = local_time(*stats.last_delivery, "%F") == local_time(now, "%F");
        line += "; last " + stats.last_program.value_or("program") + " at " +
                local_time(*stats.last_delivery, same_day ? "%T" : "%F %T");
    }
    uint64_t rejected = 0;
    for (const auto& [reason, count] : stats.programs_rejected) rejected += count;
    line += "; " + std::to_string(stats.programs_delivered) + " delivered, " + std::to_string(rejected) + " rejected";
    // The status is one line, whatever bytes a path or program name holds.
    for (char& c : line) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
        // negative, compare below 0x20 and turn into '?'. A line feed let through would end the
        // STATUS= assignment in Monitor's notification and begin another.
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = '?';
    }
    return line;
}

std::string render_metrics(const BridgeStats& stats, std::string_view version) {
    Exposition out(stats.line_path);
    out.family("ncbridge_build_info", "gauge", "Version of the running ncbridge, always 1.");
    out.sample("1", "version", version);
    out.family("ncbridge_stopped", "gauge",
               "1 in the last metrics the bridge wrote as it stopped, 0 while it runs.");
    out.sample(stats.stopped ? 1 : 0);
    out.family("ncbridge_line_up", "gauge",
               "1 while the serial line is open, 0 while it is lost; as it was when the bridge stopped.");
    out.sample(stats.line_up ? 1 : 0);
    out.family("ncbridge_line_parity_check", "gauge",
               "1 for who checks the parity of the line's characters (bridge, line: the adapter; none: the line "
               "has no parity), 0 for the others.");
    for (ParityCheckInForce check : parity_checks) {
        out.sample(stats.parity_check == check ? 1 : 0, "check", name_of(check));
    }
    out.family("ncbridge_line_reports_errors", "gauge",
               "0 when the adapter reports no line errors a character at a time (no error counters, or a driver "
               "known not to mark damaged characters), 1 otherwise.");
    out.sample(stats.line_reports_errors ? 1 : 0);
    out.family("ncbridge_controller_up", "gauge", "1 while the controller is reachable, 0 while it is away.");
    out.sample(stats.controller_up ? "1" : "0", "controller", stats.controller_address);
    out.family("ncbridge_controller_state_since_timestamp_seconds", "gauge",
               "Time the controller was last found up or away, as it is now, in seconds since 1970; the start "
               "time until that changes.");
    out.sample(seconds_since_epoch(stats.controller_since), "controller", stats.controller_address);
    out.family("ncbridge_programs_received_total", "counter", "Complete programs received on the line.");
    out.sample(stats.programs_received);
    out.family("ncbridge_programs_delivered_total", "counter", "Programs the controller registered.");
    out.sample(stats.programs_delivered);
    out.family("ncbridge_programs_rejected_total", "counter", "Programs and receipts that were not delivered, by reason.");
    // A reason counted under a name outside reject_reasons is written too, so no count drops out
    // of the metrics.
    for (const auto& [reason, count] : with_known_keys(stats.programs_rejected, reject_reasons)) {
        out.sample(count, "reason", reason);
    }
    out.family("ncbridge_outbox_programs", "gauge", "Programs waiting in outbox/ for delivery.");
    out.sample(stats.outbox_programs);
    out.family("ncbridge_oldest_waiting_timestamp_seconds", "gauge",
               "Time the oldest program waiting in outbox/ was received, in seconds since 1970 (the start time for "
               "one left by an earlier run); 0 while none waits.");
    // A query for the waiting time has to exclude this 0 first, or it measures from 1970.
    out.sample(stats.oldest_waiting ? seconds_since_epoch(*stats.oldest_waiting) : "0");
    out.family("ncbridge_storage_failing", "gauge",
               "1 while received programs cannot be stored in outbox/ and wait in memory, 0 otherwise.");
    out.sample(stats.storage_failing ? 1 : 0);
    out.family("ncbridge_held_programs", "gauge", "Received programs waiting in memory until outbox/ can be written.");
    out.sample(stats.held_programs);
    out.family("ncbridge_held_bytes", "gauge",
               "Bytes waiting in memory until outbox/ can be written; a program past the limit is lost.");
    out.sample(stats.held_bytes);
    out.family("ncbridge_delivery_retries_total", "counter", "Deliveries tried again after a failure.");
    out.sample(stats.delivery_retries);
    out.family("ncbridge_bytes_received_total", "counter", "Bytes received on the serial line.");
    out.sample(stats.bytes_received);
    out.family("ncbridge_line_errors_total", "counter", "Errors the serial driver reported, by kind.");
    for (const auto& [kind, count] : with_known_keys(stats.line_errors, line_error_kinds)) {
        out.sample(count, "kind", kind);
    }
    out.family("ncbridge_last_delivery_timestamp_seconds", "gauge",
               "Time of the last delivery since this start, in seconds since 1970; 0 before the first.");
    out.sample(stats.last_delivery ? seconds_since_epoch(*stats.last_delivery) : "0");
    // Absent rather than empty: an empty label value is no label at all.
    if (stats.last_delivery && stats.last_program) {
        out.family("ncbridge_last_program_info", "gauge",
                   "Number or name of the last program delivered since this start, always 1; absent before the "
                   "first delivery and after one of a program without a name.");
        out.sample("1", "program", *stats.last_program);
    }
    out.family("ncbridge_delivery_waiting", "gauge",
               "1 for the reason the oldest program waits for another try, 0 for the others and while none waits.");
    for (DeliveryWait wait : delivery_waits) {
        // An empty optional equals no reason, so while nothing waits each of these series is 0.
        out.sample(stats.delivery_waiting == wait ? 1 : 0, "reason", name_of(wait));
    }
    return out.take();
}

// Leaves out ncbridge_stopped and the line and controller state, since the arguments hold no such
// state. The presence of ncbridge_start_failed is what marks a failed start.
std::string render_start_failure(std::string_view line_path, std::string_view version, std::string_view why,
                                 std::chrono::system_clock::time_point now) {
    Exposition out(line_path);
    out.family("ncbridge_build_info", "gauge", "Version of the running ncbridge, always 1.");
    out.sample("1", "version", version);
    out.family("ncbridge_start_failed", "gauge",
               "1 in the metrics a bridge writes when its start fails, with the reason in the label \"message\"; "
               "absent while it runs.");
    // The reason travels as a label because a sample's value can only be a number; quotes and line
    // feeds in it are escaped by label_value().
    out.sample("1", "message", why);
    out.family("ncbridge_start_failed_timestamp_seconds", "gauge",
               "Time the last start failed, in seconds since 1970.");
    out.sample(seconds_since_epoch(now));
    return out.take();
}

}  // namespace ncbridge
