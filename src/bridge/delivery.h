// The delivering side of the serial bridge: programs from the outbox to the
// controller, oldest first, each exactly once as far as the controller
// allows, for as long as it takes the controller to be reachable.
#pragma once

#include "bridge/bridge_events.h"
#include "controller/cncadapter.h"
#include "queue/outbox.h"

#include <chrono>

namespace ncbridge {

struct DeliverySettings {
    // A program the controller fails this often in a row, once it has begun
    // taking its text, is rejected, so one bad program cannot hold up the
    // line for ever. A controller that cannot be reached, declines to begin
    // or makes no progress does not judge the program: that is waited out.
    unsigned refusals_before_rejecting = 5;
    // The pause before the next try doubles from the first to the longest.
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds longest_retry{60000};
    // While it waits, the side says it is alive and finishes what the outbox
    // could not at least this often (Monitor::heartbeat_period()).
    std::chrono::milliseconds heartbeat_period{1000};
};


// Delivers until the outbox is stopped. `connected` says whether the adapter
// holds a connection already. A failed try is reported on standard error:
// the error as the adapter gave it, then a line of its own on what happens
// next. The outbox settles each program as soon as its fate is known: a
// delivered one the moment the controller has registered it.
void run_delivery(Outbox& outbox, CncAdapter& adapter, bool connected, const DeliverySettings& settings,
                  BridgeEvents& events);

}  // namespace ncbridge
