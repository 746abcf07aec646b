/*
 * Gathers events about the line, the programs and the controller into one BridgeStats and
 * publishes it as a metrics file and as notifications to the service manager. post() queues events
 * and wakes run(), which applies them in order under the mutex, copies the state and does the slow
 * output with the mutex released. Changes close together share one publication, and a quiet bridge
 * publishes again after options_.refresh. Heartbeats bypass the queue and decide whether a
 * watchdog ping is sent. request_stop() makes run() publish a last state and return.
 */
#include "service/monitor.h"

#include <algorithm>

namespace ncbridge {
namespace {

// Joins the lambdas in apply() into one callable for std::visit, which does not compile when an
// event type has no handler.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

constexpr std::chrono::milliseconds longest_heartbeat_period{15000};

}  // namespace

Monitor::Monitor(Options options, NotificationSink& notifier)
    : options_(std::move(options)), notifier_(notifier), started_(options_.wall_clock()) {
    stats_.line_path = options_.line_path;
    stats_.parity_check = options_.parity_check;
    stats_.line_reports_errors = options_.line_reports_errors;
    stats_.controller_address = options_.controller_address;
    stats_.controller_since = started_;
    if (options_.metrics_file) metrics_file_.emplace(*options_.metrics_file);
    // An interval of zero would make a ping due on each pass, so it counts as no watchdog.
    if (auto interval = notifier_.watchdog_interval(); interval && interval->count() > 0) ping_interval_ = *interval;
    // Both sides count as alive until they have had time to say so.
    receiver_heartbeat_ = delivery_heartbeat_ = Clock::now();
}

void Monitor::post(MonitorEvent event) {
    {
        std::lock_guard lock(mutex_);
        // A heartbeat is only looked at when a ping is due: it is noted
        // without waking the monitor, so an idle bridge sleeps.
        if (const auto* beat = std::get_if<event::Heartbeat>(&event)) {
            (beat->side == event::Side::receiver ? receiver_heartbeat_ : delivery_heartbeat_) = Clock::now();
            return;
        }
        queue_.push_back(std::move(event));
    }
    wake_.notify_one();
}

void Monitor::request_stop() {
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify_one();
}

std::chrono::milliseconds Monitor::heartbeat_period() const {
    if (!ping_interval_) return longest_heartbeat_period;
    // A quarter of the interval lets single beats come late before alive() gives up: 20 s gives 5
    // s. 120 s would give 30 s and is capped at 15 s; a tiny interval is raised to 1 ms, so the
    // period is never 0.
    auto period = std::chrono::duration_cast<std::chrono::milliseconds>(*ping_interval_ / 4);
    return std::clamp(period, std::chrono::milliseconds(1), longest_heartbeat_period);
}

BridgeStats Monitor::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

// Called by run() with the mutex held. The result says whether the event calls for a publication;
// handlers that report a change of state compare before they assign, since afterwards old and new
// are equal.
bool Monitor::apply(const MonitorEvent& event) {
    BridgeStats& s = stats_;
    return std::visit(
        Overloaded{
            [&](const event::LineOpened&) { return line_known_ = s.line_up = true; },
            [&](const event::LineLost&) {
                // A lost line is known too: readiness waits for a first report about the line, not
                // for it to be open.
                line_known_ = true;
                s.line_up = false;
                return true;
            },
            [&](const event::BytesReceived& e) {
                s.bytes_received += e.count;
                return e.count > 0;
            },
            [&](const event::LineError& e) {
                s.line_errors[std::string(name_of(e.kind))] += e.count;
                return true;
            },
            [&](const event::ProgramReceived& e) {
                ++s.programs_received;
                s.receiving_damaged = false;
                // One receive time per waiting program, oldest in front; outbox_holds() trims the
                // list when a size is reported.
                received_times_.push_back(e.time);
                s.oldest_waiting = received_times_.front();
                return true;
            },
            [&](const event::ProgramRejected& e) {
                ++s.programs_rejected[std::string(name_of(e.reason))];
                // Only the receiving side rejects a receipt as damaged.
                if (e.reason == RejectReason::damaged) s.receiving_damaged = true;
                return true;
            },
            [&](const event::ProgramDelivered& e) {
                ++s.programs_delivered;
                s.last_program = e.label;
                s.last_delivery = e.time;
                // A delivery is the controller answering.
                controller_found(true, e.time);
                return true;
            },
            [&](const event::DeliveryRetry&) {
                ++s.delivery_retries;
                return true;
            },
            [&](const event::ControllerUp&) { return controller_found(true, options_.wall_clock()); },
            [&](const event::ControllerDown&) { return controller_found(false, options_.wall_clock()); },
            [&](const event::OutboxSize& e) { return outbox_holds(e.programs); },
            [&](const event::StorageState& e) {
                bool changed = s.storage_failing != e.failing || s.held_programs != e.held_programs ||
                               s.held_bytes != e.held_bytes;
                s.storage_failing = e.failing;
                s.held_programs = e.held_programs;
                s.held_bytes = e.held_bytes;
                return changed;
            },
            [&](const event::DeliveryWaiting& e) {
                bool changed = s.delivery_waiting != e.reason;
                s.delivery_waiting = e.reason;
                return changed;
            },
            [&](const event::Heartbeat&) { return false; },  // noted by post()
        },
        event);
}

// The state the controller was found in at start dates from the start.
bool Monitor::controller_found(bool up, std::chrono::system_clock::time_point when) {
    // The first finding counts as a change even when it equals the default "away", because it can
    // make the bridge ready, and that has to be published.
    const bool changed = !controller_known_ || stats_.controller_up != up;
    if (controller_known_ && stats_.controller_up != up) stats_.controller_since = when;
    controller_known_ = true;
    stats_.controller_up = up;
    return changed;
}

// Fits the receive times to the reported size. With 10:00 and 10:05 and a size of 1, 10:00 goes
// and 10:05 is the oldest; with one time and a size of 3, two start times go in front of it.
bool Monitor::outbox_holds(uint64_t programs) {
    // Programs leave outbox/ oldest first. Those left by an earlier run
    // were received before this start: the start time stands for theirs.
    while (received_times_.size() > programs) received_times_.pop_front();
    if (received_times_.size() < programs) {
        const auto missing = static_cast<size_t>(programs - received_times_.size());
        received_times_.insert(received_times_.begin(), missing, started_);
    }
    std::optional<std::chrono::system_clock::time_point> oldest;
    if (!received_times_.empty()) oldest = received_times_.front();
    const bool changed = stats_.outbox_programs != programs || stats_.oldest_waiting != oldest;
    stats_.outbox_programs = programs;
    stats_.oldest_waiting = oldest;
    return changed;
}

// Needs the mutex held and ping_interval_ set, since it dereferences the optional. One silent side
// is enough to make it false.
bool Monitor::alive(Clock::time_point now) const {
    return now - receiver_heartbeat_ <= *ping_interval_ && now - delivery_heartbeat_ <= *ping_interval_;
}

void Monitor::publish(const BridgeStats& stats, bool ready, Clock::time_point now) {
    if (metrics_file_) (void)metrics_file_->write(render_metrics(stats, options_.version), now);
    const std::string status = status_line(stats, options_.wall_clock());
    std::string message;
    if (ready) message += "READY=1\n";
    if (ready || status != last_status_) message += "STATUS=" + status + "\n";
    if (message.empty()) return;
    // Unsent, the readiness and the status go out with the next publication.
    if (!notifier_.notify(message)) return;
    if (ready) ready_sent_ = true;
    last_status_ = status;
}

void Monitor::run() {
    Clock::time_point now = Clock::now();
    // The first publication is at once, so a metrics file that cannot be
    // written is reported at start.
    Clock::time_point next_refresh = now;
    Clock::time_point next_ping = now;
    // Set back by one coalesce period, so the first change is due at once.
    Clock::time_point last_publication = now - options_.coalesce;
    constexpr Clock::time_point none_due = Clock::time_point::max();
    Clock::time_point publication_due = none_due;

    std::unique_lock lock(mutex_);
    for (;;) {
        now = Clock::now();
        bool changed = false;
        // The |= applies each event; a short-circuiting || would skip those after the first
        // change.
        for (const MonitorEvent& event : queue_) changed |= apply(event);
        queue_.clear();
        const bool stopping = stop_requested_;
        // The queue was emptied first, so the last metrics include events posted before the stop
        // was seen.
        if (stopping) stats_.stopped = true;
        // Later changes do not move a due time already set, so a steady stream cannot postpone it.
        // With a coalesce of 1 s and a publication at 10.0 s, a change at 10.3 s is due at 11.0 s,
        // one at 12.5 s at once.
        if (changed && publication_due == none_due) publication_due = std::max(now, last_publication + options_.coalesce);

        std::optional<BridgeStats> snapshot;
        if (stopping || now >= next_refresh || now >= publication_due) snapshot = stats_;
        const bool ready = !stopping && !ready_sent_ && line_known_ && controller_known_;
        const bool ping_due = ping_interval_ && now >= next_ping;
        const bool ping = ping_due && alive(now);
        lock.unlock();

        if (ping_due) {
            // Silence while a side is stuck lets the service manager restart us.
            if (ping) (void)notifier_.notify("WATCHDOG=1");
            // Moves on even when the ping was withheld: a time left in the past would make the
            // wait below return at once, again and again.
            next_ping = now + *ping_interval_;
        }
        if (stopping) {
            // The file says the bridge stopped, the line as it was: closing
            // it for the stop loses nothing.
            if (metrics_file_) (void)metrics_file_->write(render_metrics(*snapshot, options_.version), now);
            (void)notifier_.notify("STOPPING=1\nSTATUS=stopping");
            return;
        }
        if (snapshot) {
            publish(*snapshot, ready, now);
            last_publication = now;
            publication_due = none_due;
            next_refresh = now + options_.refresh;
        }

        Clock::time_point wake_at = std::min(next_refresh, publication_due);
        if (ping_interval_) wake_at = std::min(wake_at, next_ping);
        lock.lock();
        // The condition is tested before sleeping, so an event posted while the mutex was released
        // is not missed.
        wake_.wait_until(lock, wake_at, [this] { return stop_requested_ || !queue_.empty(); });
    }
}

}  // namespace ncbridge
