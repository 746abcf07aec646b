// The status line, the metrics rendering and the metrics file.
#include "service/bridge_stats.h"
#include "service/metrics_file.h"

#include "captured_stderr.h"
#include "temporary_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using SystemTime = std::chrono::system_clock::time_point;

// 2026-12-16 10:32:05 UTC; the tests read times in UTC.
const SystemTime delivery_time = SystemTime(std::chrono::seconds(1797417125));

// Clock times in the status line depend on the process's time zone, so tests that compare them run
// under this fixture. The setting is process-wide and is not put back afterwards.
class InUtc : public ::testing::Test {
protected:
    // tzset() makes the C library take up the new TZ value; a later local time conversion is not
    // bound to read the variable again by itself.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// The common starting point: a bridge with everything in order, which each test then bends in one
// or two fields. Fields left out here keep their defaults, and the expected texts rely on that: no
// parity check in force, an adapter that reports errors, no damaged receipt, no delivery waiting
// and nothing held in memory.
BridgeStats busy_bridge() {
    BridgeStats stats;
    stats.line_path = "/dev/ttyUSB0";
    stats.line_up = true;
    stats.controller_address = "192.168.1.20";
    stats.controller_up = true;
    stats.programs_received = 14;
    stats.programs_delivered = 12;
    stats.delivery_retries = 3;
    stats.bytes_received = 52311;
    // The status line adds the reasons up, so 1 duplicate and 1 damaged read as "2 rejected". The
    // metrics list them one by one, in an order that does not follow the order given here.
    stats.programs_rejected = {{"duplicate", 1}, {"damaged", 1}};
    stats.outbox_programs = 0;
    stats.line_errors = {{"parity", 2}};
    stats.last_program = "O0101";
    stats.last_delivery = delivery_time;
    return stats;
}

using StatusLine = InUtc;

// Each case starts from the same healthy stats, changes them and compares the whole line, so the
// order of the clauses and the punctuation between them are checked as well as the words.
TEST_F(StatusLine, SaysWhereTheLineAndControllerStandAndWhatWasLastDelivered) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; one with a
        // capture would not convert and the table would not compile.
        void (*change)(BridgeStats&);
        // The moment the line is written. It decides whether the last delivery is shown with its
        // date: an hour later is 11:32:05 on the same day and gives "at 10:32:05", while 14 hours
        // later is 00:32:05 on the next day and gives "at 2026-12-16 10:32:05".
        SystemTime now;
        const char* line;
    };
    const Case cases[] = {
        {"all well", [](BridgeStats&) {}, delivery_time + 1h,
         "listening on /dev/ttyUSB0; controller 192.168.1.20 up; outbox 0; last O0101 at 10:32:05; 12 delivered, 2 "
         "rejected"},
        {"controller away, programs waiting",
         [](BridgeStats& s) {
             s.controller_up = false;
             // Programs waiting do not by themselves add a "delivery waits" clause; without
             // delivery_waiting set, the line only counts them.
             s.outbox_programs = 2;
         },
         delivery_time + 1h,
         "listening on /dev/ttyUSB0; controller 192.168.1.20 away; outbox 2; last O0101 at 10:32:05; 12 delivered, 2 "
         "rejected"},
        {"a program waits for a controller that declines it",
         [](BridgeStats& s) {
             // The controller stays up in this case: it can be reached and still turn the download
             // down, so the reason has a clause of its own after the outbox count.
             s.outbox_programs = 2;
             s.delivery_waiting = DeliveryWait::declined;
         },
         delivery_time + 1h,
         "listening on /dev/ttyUSB0; controller 192.168.1.20 up; outbox 2; delivery waits: the controller declined the "
         "download; last O0101 at 10:32:05; 12 delivered, 2 rejected"},
        {"the last receipt was damaged on the line",
         [](BridgeStats& s) { s.receiving_damaged = true; },
         delivery_time,
         "listening on /dev/ttyUSB0; line errors; controller 192.168.1.20 up; outbox 0; last O0101 at 10:32:05; 12 "
         "delivered, 2 rejected"},
        {"line lost",
         [](BridgeStats& s) { s.line_up = false; },
         delivery_time,
         "line /dev/ttyUSB0 lost; controller 192.168.1.20 up; outbox 0; last O0101 at 10:32:05; 12 delivered, 2 "
         "rejected"},
        {"programs cannot be stored",
         [](BridgeStats& s) {
             // The outbox count stays at 0, since held programs are counted apart from it, in the
             // storage clause.
             s.storage_failing = true;
             s.held_programs = 3;
         },
         delivery_time,
         "listening on /dev/ttyUSB0; controller 192.168.1.20 up; outbox 0; storage failing, 3 programs held in memory; "
         "last O0101 at 10:32:05; 12 delivered, 2 rejected"},
        {"one program held",
         [](BridgeStats& s) {
             s.storage_failing = true;
             // One held program is the singular form, "1 program held"; the case before covers the
             // plural.
             s.held_programs = 1;
         },
         delivery_time,
         "listening on /dev/ttyUSB0; controller 192.168.1.20 up; outbox 0; storage failing, 1 program held in memory; "
         "last O0101 at 10:32:05; 12 delivered, 2 rejected"},
        {"delivered on an earlier day", [](BridgeStats&) {}, delivery_time + 14h,
         "listening on /dev/ttyUSB0; controller 192.168.1.20 up; outbox 0; last O0101 at 2026-12-16 10:32:05; 12 "
         "delivered, 2 rejected"},
        {"a program without a number",
         [](BridgeStats& s) { s.last_program.reset(); },
         delivery_time,
         "listening on /dev/ttyUSB0; controller 192.168.1.20 up; outbox 0; last program at 10:32:05; 12 delivered, 2 "
         "rejected"},
        {"nothing yet",
         [](BridgeStats& s) {
             // Replaces the busy stats altogether, so this case shows the defaults: the controller
             // is away, the counts are 0 and the clause about the last program is left out because
             // nothing was delivered.
             s = BridgeStats{};
             s.line_path = "/dev/ttyUSB0";
             // Has to be set again after the reset, because a line is down by default and would be
             // reported as lost.
             s.line_up = true;
             s.controller_address = "192.168.1.20";
         },
         delivery_time,
         "listening on /dev/ttyUSB0; controller 192.168.1.20 away; outbox 0; 0 delivered, 0 rejected"},
        {"who checks parity, and an adapter that reports no errors",
         [](BridgeStats& s) {
             // Sets two independent facts at once to fix their order: who checks parity comes
             // first, then the adapter's missing error reports, both ahead of the controller.
             s.parity_check = ParityCheckInForce::bridge;
             s.line_reports_errors = false;
         },
         delivery_time,
         "listening on /dev/ttyUSB0; parity checked by the bridge; adapter reports no errors; controller 192.168.1.20 "
         "up; outbox 0; last O0101 at 10:32:05; 12 delivered, 2 rejected"},
        {"parity checked by the adapter",
         [](BridgeStats& s) { s.parity_check = ParityCheckInForce::line; },
         delivery_time,
         "listening on /dev/ttyUSB0; parity checked by the line; controller 192.168.1.20 up; outbox 0; last O0101 at "
         "10:32:05; 12 delivered, 2 rejected"},
        {"control characters stay out of the one line",
         [](BridgeStats& s) { s.last_program = "<A\nB>"; },
         delivery_time,
         "listening on /dev/ttyUSB0; controller 192.168.1.20 up; outbox 0; last <A?B> at 10:32:05; 12 delivered, 2 "
         "rejected"},
    };
    // A fresh copy for every case keeps one case's change out of the next. EXPECT rather than
    // ASSERT lets the remaining cases run after a mismatch, and c.what tells which one failed.
    for (const Case& c : cases) {
        BridgeStats stats = busy_bridge();
        c.change(stats);
        EXPECT_EQ(status_line(stats, c.now), c.line) << c.what;
    }
}

// Compares the complete rendering, so a new series, a changed help text or a different order all
// need the expected text changed with them. It does without the UTC fixture because the metrics
// give times as seconds since 1970, which no time zone alters.
TEST(Metrics, EverySeriesWithHelpTypeAndTheLineLabel) {
    BridgeStats stats = busy_bridge();
    // The disk is full: two programs wait in memory, a third did not fit.
    stats.storage_failing = true;
    stats.held_programs = 2;
    stats.held_bytes = 4380;
    // Adds a third reason to the two from busy_bridge(). Reasons that are not in the map are still
    // rendered, with 0, as "incomplete" and "too_large" show below.
    stats.programs_rejected["lost"] = 1;
    // Exactly one of the waiting reasons is rendered as 1, here "stalled"; the others stay at 0.
    stats.delivery_waiting = DeliveryWait::stalled;
    // Two hours are 7200 seconds, so 1797417125 becomes 1797409925.000 in the rendering.
    stats.controller_since = delivery_time - 2h;
    stats.outbox_programs = 2;
    // The quarter second shows that milliseconds are kept: 1797417125 + 90.25 is rendered as
    // 1797417215.250.
    stats.oldest_waiting = delivery_time + 90s + 250ms;
    // The raw string starts right after its opening parenthesis and closes on a line of its own,
    // so the expected text has no blank line at the start and ends with a line feed after the last
    // series.
    EXPECT_EQ(render_metrics(stats, "0.1.0"),
              R"(# HELP ncbridge_build_info Version of the running ncbridge, always 1.
# TYPE ncbridge_build_info gauge
ncbridge_build_info{line="/dev/ttyUSB0",version="0.1.0"} 1
# HELP ncbridge_stopped 1 in the last metrics the bridge wrote as it stopped, 0 while it runs.
# TYPE ncbridge_stopped gauge
ncbridge_stopped{line="/dev/ttyUSB0"} 0
# HELP ncbridge_line_up 1 while the serial line is open, 0 while it is lost; as it was when the bridge stopped.
# TYPE ncbridge_line_up gauge
ncbridge_line_up{line="/dev/ttyUSB0"} 1
# HELP ncbridge_line_parity_check 1 for who checks the parity of the line's characters (bridge, line: the adapter; none: the line has no parity), 0 for the others.
# TYPE ncbridge_line_parity_check gauge
ncbridge_line_parity_check{line="/dev/ttyUSB0",check="none"} 1
ncbridge_line_parity_check{line="/dev/ttyUSB0",check="line"} 0
ncbridge_line_parity_check{line="/dev/ttyUSB0",check="bridge"} 0
# HELP ncbridge_line_reports_errors 0 when the adapter reports no line errors a character at a time (no error counters, or a driver known not to mark damaged characters), 1 otherwise.
# TYPE ncbridge_line_reports_errors gauge
ncbridge_line_reports_errors{line="/dev/ttyUSB0"} 1
# HELP ncbridge_controller_up 1 while the controller is reachable, 0 while it is away.
# TYPE ncbridge_controller_up gauge
ncbridge_controller_up{line="/dev/ttyUSB0",controller="192.168.1.20"} 1
# HELP ncbridge_controller_state_since_timestamp_seconds Time the controller was last found up or away, as it is now, in seconds since 1970; the start time until that changes.
# TYPE ncbridge_controller_state_since_timestamp_seconds gauge
ncbridge_controller_state_since_timestamp_seconds{line="/dev/ttyUSB0",controller="192.168.1.20"} 1797409925.000
# HELP ncbridge_programs_received_total Complete programs received on the line.
# TYPE ncbridge_programs_received_total counter
ncbridge_programs_received_total{line="/dev/ttyUSB0"} 14
# HELP ncbridge_programs_delivered_total Programs the controller registered.
# TYPE ncbridge_programs_delivered_total counter
ncbridge_programs_delivered_total{line="/dev/ttyUSB0"} 12
# HELP ncbridge_programs_rejected_total Programs and receipts that were not delivered, by reason.
# TYPE ncbridge_programs_rejected_total counter
ncbridge_programs_rejected_total{line="/dev/ttyUSB0",reason="damaged"} 1
ncbridge_programs_rejected_total{line="/dev/ttyUSB0",reason="duplicate"} 1
ncbridge_programs_rejected_total{line="/dev/ttyUSB0",reason="incomplete"} 0
ncbridge_programs_rejected_total{line="/dev/ttyUSB0",reason="lost"} 1
ncbridge_programs_rejected_total{line="/dev/ttyUSB0",reason="not_utf8"} 0
ncbridge_programs_rejected_total{line="/dev/ttyUSB0",reason="refused"} 0
ncbridge_programs_rejected_total{line="/dev/ttyUSB0",reason="removed"} 0
ncbridge_programs_rejected_total{line="/dev/ttyUSB0",reason="too_large"} 0
# HELP ncbridge_outbox_programs Programs waiting in outbox/ for delivery.
# TYPE ncbridge_outbox_programs gauge
ncbridge_outbox_programs{line="/dev/ttyUSB0"} 2
# HELP ncbridge_oldest_waiting_timestamp_seconds Time the oldest program waiting in outbox/ was received, in seconds since 1970 (the start time for one left by an earlier run); 0 while none waits.
# TYPE ncbridge_oldest_waiting_timestamp_seconds gauge
ncbridge_oldest_waiting_timestamp_seconds{line="/dev/ttyUSB0"} 1797417215.250
# HELP ncbridge_storage_failing 1 while received programs cannot be stored in outbox/ and wait in memory, 0 otherwise.
# TYPE ncbridge_storage_failing gauge
ncbridge_storage_failing{line="/dev/ttyUSB0"} 1
# HELP ncbridge_held_programs Received programs waiting in memory until outbox/ can be written.
# TYPE ncbridge_held_programs gauge
ncbridge_held_programs{line="/dev/ttyUSB0"} 2
# HELP ncbridge_held_bytes Bytes waiting in memory until outbox/ can be written; a program past the limit is lost.
# TYPE ncbridge_held_bytes gauge
ncbridge_held_bytes{line="/dev/ttyUSB0"} 4380
# HELP ncbridge_delivery_retries_total Deliveries tried again after a failure.
# TYPE ncbridge_delivery_retries_total counter
ncbridge_delivery_retries_total{line="/dev/ttyUSB0"} 3
# HELP ncbridge_bytes_received_total Bytes received on the serial line.
# TYPE ncbridge_bytes_received_total counter
ncbridge_bytes_received_total{line="/dev/ttyUSB0"} 52311
# HELP ncbridge_line_errors_total Errors the serial driver reported, by kind.
# TYPE ncbridge_line_errors_total counter
ncbridge_line_errors_total{line="/dev/ttyUSB0",kind="break"} 0
ncbridge_line_errors_total{line="/dev/ttyUSB0",kind="framing"} 0
ncbridge_line_errors_total{line="/dev/ttyUSB0",kind="overrun"} 0
ncbridge_line_errors_total{line="/dev/ttyUSB0",kind="parity"} 2
# HELP ncbridge_last_delivery_timestamp_seconds Time of the last delivery since this start, in seconds since 1970; 0 before the first.
# TYPE ncbridge_last_delivery_timestamp_seconds gauge
ncbridge_last_delivery_timestamp_seconds{line="/dev/ttyUSB0"} 1797417125.000
# HELP ncbridge_last_program_info Number or name of the last program delivered since this start, always 1; absent before the first delivery and after one of a program without a name.
# TYPE ncbridge_last_program_info gauge
ncbridge_last_program_info{line="/dev/ttyUSB0",program="O0101"} 1
# HELP ncbridge_delivery_waiting 1 for the reason the oldest program waits for another try, 0 for the others and while none waits.
# TYPE ncbridge_delivery_waiting gauge
ncbridge_delivery_waiting{line="/dev/ttyUSB0",reason="unreachable"} 0
ncbridge_delivery_waiting{line="/dev/ttyUSB0",reason="declined"} 0
ncbridge_delivery_waiting{line="/dev/ttyUSB0",reason="stalled"} 1
ncbridge_delivery_waiting{line="/dev/ttyUSB0",reason="refused"} 0
ncbridge_delivery_waiting{line="/dev/ttyUSB0",reason="mark"} 0
)");
}

// Label values need a quote, a backslash and a line feed escaped, or one odd path would break the
// lines of the text format. Apart from the path and the address the stats are left at their
// defaults, which also shows what is rendered before anything has happened.
TEST(Metrics, LabelValuesAreEscapedAndValidUtf8) {
    BridgeStats stats;
    // Holds one of each difficult byte. The quotes become \", the backslash becomes \\, the line
    // feed becomes the two characters \n, and the byte 0xFF, which is never valid in UTF-8,
    // becomes the replacement character EF BF BD.
    stats.line_path = "/dev/cnc/\"lathe\\1\"\n\xff";
    stats.controller_address = "fd00::1";
    const std::string text = render_metrics(stats, "0.1.0");
    EXPECT_THAT(text, HasSubstr("ncbridge_line_up{line=\"/dev/cnc/\\\"lathe\\\\1\\\"\\n\xEF\xBF\xBD\"} 0\n"));
    // The colons of an IPv6 address pass through unchanged. The leading comma shows that the
    // controller is a further label after the line.
    EXPECT_THAT(text, HasSubstr(",controller=\"fd00::1\"} 0\n"));
    // Without a delivery the time is a bare 0, whereas the default time of the controller's state,
    // checked further down, is rendered with decimals as 0.000.
    EXPECT_THAT(text, HasSubstr("ncbridge_last_delivery_timestamp_seconds{line=\"/dev/cnc/\\\"lathe\\\\1\\\"\\n\xEF\xBF\xBD\"} 0\n"));
    // Every reason and kind is there before anything happened.
    for (RejectReason reason : reject_reasons) {
        // The match begins at the reason label, so the escaped line label need not be repeated,
        // and it runs on to the value, so a reason that is present with another number does not
        // satisfy it.
        EXPECT_THAT(text, HasSubstr("reason=\"" + std::string(name_of(reason)) + "\"} 0\n"));
    }
    for (LineErrorKind kind : line_error_kinds) {
        EXPECT_THAT(text, HasSubstr("kind=\"" + std::string(name_of(kind)) + "\"} 0\n"));
    }
    for (DeliveryWait wait : delivery_waits) {
        EXPECT_THAT(text, HasSubstr("reason=\"" + std::string(name_of(wait)) + "\"} 0\n"));
    }
    EXPECT_THAT(text, HasSubstr("ncbridge_oldest_waiting_timestamp_seconds{line=\"/dev/cnc/\\\"lathe\\\\1\\\"\\n\xEF\xBF\xBD\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("ncbridge_controller_state_since_timestamp_seconds{line=\"/dev/cnc/\\\"lathe\\\\1\\\"\\n"
                                "\xEF\xBF\xBD\",controller=\"fd00::1\"} 0.000\n"));
}

// The last program is named only once one was delivered, and only when it
// has a name; its name may hold any byte the sender sent.
TEST(Metrics, TheLastProgramDeliveredIsASeriesOfItsOwn) {
    struct Case {
        const char* what;
        // Separate from the delivery time because a delivered program may have no name; the series
        // needs both, and the first and last cases leave out one or both.
        std::optional<std::string> program;
        std::optional<SystemTime> delivered;
        const char* series;  // "" when there is none
    };
    const Case cases[] = {
        {"nothing delivered yet", std::nullopt, std::nullopt, ""},
        {"a program with a number", "O0101", delivery_time,
         "ncbridge_last_program_info{line=\"/dev/ttyUSB0\",program=\"O0101\"} 1\n"},
        {"a name with quotes, a backslash, a line feed and a stray byte", "<\"A\\B\"\n\xff>", delivery_time,
         "ncbridge_last_program_info{line=\"/dev/ttyUSB0\",program=\"<\\\"A\\\\B\\\"\\n\xEF\xBF\xBD>\"} 1\n"},
        {"a program without a name", std::nullopt, delivery_time, ""},
    };
    for (const Case& c : cases) {
        BridgeStats stats;
        stats.line_path = "/dev/ttyUSB0";
        stats.last_program = c.program;
        stats.last_delivery = c.delivered;
        const std::string text = render_metrics(stats, "0.1.0");
        // Looks at the first character, since comparing the pointer with "" would compare
        // addresses and not the text.
        if (*c.series == '\0') {
            // Searches for the bare name, so HELP and TYPE lines left behind without a series
            // would fail the test too.
            EXPECT_THAT(text, Not(HasSubstr("ncbridge_last_program_info"))) << c.what;
        } else {
            // Joining the TYPE line and the series in one search proves that the series directly
            // follows its own heading.
            EXPECT_THAT(text, HasSubstr("# TYPE ncbridge_last_program_info gauge\n" + std::string(c.series))) << c.what;
        }
    }
}

// Gives each test a new folder of its own, so tests can count the entries in it and runs side by
// side do not meet.
class MetricsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array and not a pointer to a literal, because mkdtemp() puts the name it
        // chose in place of the X characters.
        char pattern[] = "/tmp/ncbridge-metrics-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Returns the whole file byte for byte. A file that cannot be opened gives an empty string and
    // no error, so a moment without the file also shows up as a mismatch in the test that reads
    // during writes.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
};

// One thread keeps replacing the file while this one reads it, and every read must equal one of
// the two texts in full. The texts differ in letter and in length, so both a mixture and a cut-off
// copy would be noticed.
TEST_F(MetricsFileTest, ReadersSeeTheOldTextOrTheNewNeverAPart) {
    const std::string path = (dir_ / "ncbridge-ttyUSB0.prom").string();
    MetricsFile file(path);
    // Large texts, so a write in place would be seen half done.
    const std::string texts[2] = {std::string(256 * 1024, 'a') + "\n", std::string(300 * 1024, 'b') + "\n"};
    // The first write comes before the thread starts, so the reader has a complete file to find
    // from its first read on.
    ASSERT_TRUE(file.write(texts[0]).ok());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Runs from 1 to 199 and so begins with the "b" text, replacing the "a" text already
        // there, and alternates from then on. The last round is odd, which is why the file must
        // hold texts[1] after the join.
        for (int i = 1; i < 200; ++i) ASSERT_TRUE(file.write(texts[i % 2]).ok());
        done = true;
    });
    int reads = 0;
    while (!done) {
        const std::string seen = read(path);
        ASSERT_TRUE(seen == texts[0] || seen == texts[1]) << "a read of " << seen.size() << " bytes";
        ++reads;
    }
    writer.join();
    // Guards against a pass in which the writer finished before a single read had been compared.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(read(path), texts[1]);
    // Only the file itself is left in the folder, readable by the exporter
    // whatever the service's umask.
    const mode_t old_mask = ::umask(077);
    ASSERT_TRUE(file.write("x 1\n").ok());
    ::umask(old_mask);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask 0777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // A temporary file left behind by any of the writes would make this 2 or more.
    size_t entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Walks one MetricsFile through failures and recoveries on a made-up clock and checks what each
// write prints. The times are passed in, so two minutes of behaviour are tested without waiting.
TEST_F(MetricsFileTest, AFailureIsOneLineAtFirstAndAtMostOnceAMinuteAfter) {
    testing::CapturedStderr stderr_;
    // Does not exist yet when the MetricsFile is made. A missing parent folder is a simple way to
    // make writing fail and can be put right between steps.
    const std::filesystem::path folder = dir_ / "node-exporter";
    const std::string path = (folder / "ncbridge-ttyUSB0.prom").string();
    MetricsFile file(path);
    const auto start = MetricsFile::Clock::now();
    // The message gives both the metrics file and the hidden temporary file beside it, since the
    // temporary one is where the write fails when the folder is missing.
    const std::string failure = "metrics file " + path + " cannot be written: " + (folder / ".ncbridge-ncbridge-ttyUSB0.prom.tmp").string() +
                                ": No such file or directory\n";

    struct Step {
        // Counted from the common start, not from the step before.
        std::chrono::seconds at;
        bool folder_exists;
        const char* said;  // "fail", "again" or ""
    };
    // The failure at 0 s is reported, those at 15 and 59 s are not, and at 60 s a full minute has
    // passed. Success at 90 s is announced once and 95 s is quiet. The failure at 100 s stays
    // silent because the last report was only 40 s earlier: a recovery in between does not restart
    // the minute. At 120 s the next report is due.
    const Step steps[] = {
        {0s, false, "fail"},  {15s, false, ""},     {59s, false, ""},   {60s, false, "fail"}, {75s, false, ""},
        {90s, true, "again"}, {95s, true, ""},      {100s, false, ""},  {120s, false, "fail"}, {121s, false, ""},
    };
    for (const Step& step : steps) {
        if (step.folder_exists) {
            std::filesystem::create_directories(folder);
        } else {
            // Also removes the metrics file written while the folder existed, and does nothing
            // when the folder is already gone.
            std::filesystem::remove_all(folder);
        }
        Status written = file.write("ncbridge_line_up 1\n", start + step.at);
        // The status tells of the failure on every step, including those where nothing is printed;
        // only the message is held back.
        EXPECT_EQ(written.ok(), step.folder_exists) << step.at.count();
        // Turned into std::string first, because == between two char pointers would compare
        // addresses.
        const std::string expected = std::string(step.said) == "fail"    ? failure
                                     : std::string(step.said) == "again" ? "metrics file " + path + ": written again\n"
                                                                         : "";
        // Checked after every step, so a message that comes too early, too late or twice is pinned
        // to its second.
        EXPECT_EQ(testing::without_unique_parts(stderr_.take()), expected) << "at " << step.at.count() << " s";
    }
}

}  // namespace
}  // namespace ncbridge
