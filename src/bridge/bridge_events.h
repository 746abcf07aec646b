// What the two sides of the serial bridge report as they work, for whoever
// watches the bridge from outside. The receiving and the delivering thread
// both call it, so an implementation takes calls from both at once.
#pragma once

#include "service/bridge_stats.h"
#include "framing/program_framing.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge {

enum class BridgeSide { receiving, delivering };

// The final outcome of one program, or of one receipt that never became one.
struct TransferOutcome {
    std::optional<std::string> program;   // its number or name, when it has one
    std::string_view text;                // what was delivered or kept
    bool delivered = false;
    RejectReason reason = RejectReason::damaged;  // when not delivered
    std::string why;                      // when not delivered: for people, and the record's detail
    unsigned tries = 0;                   // downloads begun
    std::string kept_as;                  // path below the working directory; "" when not kept
    // The outbox keeps this outcome's record in transfers.log itself (every
    // delivery outcome, and receipts kept by the four-argument
    // Outbox::keep_rejected); otherwise the observer appends it.
    bool recorded = false;
};

class BridgeEvents {
public:
    virtual ~BridgeEvents() = default;
    virtual void line_state(bool /*open*/) {}
    virtual void bytes_received(size_t /*count*/) {}
    virtual void line_errors(LineErrorKind /*kind*/, uint64_t /*count*/) {}
    virtual void program_queued(const std::optional<std::string>& /*program*/, size_t /*bytes*/,
                                size_t /*waiting*/) {}
    // A program that someone put into outbox/ was queued.
    virtual void program_taken(const std::optional<std::string>& /*program*/, size_t /*bytes*/,
                               size_t /*waiting*/) {}
    // Received programs cannot be stored in the outbox and wait in memory
    // (`failing`), or storing works (again) and nothing waits.
    virtual void storage_state(bool /*failing*/, size_t /*held_programs*/, size_t /*held_bytes*/) {}
    virtual void controller_state(bool /*reachable*/) {}
    virtual void delivery_retry() {}
    // The oldest program waits for another try, for this reason; none once
    // its fate is settled.
    virtual void delivery_waiting(std::optional<DeliveryWait> /*reason*/) {}
    virtual void outcome(const TransferOutcome& /*transfer*/, size_t /*waiting*/) {}
    // The side is working and not stuck: called at least every heartbeat
    // period of its settings, and before every call into the controller
    // library.
    virtual void alive(BridgeSide /*side*/) {}
};

}  // namespace ncbridge
