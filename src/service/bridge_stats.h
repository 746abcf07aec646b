// The bridge's state as the people and programs watching it see it: the
// status line for the service manager and the metrics for Prometheus.
#pragma once

#include "service/reject_reason.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge {

// Every reason a program was not delivered, as named in the metrics and
// transfers.log.
inline constexpr std::array<RejectReason, 8> reject_reasons = {
    RejectReason::duplicate, RejectReason::refused,   RejectReason::damaged, RejectReason::incomplete,
    RejectReason::not_utf8,  RejectReason::too_large, RejectReason::lost,    RejectReason::removed};
inline std::string_view name_of(RejectReason reason) { return reason_code(reason); }

// What the serial driver reported about the line.
enum class LineErrorKind { parity, framing, break_condition, overrun };
inline constexpr std::array<LineErrorKind, 4> line_error_kinds = {LineErrorKind::parity, LineErrorKind::framing,
                                                                  LineErrorKind::break_condition,
                                                                  LineErrorKind::overrun};
std::string_view name_of(LineErrorKind kind);

// Why the oldest program waits for another try: the controller could not be
// reached, would not begin the download, made no progress, or failed the
// download it had begun; or why no program is downloaded at all: the mark
// of one delivered before is not on the disk yet.
enum class DeliveryWait { unreachable, declined, stalled, refused, mark };
inline constexpr std::array<DeliveryWait, 5> delivery_waits = {DeliveryWait::unreachable, DeliveryWait::declined,
                                                               DeliveryWait::stalled, DeliveryWait::refused,
                                                               DeliveryWait::mark};
std::string_view name_of(DeliveryWait wait);

// Who checks the parity of the line's characters: the bridge, the adapter
// (the line), or nobody, on a line without parity.
enum class ParityCheckInForce { none, line, bridge };
inline constexpr std::array<ParityCheckInForce, 3> parity_checks = {ParityCheckInForce::none, ParityCheckInForce::line,
                                                                    ParityCheckInForce::bridge};
std::string_view name_of(ParityCheckInForce check);

struct BridgeStats {
    std::string line_path;
    bool line_up = false;
    ParityCheckInForce parity_check = ParityCheckInForce::none;
    // False when the adapter reports no errors a character at a time.
    bool line_reports_errors = true;
    std::string controller_address;
    bool controller_up = false;
    // When the controller was last found up or away, as it is now; the
    // bridge's start until that changes.
    std::chrono::system_clock::time_point controller_since{};
    uint64_t programs_received = 0;
    uint64_t programs_delivered = 0;
    uint64_t delivery_retries = 0;
    uint64_t bytes_received = 0;
    std::map<std::string, uint64_t> programs_rejected;  // by name_of(RejectReason)
    uint64_t outbox_programs = 0;
    // When the oldest program now in outbox/ was received; none while none waits.
    std::optional<std::chrono::system_clock::time_point> oldest_waiting;
    // Received programs that could not be stored in outbox/ wait in memory.
    bool storage_failing = false;
    uint64_t held_programs = 0;
    uint64_t held_bytes = 0;
    std::map<std::string, uint64_t> line_errors;  // by name_of(LineErrorKind)
    // The last receipt damaged by errors on the line was rejected, and no
    // program has been received whole since.
    bool receiving_damaged = false;
    std::optional<std::string> last_program;      // label of the last program delivered
    std::optional<std::chrono::system_clock::time_point> last_delivery;
    std::optional<DeliveryWait> delivery_waiting;  // while the oldest program waits for another try
    // The bridge has stopped: the last state it publishes. The line keeps
    // the state it had, since closing it at the stop is no loss.
    bool stopped = false;
};

// One line for `systemctl status`, for example
// "listening on /dev/ttyUSB0; controller 192.168.1.20 up; outbox 0;
// last O0101 at 10:32:05; 12 delivered, 1 rejected". Times are local; a
// delivery on another day than `now` shows its date too. The line is
// followed by "line errors" after a receipt was rejected as damaged, until
// a program is received whole; then by who checks parity, on a line with
// parity ("parity checked by the bridge", "by the line"), and by "adapter
// reports no errors" when it does not. While programs
// cannot be stored the outbox is followed by "storage failing, 2 programs
// held in memory"; while a program waits for another try, by why, e.g.
// "delivery waits: the controller declined the download".
std::string status_line(const BridgeStats& stats,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The Prometheus text exposition of `stats`: every series labelled with the
// line's path, every metric with # HELP and # TYPE, the reasons and kinds
// present at 0 when nothing happened yet. The last program's name is a
// series of its own only once a program with a name was delivered.
std::string render_metrics(const BridgeStats& stats, std::string_view version);

// The metrics of a bridge whose start failed, written before it exits: the
// line, the version and `why` (the fatal line, without its line feed), so
// that a failed start is told from a stop and from a bridge never started.
std::string render_start_failure(std::string_view line_path, std::string_view version, std::string_view why,
                                 std::chrono::system_clock::time_point now);

}  // namespace ncbridge
