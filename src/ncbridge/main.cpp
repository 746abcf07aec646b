// ncbridge: feeds NC programs received on a serial line to a machine-tool
// controller; also sends temp.txt once, or exports custom macro variables.
#include "ncbridge/cmd_args.h"
#include "controller/cncadapter.h"
#include "base/console.h"
#include "base/fatal.h"
#include "macro/macro_export.h"
#include "bridge/serial_bridge.h"
#include "ncbridge/settings.h"
#include "service/bridge_stats.h"
#include "service/metrics_file.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

namespace {

using namespace ncbridge;

constexpr uint16_t controller_port = 8193;
constexpr size_t receive_buffer_size = 4096;
constexpr const char* program_file = "temp.txt";

constexpr std::string_view usage =
    "usage:\n\t--nonserial\tsend NC file only\n\t-p <serial port>\n\t--cncip <CNC IP address>\n\t-s <start custom "
    "macro variable number>\n\t-l <number of custom macro variable>";

[[noreturn]] void stop_on_failed_write(console::Stream stream, const Error& error) {
    fatal_stop_with("failed to write to " + std::string(console::stream_name(stream)) + ": " + error.description());
}

// Where a bridge whose start fails says so: its metrics file, which the
// status view, the alert rules and the fleet page read. Set once the serial
// mode is known, and only for it: a send-once or macro run never touches a
// bridge's metrics.
struct StartReport {
    std::string line_path;
    std::string metrics_file;
};
std::optional<StartReport> start_report;

[[noreturn]] void start_failed_with(std::string_view description) {
    if (start_report) {
        std::string_view why = description;
        while (!why.empty() && why.back() == '\n') why.remove_suffix(1);
        MetricsFile file(start_report->metrics_file);
        (void)file.write(render_start_failure(start_report->line_path, NCBRIDGE_VERSION, why,
                                              std::chrono::system_clock::now()));
    }
    fatal_stop_with(description);
}

[[noreturn]] void start_failed(std::string_view context, const Error& error) {
    start_failed_with(diagnostic(context, error));
}

std::string download_folder_setting() {
    const char* folder = std::getenv("CNC_DOWNLOAD_FOLDER");
    return (folder != nullptr && *folder != '\0') ? folder : default_download_folder;
}

[[noreturn]] void run_bridge(const CmdArgs& args, const serial::LineSettings& line, const FramerTimes& framing,
                             CncAdapter& adapter, bool connected, std::span<char> buffer) {
    BridgeSettings settings;
    settings.line_path = args.serial_port;
    settings.line = line;
    settings.framing = framing;
    settings.controller_address = args.cnc_ip;
    settings.idle_notices = settings::idle_notices();
    settings.metrics_file = settings::metrics_file();
    settings.outbox.archive_keep = settings::archive_keep();
    settings.outbox.rejected_keep = settings::rejected_keep();
    // Set by the service manager (RuntimeDirectory=), kept across restarts.
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY")) settings.held_folder = runtime;
    BridgeStartError failed = run_serial_bridge(settings, buffer, adapter, connected);
    if (failed.line) start_failed("Failed to open port " + escape_text(args.serial_port), failed.error);
    start_failed(generic_context, failed.error);
}

}  // namespace

int main(int argc, char** argv) {
    std::set_new_handler(fatal_stop_out_of_memory);
    console::setup(stop_on_failed_write);
    auto receive_buffer = std::make_unique<char[]>(receive_buffer_size);

    Result<CmdArgs> parsed = get_args(std::span<const char* const>(argv, static_cast<size_t>(argc)));
    if (!parsed) {
        const Error& error = parsed.error();
        fatal_stop(error.kind() == Error::Kind::invalid_utf8 ? generic_context : usage, error);
    }
    const CmdArgs& args = parsed.value();
    if (args.serial_mode) {
        if (std::optional<std::string> metrics = settings::metrics_file()) {
            start_report = StartReport{args.serial_port, std::move(*metrics)};
        }
    }

    // Settings that cannot be used stop the run before the controller
    // library is touched: an empty address would be handed to the library
    // as it is, and a macro run too large is known before anything is read.
    if (args.cnc_ip.empty()) {
        start_failed_with("the controller's address is empty: give it with --cncip (CNC_IP in the service's settings "
                        "file)");
    }
    if (args.macro_start && args.macro_count) {
        if (Status fits = macro_count_fits(*args.macro_count); !fits) fatal_stop_with(fits.error().description());
    }
    serial::LineSettings line;
    FramerTimes framing;
    if (args.serial_mode) {
        Result<serial::LineSettings> line_setting = settings::line_settings();
        if (!line_setting) start_failed_with(line_setting.error().description());
        line = line_setting.value();
        Result<FramerTimes> silences = settings::framer_times();
        if (!silences) start_failed_with(silences.error().description());
        framing = silences.value();
    }

    // Threads the controller library starts inherit the signal mask of the
    // thread that starts it: in the bridge mode they must never take a stop
    // signal meant for the bridge's clean stop.
    if (args.serial_mode) block_stop_signals();
    CncAdapter adapter(args.cnc_ip, controller_port, 0, download_folder_setting());
    Result<std::string> connected = adapter.connect_cnc();
    if (args.serial_mode) {
        // The bridge receives and keeps programs while the controller is
        // away, and delivers them once it can be reached.
        if (!connected) {
            if (connected.error().kind() != Error::Kind::unreachable) start_failed(generic_context, connected.error());
            console::err(connected.error().description() +
                         " (the controller cannot be reached; programs received are kept in outbox/ until it can)\n");
        }
        run_bridge(args, line, framing, adapter, connected.ok(),
                   std::span<char>(receive_buffer.get(), receive_buffer_size));
    }
    if (!connected) fatal_stop(generic_context, connected.error());

    if (!args.macro_start) {
        Result<std::string> sent = adapter.download_file(program_file);
        if (!sent) fatal_stop(generic_context, sent.error());
        console::out(sent.value() + "\n");
    } else if (args.macro_count) {
        Status exported = run_macro_export(adapter, *args.macro_start, *args.macro_count);
        if (!exported) {
            const Error& error = exported.error();
            if (error.kind() == Error::Kind::too_large) fatal_stop_with(error.description());
            fatal_stop(generic_context, error);
        }
    }
    console::flush_out();
    return EXIT_SUCCESS;
}
