/*
 * Turns each report of the bridge's two sides into events posted to the monitor, and writes a
 * transfer record for a final outcome that does not have one yet. Most calls only translate their
 * arguments and post. An outcome goes further: it posts the queue size and the result, then,
 * unless it is already recorded, builds a record and writes it through a journal. No method
 * changes the observer's own members, so the two calling threads share only what lies behind the
 * monitor and the journal.
 */
#include "bridge/bridge_observer.h"

#include "base/console.h"
#include "base/sha256.h"
#include "service/record_journal.h"
#include "service/transfer_log.h"

namespace ncbridge {

void BridgeObserver::line_state(bool open) {
    if (open) {
        monitor_.post(event::LineOpened{});
    } else {
        monitor_.post(event::LineLost{});
    }
}

void BridgeObserver::bytes_received(size_t count) { monitor_.post(event::BytesReceived{count}); }

void BridgeObserver::line_errors(LineErrorKind kind, uint64_t count) { monitor_.post(event::LineError{kind, count}); }

void BridgeObserver::program_queued(const std::optional<std::string>& program, size_t bytes, size_t waiting) {
    monitor_.post(event::ProgramReceived{program, bytes});
    monitor_.post(event::OutboxSize{waiting});
}

// Unlike a program received over the line, this one posts no ProgramReceived: only the new queue
// size is passed on.
void BridgeObserver::program_taken(const std::optional<std::string>& /*program*/, size_t /*bytes*/,
                                   size_t waiting) {
    monitor_.post(event::OutboxSize{waiting});
}

void BridgeObserver::storage_state(bool failing, size_t held_programs, size_t held_bytes) {
    monitor_.post(event::StorageState{failing, held_programs, held_bytes});
}

void BridgeObserver::controller_state(bool reachable) {
    if (reachable) {
        monitor_.post(event::ControllerUp{});
    } else {
        monitor_.post(event::ControllerDown{});
    }
}

void BridgeObserver::delivery_retry() { monitor_.post(event::DeliveryRetry{}); }

void BridgeObserver::delivery_waiting(std::optional<DeliveryWait> reason) {
    monitor_.post(event::DeliveryWaiting{reason});
}

void BridgeObserver::outcome(const TransferOutcome& transfer, size_t waiting) {
    // Read once, so that the monitor's delivery event and the record carry the same time.
    const auto now = std::chrono::system_clock::now();
    // The outbox first: a status published between the two events then never
    // shows a delivered program as still waiting.
    monitor_.post(event::OutboxSize{waiting});
    if (transfer.delivered) {
        monitor_.post(event::ProgramDelivered{transfer.program, now});
    } else {
        monitor_.post(event::ProgramRejected{transfer.reason});
    }
    // Delivery outcomes arrive with this set, as the outbox keeps their record; going on would
    // record them twice.
    if (transfer.recorded) return;

    TransferRecord record;
    record.time = now;
    record.program = transfer.program;
    record.bytes = transfer.text.size();
    record.sha256 = sha256_hex(transfer.text);
    record.outcome = transfer.delivered ? TransferRecord::Outcome::delivered : TransferRecord::Outcome::rejected;
    // The reason field has a value even for a delivered program, so it is copied for rejections
    // only.
    if (!transfer.delivered) {
        record.reason = std::string(reason_code(transfer.reason));
        record.detail = transfer.why;
    }
    record.tries = transfer.tries;
    record.kept_as = transfer.kept_as;
    // Through the journal like every record, its note going once it is in.
    const size_t slash = transfer_log_path_.rfind('/');
    // The journal takes the log's folder: "data/transfers.log" gives "data", and a bare
    // "transfers.log" gives ".".
    RecordJournal journal(slash == std::string::npos ? "." : transfer_log_path_.substr(0, slash));
    JournalEntry entry;
    entry.record = std::move(record);
    Status appended = journal.write(entry);
    // A failed write is only told on the console: the caller gets no error, and the monitor has
    // already been given the outcome.
    if (!appended) console::err("The transfer could not be recorded: " + appended.error().description() + "\n");
}

void BridgeObserver::alive(BridgeSide side) {
    monitor_.post(event::Heartbeat{side == BridgeSide::receiving ? event::Side::receiver : event::Side::delivery});
}

}  // namespace ncbridge
