// The audit trail: one JSON object per line for each program's final
// outcome, appended to transfers.log in the working directory.
#pragma once

#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge {

struct TransferRecord {
    enum class Outcome { delivered, rejected };
    // How the program came: received on the serial line, or put into
    // outbox/ by someone (see FolderIntake).
    enum class Source { line, folder };

    std::chrono::system_clock::time_point time;
    std::optional<std::string> program;  // O-number or name, when one was found
    uint64_t bytes = 0;
    std::string sha256;                  // of the text delivered or kept, see sha256_hex
    Outcome outcome = Outcome::delivered;
    std::optional<std::string> reason;   // for a rejection: "duplicate", "damaged", ...
    uint32_t tries = 0;
    std::string kept_as;                 // the path in archive/ or rejected/; "" (null) when not kept
    // The program's path in outbox/ while it was queued ("outbox/0000000042-O1234.nc"), by which a
    // restart tells whether its record was written; none (null) for a receipt rejected on receipt.
    std::optional<std::string> queued_as;
    Source source = Source::line;
    // Why it was not delivered, in the words of the last failure: the
    // framer's reason and position, or the controller adapter's error text.
    // None (null) for a delivered program, and for a record rebuilt at a
    // start, which no longer knows it.
    std::optional<std::string> detail;
};

inline constexpr const char* transfer_log_file = "transfers.log";

// The record as one line of JSON, line feed included: time as UTC ISO 8601
// to the second, program and reason as strings or null, source as "line" or
// "folder". The fields come in the order of the struct; fields added later
// go at the end, so readers that know only the first ones are not disturbed.
std::string format_transfer_record(const TransferRecord& record);

// Appends the record to `path` (created when missing) in a single write to a
// descriptor opened with O_APPEND and closed again, so records of two
// threads never interleave and logrotate may move the file at any time.
// The record is synced to the disk before this returns (and the folder too
// when the file was new): it is the bookkeeping that tells a restart what
// became of a program, not only a trace for people.
// When it fails, `written` (when given) tells whether the line is in the
// file already and only making it durable failed: a retry must then not
// append it again, only sync_transfer_log.
Status append_transfer_record(const char* path, const TransferRecord& record, bool* written = nullptr);

// Makes what was appended to the file at `path` durable, with its folder.
Status sync_transfer_log(const char* path);

// True when the file at `path` holds the record of the program queued as
// `queued_as`; false also when the file is missing.
Result<bool> holds_record_of(const char* path, std::string_view queued_as);

}  // namespace ncbridge
