// The journal's copy of a record: the fields each kind of outcome gets, and
// the key by which readers collapse a record sent more than once.
#include "service/journal_fields.h"
#include "service/transfer_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

namespace ncbridge {
namespace {


// Turns a transfer record into its log line with format_transfer_record, then checks what
// journal_fields and journal_record_key make of that text. Both functions get the formatted line
// and not the record, so a change to the log format shows up here too. The first test looks up
// single fields for each kind of outcome; the second collects keys in a set and watches for
// unexpected repeats. This origin is shared by both tests, and the second derives its other bridge
// and other machine from it.
const JournalOrigin origin{"/dev/ttyUSB0", "192.168.1.21", "/var/lib/ncbridge/mill1", "0123456789abcdef0123456789abcdef"};

// The fixed time, 1800000000 seconds after the epoch, is 2027-01-15T08:00:00Z, the value expected
// in NCBRIDGE_TIME. Callers vary the outcome and reason here and change other members on the
// returned copy.
TransferRecord record_of(TransferRecord::Outcome outcome, std::optional<std::string> reason) {
    TransferRecord record;
    record.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    record.program = "O1234";
    record.bytes = 120;
    record.sha256 = std::string(64, 'a');
    record.outcome = outcome;
    record.reason = std::move(reason);
    record.tries = 1;
    return record;
}

std::string field(const std::vector<std::string>& fields, const std::string& name) {
    for (const std::string& field : fields) {
        // The "=" belongs to the comparison: without it a search for MESSAGE would also match
        // MESSAGE_ID=.
        if (field.starts_with(name + "=")) return field.substr(name.size() + 1);
    }
    // Stands for an absent field, so a test can tell that from a field with an empty value.
    return "(none)";
}

// The outcome alone does not settle the message id: a rejected record with reason "lost" or
// "removed" has an id of its own.
struct OutcomeCase {
    TransferRecord::Outcome outcome;
    std::optional<std::string> reason;
    std::string_view message_id;
    std::string priority;
    std::string message_start;
};

TEST(JournalFields, EachOutcomeHasItsMessageIdPriorityAndWords) {
    const OutcomeCase cases[] = {
        {TransferRecord::Outcome::delivered, std::nullopt, journal_id_delivered, "6",
         "Delivered program O1234 to the controller at 192.168.1.21, 120 bytes"},
        {TransferRecord::Outcome::rejected, "duplicate", journal_id_rejected, "4", "Rejected program O1234 as duplicate"},
        {TransferRecord::Outcome::rejected, "damaged", journal_id_rejected, "4", "Rejected program O1234 as damaged"},
        {TransferRecord::Outcome::rejected, "lost", journal_id_lost, "3", "Lost program O1234"},
        {TransferRecord::Outcome::rejected, "removed", journal_id_removed, "4",
         "Not delivered: program O1234 was removed from outbox/ by hand"},
    };
    for (const OutcomeCase& expected : cases) {
        SCOPED_TRACE(expected.message_start);
        const std::string line = format_transfer_record(record_of(expected.outcome, expected.reason));
        const std::vector<std::string> fields = journal_fields(line, origin);
        EXPECT_EQ(field(fields, "MESSAGE_ID"), expected.message_id);
        EXPECT_EQ(field(fields, "PRIORITY"), expected.priority);
        EXPECT_THAT(field(fields, "MESSAGE"), ::testing::StartsWith(expected.message_start));
        EXPECT_EQ(field(fields, "NCBRIDGE_PROGRAM"), "O1234");
        // A delivered record has no reason, so value_or gives the same "(none)" that field()
        // returns for a missing field.
        EXPECT_EQ(field(fields, "NCBRIDGE_REASON"), expected.reason.value_or("(none)"));
        EXPECT_EQ(field(fields, "NCBRIDGE_BYTES"), "120");
        EXPECT_EQ(field(fields, "NCBRIDGE_LINE"), "/dev/ttyUSB0");
        EXPECT_EQ(field(fields, "NCBRIDGE_CONTROLLER"), "192.168.1.21");
        EXPECT_EQ(field(fields, "NCBRIDGE_TIME"), "2027-01-15T08:00:00Z");
        // A null of the record is no field at all.
        EXPECT_EQ(field(fields, "NCBRIDGE_KEPT_AS"), "(none)");
        EXPECT_EQ(field(fields, "NCBRIDGE_RECORD"), journal_record_key(line, origin));
    }
    EXPECT_TRUE(journal_fields("not a record\n", origin).empty());
    EXPECT_TRUE(journal_fields("{\"outcome\":\"held\"}\n", origin).empty());
}

// The key is the same for the same record of the same bridge however often
// it is made, and differs for any other record, bridge or machine: over
// generated records, no two collide.
TEST(JournalFields, TheRecordKeyIsStableAndTellsRecordsBridgesAndMachinesApart) {
    // The fixed seed generates the same 2000 records on each run, so a failure can be repeated.
    std::mt19937 random(20261216);
    std::set<std::string> keys;
    // Differs from origin in the folder alone, as other_machine does in the machine id alone, so
    // each shows that its one member enters the key.
    const JournalOrigin other_folder{origin.line, origin.controller, "/var/lib/ncbridge/mill2", origin.machine_id};
    const JournalOrigin other_machine{origin.line, origin.controller, origin.folder, std::string(32, 'f')};
    for (int i = 0; i < 2000; ++i) {
        TransferRecord record = record_of(TransferRecord::Outcome::delivered, std::nullopt);
        record.time += std::chrono::seconds(random() % 100000);
        record.bytes = random() % 1000;
        record.program = "O" + std::to_string(random() % 10000);
        const std::string line = format_transfer_record(record);
        const std::string key = journal_record_key(line, origin);
        // The copy has its own buffer: the key must depend on the characters, not on where they
        // are stored.
        EXPECT_EQ(key, journal_record_key(std::string(line), origin));
        EXPECT_EQ(key.size(), 32u);
        // insert().second is true only for a key not seen before. The three kinds of key share one
        // set, so a key of one bridge that equals a key of another makes the results below differ.
        const bool new_line = keys.insert(key).second;
        const bool other_bridge = keys.insert(journal_record_key(line, other_folder)).second;
        const bool other_box = keys.insert(journal_record_key(line, other_machine)).second;
        // A line generated twice gives its keys again, and nothing else does.
        EXPECT_EQ(new_line, other_bridge);
        EXPECT_EQ(new_line, other_box);
    }
}

}  // namespace
}  // namespace ncbridge
