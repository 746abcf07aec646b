/*
 * Turns one transfers.log line, a JSON object, into "NAME=value" strings and sends them to the
 * systemd journal. JournalCopy works out once, when constructed, which bridge it speaks for.
 * send() passes the line and that origin to journal_fields(), which picks the message id and
 * priority from outcome and reason, writes the readable message and adds the key from
 * journal_record_key(). A line that is no delivered or rejected record gives an empty list, and
 * then nothing is sent.
 */
#include "service/journal_fields.h"

#include "base/sha256.h"
#include "service/reject_reason.h"

#include <nlohmann/json.hpp>
#include <sys/uio.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <filesystem>
#include <optional>

namespace ncbridge {
namespace {

using Json = nlohmann::json;

// syslog's priorities, as PRIORITY= wants them.
constexpr char priority_error = '3';
constexpr char priority_warning = '4';
constexpr char priority_info = '6';
// Half of the 64 hex digits of a SHA-256, which leaves 128 bits to tell records apart.
constexpr size_t key_digits = 32;
constexpr size_t shown_digest_digits = 12;

// Gives nothing for a member that is missing, null or not a string, so an odd record loses that
// field instead of throwing.
std::optional<std::string> text_member(const Json& record, const char* name) {
    auto found = record.find(name);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Values such as -1 or 5.0 give nothing either: the parser marks just integers without a minus
// sign as unsigned.
std::optional<uint64_t> count_member(const Json& record, const char* name) {
    auto found = record.find(name);
    if (found == record.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<uint64_t>();
}

// Brings spellings of one folder to one text, since the folder goes into the record key: "spool/"
// and "./spool" under /srv both give "/srv/spool". Symbolic links are not resolved. If absolute()
// fails, the text stays as given.
std::string absolute_folder(const std::string& folder) {
    std::error_code failed;
    std::string text = std::filesystem::absolute(folder, failed).lexically_normal().string();
    if (failed) return folder;
    // The size check keeps the root folder "/" from becoming empty.
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string machine_id() {
    sd_id128_t id;
    if (sd_id128_get_machine(&id) < 0) return {};
    char text[SD_ID128_STRING_MAX];
    return sd_id128_to_string(id, text);
}

// The line an operator reads: what became of which program, and the
// words of the failure.
std::string message_of(bool delivered, const std::optional<std::string>& reason,
                       const std::optional<std::string>& program, const std::optional<uint64_t>& bytes,
                       const std::optional<std::string>& sha256, const std::optional<std::string>& kept_as,
                       const std::optional<std::string>& detail, const JournalOrigin& origin) {
    // Parts the record lacks are skipped: program O0101 rejected as damaged, with 1 byte and
    // nothing else, reads "Rejected program O0101 as damaged, 1 byte".
    const std::string name = program ? "program " + *program : std::string("a program without a name");
    std::string message;
    if (delivered) {
        message = "Delivered " + name + " to the controller at " + origin.controller;
    } else if (reason == reason_code(RejectReason::lost)) {
        message = "Lost " + name;
    } else if (reason == reason_code(RejectReason::removed)) {
        message = "Not delivered: " + name + " was removed from outbox/ by hand";
    } else {
        // Also reached without a reason, since an empty optional equals neither code above; the
        // text then says "as unknown".
        message = "Rejected " + name + " as " + reason.value_or("unknown");
    }
    if (bytes) message += ", " + std::to_string(*bytes) + (*bytes == 1 ? " byte" : " bytes");
    if (sha256) message += ", SHA-256 " + sha256->substr(0, shown_digest_digits);
    if (kept_as) message += ", kept as " + *kept_as;
    if (detail) message += ": " + *detail;
    return message;
}

}  // namespace

// The serial line and the controller's address stay out of the key, so changing either does not
// alter it. Order, separators and length do: after a change to them, a record sent again gets a
// new key and no longer collapses with its earlier copy.
std::string journal_record_key(std::string_view record_line, const JournalOrigin& origin) {
    Sha256 digest;
    // NUL cannot occur in a machine id or a path: the parts cannot run into
    // each other.
    digest.update(origin.machine_id);
    // The explicit length is needed: a string_view made from "\0" alone would be empty.
    digest.update(std::string_view("\0", 1));
    digest.update(origin.folder);
    digest.update(std::string_view("\0", 1));
    digest.update(record_line);
    return hex_digest(digest.finish()).substr(0, key_digits);
}

std::vector<std::string> journal_fields(std::string_view record_line, const JournalOrigin& origin) {
    // The false makes a parse error give a discarded value instead of an exception.
    const Json record = Json::parse(record_line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return {};
    const std::optional<std::string> outcome = text_member(record, "outcome");
    if (outcome != "delivered" && outcome != "rejected") return {};
    const bool delivered = outcome == "delivered";
    const std::optional<std::string> reason = text_member(record, "reason");
    const std::optional<std::string> program = text_member(record, "program");
    const std::optional<uint64_t> bytes = count_member(record, "bytes");
    const std::optional<std::string> sha256 = text_member(record, "sha256");
    const std::optional<std::string> kept_as = text_member(record, "kept_as");
    const std::optional<std::string> detail = text_member(record, "detail");

    // These defaults serve a plain rejection. Lost raises the priority to error; removed changes
    // the id and stays a warning.
    std::string_view id = journal_id_rejected;
    char priority = priority_warning;
    if (delivered) {
        id = journal_id_delivered;
        priority = priority_info;
    } else if (reason == reason_code(RejectReason::lost)) {
        id = journal_id_lost;
        priority = priority_error;
    } else if (reason == reason_code(RejectReason::removed)) {
        id = journal_id_removed;
    }

    std::vector<std::string> fields;
    fields.push_back("MESSAGE=" + message_of(delivered, reason, program, bytes, sha256, kept_as, detail, origin));
    fields.push_back("MESSAGE_ID=" + std::string(id));
    fields.push_back(std::string("PRIORITY=") + priority);
    fields.push_back("SYSLOG_IDENTIFIER=ncbridge");
    auto add = [&fields](const char* name, const std::optional<std::string>& value) {
        if (value && !value->empty()) fields.push_back(std::string(name) + "=" + *value);
    };
    auto add_count = [&fields](const char* name, const std::optional<uint64_t>& value) {
        if (value) fields.push_back(std::string(name) + "=" + std::to_string(*value));
    };
    add("NCBRIDGE_PROGRAM", program);
    add("NCBRIDGE_OUTCOME", outcome);
    add("NCBRIDGE_REASON", reason);
    add("NCBRIDGE_SHA256", sha256);
    add_count("NCBRIDGE_BYTES", bytes);
    add("NCBRIDGE_LINE", origin.line);
    add("NCBRIDGE_CONTROLLER", origin.controller);
    add("NCBRIDGE_SOURCE", text_member(record, "source"));
    add("NCBRIDGE_KEPT_AS", kept_as);
    add("NCBRIDGE_QUEUED_AS", text_member(record, "queued_as"));
    add_count("NCBRIDGE_TRIES", count_member(record, "tries"));
    add("NCBRIDGE_DETAIL", detail);
    // When the record was made: a copy sent again after a crash comes later.
    add("NCBRIDGE_TIME", text_member(record, "time"));
    add("NCBRIDGE_FOLDER", origin.folder);
    fields.push_back("NCBRIDGE_RECORD=" + journal_record_key(record_line, origin));
    return fields;
}

// The folder is made absolute here, so a later change of working directory does not alter the
// keys.
JournalCopy::JournalCopy(std::string line, std::string controller, const std::string& folder)
    : origin_{std::move(line), std::move(controller), absolute_folder(folder), machine_id()} {}

void JournalCopy::send(std::string_view record_line) const {
    const std::vector<std::string> fields = journal_fields(record_line, origin_);
    if (fields.empty()) return;
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields) {
        // The parts point into `fields`, which must stay unchanged until the call returns. The
        // cast is there because iovec's pointer is not const; sending just reads the bytes.
        parts.push_back(iovec{const_cast<char*>(field.data()), field.size()});
    }
    // Without a journal (no socket) it fails, and nothing else is to be done.
    (void)sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

}  // namespace ncbridge
