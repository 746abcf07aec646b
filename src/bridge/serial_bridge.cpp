#include "bridge/serial_bridge.h"

#include "bridge/bridge_observer.h"
#include "base/console.h"
#include "base/text_escape.h"
#include "bridge/folder_intake.h"
#include "service/journal_fields.h"
#include "service/monitor.h"
#include "queue/outbox.h"
#include "bridge/receiver.h"
#include "line/serial_line.h"
#include "service/service_notify.h"
#include "service/transfer_log.h"

#include <csignal>
#include <future>
#include <thread>

namespace ncbridge {
namespace {

// How long a clean stop waits for a delivery that is inside the library.
constexpr std::chrono::seconds delivery_stop_grace{10};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// What an adapter that reports no errors means for the line set.
std::string silent_adapter_line(const std::string& path, const std::string& driver,
                                const serial::LineSettings& line, bool bridge_checks_parity) {
    std::string text = "The adapter of " + path + " reports no line errors (" + driver + "): ";
    if (bridge_checks_parity) {
        text += "the bridge checks each character's parity, but a framing error or a break passes as good text";
    } else if (line.parity != serial::Parity::none) {
        text += "a character with a parity or framing error may pass as good text; NCBRIDGE_PARITY_CHECK=bridge has "
                "the bridge check parity";
    } else {
        text += "at " + serial::to_string(line) +
                " nothing tells a character damaged by noise from a good one; a line with 7 data bits and parity is "
                "checked by the bridge";
    }
    return text + "\n";
}

}  // namespace

void block_stop_signals() {
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

BridgeStartError run_serial_bridge(const BridgeSettings& settings, std::span<char> receive_buffer,
                                   CncAdapter& adapter, bool connected) {
    Result<serial::SerialLine> opened = serial::SerialLine::open(settings.line_path.c_str(), settings.line);
    if (!opened) return {true, opened.error()};
    const std::optional<std::string> silent_adapter = opened.value().silent_adapter();
    const bool bridge_checks_parity = opened.value().checked_parity().has_value();
    if (silent_adapter) {
        console::err(silent_adapter_line(shown_name(settings.line_path), *silent_adapter, settings.line,
                                         bridge_checks_parity));
    }
    // Each record goes to the journal too, as fields: the shop's record of
    // every bridge in one place (journalctl, systemd-journal-remote).
    const JournalCopy journal(settings.line_path, settings.controller_address, ".");
    Result<std::unique_ptr<Outbox>> outbox_opened =
        Outbox::open(".", settings.outbox, [&journal](std::string_view line) { journal.send(line); });
    if (!outbox_opened) return {false, outbox_opened.error()};
    Outbox& outbox = *outbox_opened.value();
    Result<os::Wakeup> wake_made = os::Wakeup::create();
    if (!wake_made) return {false, wake_made.error()};
    const os::Wakeup& wake = wake_made.value();
    if (outbox.waiting() > 0) {
        console::err(std::to_string(outbox.waiting()) + " program(s) left in " + outbox_folder +
                     "/ by an earlier run are delivered first\n");
    }

    // Blocked already before the library started (see block_stop_signals);
    // blocked again here for callers that did not, since the threads started
    // below inherit the mask: the stop signals then reach only the sigwait
    // below, never a thread in the middle of its work.
    block_stop_signals();
    const sigset_t signals = stop_signals();

    ServiceNotifier notifier = ServiceNotifier::from_environment();
    Monitor::Options watching;
    watching.line_path = settings.line_path;
    watching.controller_address = settings.controller_address;
    watching.metrics_file = settings.metrics_file;
    watching.parity_check = bridge_checks_parity                         ? ParityCheckInForce::bridge
                            : settings.line.parity == serial::Parity::none ? ParityCheckInForce::none
                                                                           : ParityCheckInForce::line;
    watching.line_reports_errors = !silent_adapter;
    Monitor monitor(watching, notifier);
    BridgeObserver events(monitor, transfer_log_file);
    events.controller_state(connected);
    monitor.post(event::OutboxSize{outbox.waiting()});

    ReceiverSettings receiving;
    receiving.line_path = settings.line_path;
    receiving.idle_notices = settings.idle_notices;
    receiving.line = settings.line;
    receiving.framing = settings.framing;
    receiving.held_folder = settings.held_folder;
    // Both sides beat to the watchdog's pace, however short it is.
    receiving.heartbeat_period = monitor.heartbeat_period();
    DeliverySettings delivering_settings = settings.delivery;
    delivering_settings.heartbeat_period = monitor.heartbeat_period();
    const ByteSourceOpener reopen = [&settings]() -> Result<std::unique_ptr<ByteSource>> {
        Result<serial::SerialLine> again = serial::SerialLine::open(settings.line_path.c_str(), settings.line);
        if (!again) return again.error();
        return serial_byte_source(std::move(again).value());
    };

    std::promise<void> delivery_ended;
    std::future<void> delivery_finished = delivery_ended.get_future();
    std::thread delivering([&] {
        run_delivery(outbox, adapter, connected, delivering_settings, events);
        delivery_ended.set_value();
    });
    delivering.detach();
    std::thread receiving_thread([&] {
        run_receiver(serial_byte_source(std::move(opened).value()), reopen, receive_buffer, outbox, wake, receiving,
                     events);
    });
    std::thread intake_thread([&] { run_folder_intake(outbox, wake, events); });

    int signal_number = 0;
    std::thread stopping([&] {
        while (sigwait(&signals, &signal_number) != 0) {
        }
        wake.signal();
        outbox.stop();
        receiving_thread.join();
        intake_thread.join();
        // A download in progress is given a moment to end, so the controller
        // and the outbox agree; one that takes longer is cut off and, still
        // in the outbox, delivered again by the next run.
        delivery_finished.wait_for(delivery_stop_grace);
        monitor.request_stop();
    });
    monitor.run();
    stopping.join();
    console::flush_out();

    std::signal(signal_number, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::raise(signal_number);
    std::_Exit(128 + signal_number);
}

}  // namespace ncbridge
