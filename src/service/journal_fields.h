// A copy of each transfers.log record in the systemd journal, as fields
// that journalctl matches and systemd-journal-remote gathers from a fleet.
// transfers.log stays the record written exactly once; the journal may be
// given a record again after a crash, under the same NCBRIDGE_RECORD key,
// by which readers collapse the repeats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ncbridge {

// One MESSAGE_ID per kind of outcome, explained in the message catalog
// (packaging/ncbridge.catalog); `journalctl -x` shows the explanation.
inline constexpr std::string_view journal_id_delivered = "12c100d0faad435988838e14aba549c6";
inline constexpr std::string_view journal_id_rejected = "88f9062f1662424586218b1c587552c3";
inline constexpr std::string_view journal_id_lost = "b8b9ddef3c2b4315832da17f4cb4fe43";
inline constexpr std::string_view journal_id_removed = "54f968d71cee47678d39b68dc0a73cdb";

// What a record does not say itself: which bridge wrote it.
struct JournalOrigin {
    std::string line;        // the serial device
    std::string controller;  // the controller's address
    std::string folder;      // the bridge's working directory, absolute
    std::string machine_id;  // /etc/machine-id; "" when it cannot be read
};

// The journal fields ("NAME=value") of the record whose transfers.log line
// is `record_line`: MESSAGE, MESSAGE_ID, PRIORITY, SYSLOG_IDENTIFIER and
// the NCBRIDGE_ fields; a field the record leaves null is left out.
// Nothing for a line that holds no record.
std::vector<std::string> journal_fields(std::string_view record_line, const JournalOrigin& origin);

// The NCBRIDGE_RECORD key: 32 hex digits, the same each time the same
// record of the same bridge is sent, different for any other record,
// whichever box or working directory wrote it.
std::string journal_record_key(std::string_view record_line, const JournalOrigin& origin);

// Sends records to the local journal. Where there is no journal (no
// systemd, no socket) nothing is sent and nothing fails: the journal is a
// copy for people, transfers.log is the record.
class JournalCopy {
public:
    // For the bridge working in `folder` on `line`, delivering to `controller`.
    JournalCopy(std::string line, std::string controller, const std::string& folder);
    // Sends the record of this line; silent whatever becomes of it.
    void send(std::string_view record_line) const;
    const JournalOrigin& origin() const { return origin_; }

private:
    JournalOrigin origin_;
};

}  // namespace ncbridge
