// What the two sides of the serial bridge report, passed on to the monitor
// (status, metrics, watchdog) and, for a final outcome whose record the
// outbox does not keep itself, to the audit trail in transfers.log.
#pragma once

#include "bridge/bridge_events.h"
#include "service/monitor.h"

#include <string>

namespace ncbridge {

class BridgeObserver : public BridgeEvents {
public:
    BridgeObserver(Monitor& monitor, std::string transfer_log_path)
        : monitor_(monitor), transfer_log_path_(std::move(transfer_log_path)) {}

    void line_state(bool open) override;
    void bytes_received(size_t count) override;
    void line_errors(LineErrorKind kind, uint64_t count) override;
    void program_queued(const std::optional<std::string>& program, size_t bytes, size_t waiting) override;
    void program_taken(const std::optional<std::string>& program, size_t bytes, size_t waiting) override;
    void storage_state(bool failing, size_t held_programs, size_t held_bytes) override;
    void controller_state(bool reachable) override;
    void delivery_retry() override;
    void delivery_waiting(std::optional<DeliveryWait> reason) override;
    void outcome(const TransferOutcome& transfer, size_t waiting) override;
    void alive(BridgeSide side) override;

private:
    Monitor& monitor_;
    std::string transfer_log_path_;
};

}  // namespace ncbridge
