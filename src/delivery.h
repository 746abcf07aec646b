// The delivering side of the serial bridge: programs from the outbox to the
// controller, oldest first, each exactly once as far as the controller
// allows, for as long as it takes the controller to be reachable.
#pragma once

#include "bridge_events.h"
#include "cncadapter.h"
#include "outbox.h"

#include <chrono>
#include <cstddef>

namespace ncbridge {

struct DeliverySettings {
    // Delivered programs kept in archive/; 0 keeps none.
    size_t archive_keep = 1000;
    // A program the connected controller refuses this often in a row is
    // rejected, so one bad program cannot hold up the line for ever.
    unsigned refusals_before_rejecting = 5;
    // The pause before the next try doubles from the first to the longest.
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds longest_retry{60000};
};

// Delivers until the outbox is stopped. `connected` says whether the adapter
// holds a connection already. A failed try is reported on standard error,
// one line per try; a delivered program goes to archive/, a refused one
// to rejected/.
void run_delivery(Outbox& outbox, CncAdapter& adapter, bool connected, const DeliverySettings& settings,
                  BridgeEvents& events);

}  // namespace ncbridge
