// The audit trail: one JSON object per line for each program's final
// outcome, appended to transfers.log in the working directory.
#pragma once

#include "service/working_directory.h"
#include "base/os.h"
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


// The record as one line of JSON, line feed included: time as UTC ISO 8601
// to the second, program and reason as strings or null, source as "line" or
// "folder". The fields come in the order of the struct; fields added later
// go at the end, so readers that know only the first ones are not disturbed.
std::string format_transfer_record(const TransferRecord& record);

// Where a record goes: the file, known by its identity so that it is found
// wherever logrotate moves it, and the file's size before the record.
struct LogPlace {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t offset = 0;
};

// One record on its way into the log, in two halves: open() says where the
// line will go (at or after that place), so the caller can note that
// durably first, and append() writes it there, even when logrotate moved
// the file in between.
class TransferLogAppend {
public:
    // Opens `path` for appending (created when missing).
    static Result<TransferLogAppend> open(const char* path);
    const LogPlace& place() const { return place_; }
    // Appends `line` (ending in a line feed) in a single write, so records
    // of two threads never interleave, and syncs it (and the folder, when
    // the file was new): it is the bookkeeping that tells a restart what
    // became of a program, not only a trace for people. A write that fails
    // part way is cut away again, and when even that fails, the next record
    // begins on a line of its own: every whole line stays a whole record.
    // A line whose sync fails is cut away too, as the disk may never get
    // it. When it fails, `written` tells whether the line stays in the file
    // (only the folder's sync failed, or it could not be cut away): a retry
    // must then not append it again, only sync_transfer_log.
    Status append(std::string_view line, bool& written);

private:
    TransferLogAppend(std::string path, os::FileDescriptor file, LogPlace place)
        : path_(std::move(path)), file_(std::move(file)), place_(place) {}
    std::string path_;
    os::FileDescriptor file_;
    LogPlace place_;
};

// Appends the record to `path` as TransferLogAppend does.
Status append_transfer_record(const char* path, const TransferRecord& record, bool* written = nullptr);

// Makes what was appended to the file at `path` durable, with its folder.
Status sync_transfer_log(const char* path);

// True when the log file that was at `place` holds the whole line `line`
// from there on: that file is `path`, or, once logrotate moved it, the file
// of the same identity in the same folder. False also when that file is
// gone (compressed or removed).
Result<bool> log_holds_line(const char* path, const LogPlace& place, std::string_view line);

}  // namespace ncbridge
