// The bridge as seen from outside. The receiving and delivering threads post
// events; the main thread runs the monitor, which keeps BridgeStats and
// publishes them: the status line and readiness to the service manager,
// the metrics file, and the watchdog pings while both threads are alive.
#pragma once

#include "service/bridge_stats.h"
#include "service/metrics_file.h"
#include "service/service_notify.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ncbridge {

namespace event {
// The serial line was opened (at start or after it came back).
struct LineOpened {};
// The line was lost: a read error or a hang-up; the bridge tries to reopen it.
struct LineLost {};
// Bytes read from the line, damaged ones included.
struct BytesReceived {
    uint64_t count;
};
// Errors the serial driver reported (parity, framing, break, overrun).
struct LineError {
    LineErrorKind kind;
    uint64_t count = 1;
};
// A complete program was received and is in outbox/.
struct ProgramReceived {
    std::optional<std::string> label;
    uint64_t bytes;
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};
// A program or receipt went to rejected/ instead of the controller.
struct ProgramRejected {
    RejectReason reason;
};
// The controller registered a program.
struct ProgramDelivered {
    std::optional<std::string> label;
    std::chrono::system_clock::time_point time;
};
// A delivery failed and will be tried again.
struct DeliveryRetry {};
// The oldest program waits for another try, for this reason; none once its
// fate is settled.
struct DeliveryWaiting {
    std::optional<DeliveryWait> reason;
};
// The controller answered (connected, or a call succeeded).
struct ControllerUp {};
// The controller could not be reached.
struct ControllerDown {};
// The number of programs now waiting in outbox/. They leave it oldest
// first; more than were received in this run were left by an earlier one.
struct OutboxSize {
    uint64_t programs;
};
// Whether received programs can be stored in outbox/; while they cannot,
// how many wait in memory, and their bytes (other receipts waiting behind
// them included).
struct StorageState {
    bool failing = false;
    uint64_t held_programs = 0;
    uint64_t held_bytes = 0;
};
// A thread is alive and not stuck. Each side posts one at least every
// Monitor::heartbeat_period(), including while it waits for work.
enum class Side { receiver, delivery };
struct Heartbeat {
    Side side;
};
}  // namespace event

using MonitorEvent =
    std::variant<event::LineOpened, event::LineLost, event::BytesReceived, event::LineError, event::ProgramReceived,
                 event::ProgramRejected, event::ProgramDelivered, event::DeliveryRetry, event::ControllerUp,
                 event::ControllerDown, event::OutboxSize, event::StorageState, event::Heartbeat,
                 event::DeliveryWaiting>;

class Monitor {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::string line_path;
        std::string controller_address;
        std::string version = NCBRIDGE_VERSION;
        std::optional<std::string> metrics_file;  // settings::metrics_file()
        ParityCheckInForce parity_check = ParityCheckInForce::none;
        bool line_reports_errors = true;
        // Everything is published again at least this often, so the metrics
        // file's age tells whether the bridge still runs.
        std::chrono::milliseconds refresh{15000};
        // Events closer together than this are published together.
        std::chrono::milliseconds coalesce{500};
        // The time of day shown in the status line and given to the
        // controller's state; tests pass a fixed one.
        std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
            return std::chrono::system_clock::now();
        };
    };

    Monitor(Options options, NotificationSink& notifier);
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // From any thread; never waits for the monitor's work. A heartbeat does
    // not wake the monitor.
    void post(MonitorEvent event);
    // From any thread (not from a signal handler: it takes a lock). run()
    // then publishes once more, sends STOPPING=1 and returns.
    void request_stop();

    // The main thread's loop: sleeps until an event, a publication or a
    // watchdog ping is due, until request_stop().
    void run();

    // How often each side should post a heartbeat: a quarter of the ping
    // interval, so a heartbeat or two may come late without a missed ping.
    std::chrono::milliseconds heartbeat_period() const;

    // A copy of the state, for tests and the final report.
    BridgeStats stats() const;

private:
    bool apply(const MonitorEvent& event);
    void publish(const BridgeStats& stats, bool ready, Clock::time_point now);
    bool alive(Clock::time_point now) const;
    bool controller_found(bool up, std::chrono::system_clock::time_point when);
    bool outbox_holds(uint64_t programs);

    Options options_;
    NotificationSink& notifier_;
    std::optional<MetricsFile> metrics_file_;
    std::optional<Clock::duration> ping_interval_;
    std::chrono::system_clock::time_point started_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<MonitorEvent> queue_;
    bool stop_requested_ = false;

    // Guarded by mutex_, changed only by the thread in run().
    BridgeStats stats_;
    bool line_known_ = false;
    bool controller_known_ = false;
    // Guarded by mutex_, changed by post().
    Clock::time_point receiver_heartbeat_;
    Clock::time_point delivery_heartbeat_;
    // When each program now in outbox/ was received, oldest first.
    std::deque<std::chrono::system_clock::time_point> received_times_;

    // Used by the thread in run() alone.
    bool ready_sent_ = false;
    std::string last_status_;
};

}  // namespace ncbridge
