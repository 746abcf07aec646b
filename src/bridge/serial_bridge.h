// The default mode: the serial bridge. One thread receives programs from the
// line into the outbox, another delivers them from the outbox to the
// controller, a third takes programs that someone puts into outbox/, and the
// calling thread waits for the signal that stops them.
#pragma once

#include "bridge/bridge_events.h"
#include "controller/cncadapter.h"
#include "bridge/delivery.h"
#include "line/line_settings.h"
#include "queue/outbox.h"
#include "framing/program_framing.h"
#include "base/result.h"

#include <optional>
#include <span>
#include <string>

namespace ncbridge {

struct BridgeSettings {
    std::string line_path;
    serial::LineSettings line;
    FramerTimes framing;
    std::string controller_address;
    bool idle_notices = true;
    std::optional<std::string> metrics_file;
    OutboxOptions outbox;
    DeliverySettings delivery;
    // Where programs held in memory go at a stop (the service's runtime
    // directory); "" for none.
    std::string held_folder;
};

// Holds back SIGTERM, SIGINT and SIGHUP in the calling thread and in every
// thread it starts afterwards, the controller library's own included, so that
// they reach only the bridge's clean stop. Called before the library starts.
void block_stop_signals();

// Opens the line and the outbox and runs until SIGTERM, SIGINT or SIGHUP;
// then stops cleanly and ends the process by that signal. Meanwhile the
// calling thread keeps the service manager (sd_notify), the metrics file and
// transfers.log informed. Returns only an error of the start: a line that
// cannot be opened (first) or an outbox that cannot be made.
struct BridgeStartError {
    bool line = false;  // true: the line; false: the outbox
    Error error;
};
BridgeStartError run_serial_bridge(const BridgeSettings& settings, std::span<char> receive_buffer,
                                   CncAdapter& adapter, bool connected);

}  // namespace ncbridge
