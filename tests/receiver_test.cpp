// The receiving side over a fake line that can do what a pseudo-terminal
// cannot: mark parity errors and breaks, count overruns, fail on demand.
#include "bridge/receiver.h"

#include "temporary_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using Outcome = serial::LineRead::Outcome;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One scripted read: bytes, or another outcome; optionally new counters.
// A quiet read lasts the whole wait, as on a real line.
struct Step {
    Outcome outcome;
    std::string bytes;
    std::optional<serial::LineCounters> counters = std::nullopt;
    bool at_end_of_wait = false;        // the bytes come just as the wait ends
    std::function<void()> first = {};  // done before the read, e.g. the disk fills up
};

// The reads the receiver made: "<wait> ms" or "<wait> ms, no wake-up".
using ReadLog = std::vector<std::string>;

class FakeLine : public ByteSource {
public:
    FakeLine(std::deque<Step> steps, std::optional<serial::LineCounters> counters, ReadLog* log = nullptr,
             std::string babble = {})
        : steps_(std::move(steps)), counters_(counters), log_(log), babble_(std::move(babble)) {}
    serial::LineRead receive(std::span<char> buffer, std::chrono::milliseconds wait, int wake_fd) override {
        if (log_) log_->push_back(std::to_string(wait.count()) + " ms" + (wake_fd < 0 ? ", no wake-up" : ""));
        serial::LineRead read;
        if (steps_.empty()) {
            // The script is over: the stop comes, and then the driver is empty
            // (or, for a babbling line, never is).
            read.outcome = wake_fd >= 0 ? Outcome::woken : babble_.empty() ? Outcome::quiet : Outcome::bytes;
            if (read.outcome == Outcome::bytes) read.size = babble_.copy(buffer.data(), buffer.size());
            return read;
        }
        Step step = steps_.front();
        steps_.pop_front();
        if (step.first) step.first();
        if (step.outcome == Outcome::quiet || step.at_end_of_wait) std::this_thread::sleep_for(wait);
        read.outcome = step.outcome;
        if (step.counters) counters_ = step.counters;
        if (step.outcome == Outcome::bytes) {
            read.size = step.bytes.copy(buffer.data(), buffer.size());
        } else if (step.outcome == Outcome::lost) {
            read.error = Error::of_kind(Error::Kind::os, "reading the line: Input/output error");
        }
        return read;
    }
    std::optional<serial::LineCounters> counters() const override { return counters_; }

private:
    std::deque<Step> steps_;
    std::optional<serial::LineCounters> counters_;
    ReadLog* log_;
    std::string babble_;
};

struct Recorder : BridgeEvents {
    void line_state(bool open) override { lines.push_back(open); }
    void storage_state(bool failing, size_t held_programs, size_t held_bytes) override {
        storage.push_back(failing ? std::to_string(held_programs) + " held, " + std::to_string(held_bytes) + " bytes"
                                  : "stored");
    }
    void line_errors(LineErrorKind kind, uint64_t count) override {
        errors += std::string(name_of(kind)) + "=" + std::to_string(count) + " ";
    }
    void program_queued(const std::optional<std::string>& program, size_t, size_t) override {
        queued.push_back(program.value_or("?"));
    }
    void outcome(const TransferOutcome& transfer, size_t) override {
        rejected.push_back(std::string(reason_code(transfer.reason)) + " " + transfer.kept_as);
    }
    std::vector<bool> lines;
    std::string errors;
    std::vector<std::string> queued, rejected, storage;
};

std::string* captured_err = nullptr;
// While not 0, every file write fails with this errno (ENOSPC: the disk is full).
std::atomic<int> write_errno{0};
ssize_t capture_err(int fd, const void* data, size_t size) {
    if (fd == STDERR_FILENO) {
        captured_err->append(static_cast<const char*>(data), size);
        return static_cast<ssize_t>(size);
    }
    if (write_errno != 0) {
        errno = write_errno;
        return -1;
    }
    return ::write(fd, data, size);
}

// While not 0, every fsync fails with this errno (EIO: the disk is failing).
std::atomic<int> sync_errno{0};
// So many syncs to come take 700 ms each, as on a busy disk.
std::atomic<int> slow_syncs{0};
int fake_fsync(int fd) {
    if (slow_syncs > 0) {
        --slow_syncs;
        std::this_thread::sleep_for(700ms);
    }
    if (sync_errno != 0) {
        errno = sync_errno;
        return -1;
    }
    return ::fsync(fd);
}

// The names in `folder`, oldest first, without their sequence numbers.
std::vector<std::string> queued_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = name.substr(name.find('-') + 1);
    return names;
}

// `text` with each ten-digit sequence number as "#", so the lines do not
// depend on how the outbox numbers its tries.
std::string without_sequence_numbers(const std::string& text) {
    static const std::regex sequence("[0-9]{10}");
    return std::regex_replace(testing::without_unique_parts(text), sequence, "#");
}

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-receiver-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        captured_err = &err_;
        write_errno = 0;
        sync_errno = 0;
        slow_syncs = 0;
        os::system_calls.write = capture_err;
        os::system_calls.fsync = fake_fsync;
        settings_.line_path = "/dev/fake";
        settings_.reopen_interval = 10ms;
        settings_.last_program_file = (root_ / "temp.txt").string();
    }
    void TearDown() override {
        os::system_calls = os::real_system_calls();
        captured_err = nullptr;
        fs::remove_all(root_);
    }

    // Runs the receiver over `steps`; a lost line is opened again as `after`.
    void run(std::deque<Step> steps, std::optional<serial::LineCounters> counters = std::nullopt,
             std::deque<Step> after = {}) {
        // The disk fails only once the bridge runs: opening syncs the new folders.
        const int failing_syncs = sync_errno.exchange(0);
        Result<std::unique_ptr<Outbox>> outbox = Outbox::open(root_.string());
        sync_errno = failing_syncs;
        ASSERT_TRUE(outbox.ok());
        Result<os::Wakeup> wake = os::Wakeup::create();
        ASSERT_TRUE(wake.ok());
        int reopened = 0;
        const ByteSourceOpener reopen = [&]() -> Result<std::unique_ptr<ByteSource>> {
            if (reopened++ == 0) return Error::of_kind(Error::Kind::os, "No such file or directory");
            return std::unique_ptr<ByteSource>(std::make_unique<FakeLine>(after, std::nullopt));
        };
        char buffer[64];
        run_receiver(std::make_unique<FakeLine>(std::move(steps), counters, &reads_, babble_), reopen, buffer,
                     *outbox.value(), wake.value(), settings_, events_);
    }

    fs::path root_;
    ReadLog reads_;
    std::string babble_;
    std::string err_;
    ReceiverSettings settings_;
    Recorder events_;
};

const std::string parity_mark("\xff\0", 2);

TEST_F(ReceiverTest, DamagedReceiptsAreKeptApartAndSaidWhereTheyAreDamaged) {
    run({{Outcome::bytes, "%\nO1\nG0"}, {Outcome::bytes, parity_mark + "X1\n%"}, {Outcome::bytes, "\n%\nO2\n%\n"}});
    EXPECT_EQ(err_,
              "Rejected program O1: a parity or framing error at line 3, column 3; kept as "
              "rejected/0000000001-O1.raw\n");
    EXPECT_EQ(slurp(root_ / "rejected/0000000001-O1.raw"), "%\nO1\nG0" + parity_mark + "X1\n%");
    EXPECT_EQ(slurp(root_ / "outbox/0000000002-O2.nc"), "%\nO2\n%");
    EXPECT_EQ(slurp(root_ / "temp.txt"), "%\nO2\n%") << "the last program received";
    EXPECT_EQ(events_.queued, std::vector<std::string>{"O2"});
    EXPECT_EQ(events_.rejected, std::vector<std::string>{"damaged rejected/0000000001-O1.raw"});
    EXPECT_EQ(events_.errors, "parity=1 ");
}

// Every character of `text` as the line passes it on when it came with a
// parity or framing error, as from a sender set otherwise than the line.
std::string all_marked(const std::string& text) {
    std::string marked;
    for (char c : text) marked += parity_mark + c;
    return marked;
}

const std::string line_break("\xff\0\0", 3);

TEST_F(ReceiverTest, ReceiptsMostlyDamagedHintAtTheSenderOnceAMinuteAndAStrayErrorDoesNot) {
    settings_.line = serial::LineSettings{9600, 8, serial::Parity::none, 1};
    const std::string garbled = all_marked("%\nO1\nG0 X1\n%");
    run({{Outcome::bytes, garbled},
         {Outcome::bytes, "%\nO2\nG0" + parity_mark + "X1\n%"},
         {Outcome::bytes, garbled},
         {Outcome::bytes, "%\nO4\n%"}});
    const std::string rejected_garbled = "Rejected a receipt of " + std::to_string(garbled.size()) +
                                         " bytes: a parity or framing error at line 1, column 1; kept as rejected/#.raw";
    EXPECT_EQ(without_sequence_numbers(err_),
              rejected_garbled +
                  " (most characters arrived damaged: is the sender set to 9600 8N1? see NCBRIDGE_LINE_SETTINGS)\n"
                  "Rejected program O2: a parity or framing error at line 3, column 3; kept as rejected/#-O2.raw\n" +
                  rejected_garbled + "\n");
    EXPECT_EQ(queued_names(root_ / "outbox"), std::vector<std::string>{"O4.nc"});
    EXPECT_EQ(events_.rejected.size(), 3u);
}

TEST_F(ReceiverTest, TheSenderHintComesAgainOnceItsIntervalHasPassedAndABurstOfBreaksGetsItToo) {
    settings_.sender_hint_interval = 100ms;
    settings_.idle_notices = false;
    // Mostly marked, in no pattern that names the sender's format.
    const std::string garbled = all_marked("%\nO1\nG0") + " X1\n%";
    run({{Outcome::bytes, garbled},
         {Outcome::bytes, garbled},
         {Outcome::quiet, ""},
         {Outcome::bytes, "%\nO6\nG0 X1\nG1 X2\n" + line_break + line_break + line_break + "%"}});
    const std::string rejected_garbled = "Rejected a receipt of " + std::to_string(garbled.size()) +
                                         " bytes: a parity or framing error at line 1, column 1; kept as rejected/#.raw";
    EXPECT_EQ(without_sequence_numbers(err_),
              rejected_garbled +
                  " (most characters arrived damaged: is the sender set to 4800 7E2? see NCBRIDGE_LINE_SETTINGS)\n" +
                  rejected_garbled +
                  "\n"
                  "Rejected program O6: a break on the line at line 5, column 1; kept as rejected/#-O6.raw (3 breaks "
                  "on the line: is the sender set to 4800 7E2? see NCBRIDGE_LINE_SETTINGS)\n");
}

TEST_F(ReceiverTest, AnOverrunCountedByTheDriverDamagesTheProgram) {
    run({{Outcome::bytes, "%\nO1\n"}, {Outcome::bytes, "G0\n%", serial::LineCounters{0, 1, 0, 2}}},
        serial::LineCounters{});
    EXPECT_THAT(err_, HasSubstr("Rejected program O1: bytes lost to an overrun of the line's receive buffer"));
    EXPECT_EQ(events_.errors, "framing=1 overrun=2 ");
    EXPECT_TRUE(fs::is_empty(root_ / "outbox"));
}

// A driver that counts a parity or framing error without marking it passed
// the damaged character on as good text. The kernel counts an error before
// its character reaches the reader, so its mark may come one read later,
// never earlier: a count that no mark explains by the next read, or by a
// quiet line, damages what both reads brought, as an overrun does.
TEST_F(ReceiverTest, ParityAndFramingErrorsTheDriverCountedButDidNotMarkDamageTheReadsReceipts) {
    using Counters = serial::LineCounters;
    struct Case {
        const char* what;
        std::deque<Step> steps;
        std::vector<std::string> queued;
        std::string rejected;  // how the rejection line begins
    };
    const std::vector<Case> cases = {
        {"a framing error counted, none marked",
         {{Outcome::bytes, "%\nO1\n%"}, {Outcome::bytes, "%\nO2\nG0 X18.5\n%", Counters{0, 1, 0, 0}}},
         {"O1.nc"},
         "Rejected program O2: bytes lost to an overrun of the line's receive buffer at line 1, column 1"},
        {"a parity error counted, none marked",
         {{Outcome::bytes, "%\nO3\nG0 X1"}, {Outcome::bytes, "8.5\n%", Counters{1, 0, 0, 0}}},
         {},
         "Rejected program O3: bytes lost to an overrun of the line's receive buffer at line 3, column 6"},
        {"counted and marked",
         {{Outcome::bytes, "%\nO4\nG0 X1" + parity_mark + "8.5\n%", Counters{0, 1, 0, 0}}},
         {},
         "Rejected program O4: a parity or framing error at line 3, column 6"},
        {"a mark split across reads counts with its zero byte",
         {{Outcome::bytes, "%\nO5\nG0 X1\xff"}, {Outcome::bytes, std::string("\0" "8.5\n%", 5), Counters{1, 0, 0, 0}}},
         {},
         "Rejected program O5: a parity or framing error at line 3, column 6"},
        {"a break is held against the break counter",
         {{Outcome::bytes, "%\nO6\nG0" + line_break + "\n%", Counters{0, 0, 1, 0}}},
         {},
         "Rejected program O6: a break on the line at line 3, column 3"},
        {"a break mark covers no parity error counted but not marked",
         {{Outcome::bytes, "%\nO8\nG0 X1\n%" + line_break, Counters{1, 0, 1, 0}}},
         {},
         "Rejected program O8: bytes lost to an overrun"},
        {"a count waits one read for its mark: the program before it is good",
         {{Outcome::bytes, "%\nO9\n%", Counters{1, 0, 0, 0}}, {Outcome::bytes, "%\nO10\nG0 X1" + parity_mark + "8.5\n%"}},
         {"O9.nc"},
         "Rejected program O10: a parity or framing error at line 3, column 6"},
        {"a count whose mark does not come in the next read damages both reads",
         {{Outcome::bytes, "%\nO11\n%", Counters{1, 0, 0, 0}}, {Outcome::bytes, "%\nO12\n%"}},
         {},
         "Rejected program O11: bytes lost to an overrun"},
        {"a count whose mark does not come before the line falls quiet",
         {{Outcome::bytes, "%\nO13\n%", Counters{0, 1, 0, 0}}, {Outcome::quiet, ""}, {Outcome::bytes, "%\nO14\n%"}},
         {"O14.nc"},
         "Rejected program O13: bytes lost to an overrun"},
        {"a real 0xFF is no mark",
         {{Outcome::bytes, "%\nO7\n(\xff\xff)\n%", Counters{0, 1, 0, 0}}},
         {},
         "Rejected program O7: bytes lost to an overrun"},
    };
    for (const Case& c : cases) {
        err_.clear();
        fs::remove_all(root_ / "outbox");
        fs::remove_all(root_ / "rejected");
        run(c.steps, Counters{});
        EXPECT_EQ(queued_names(root_ / "outbox"), c.queued) << c.what;
        EXPECT_THAT(err_, ::testing::StartsWith(c.rejected)) << c.what;
    }
}

TEST_F(ReceiverTest, ALostLineCutsTheProgramAndIsOpenedAgain) {
    run({{Outcome::bytes, "%\nO5\nG0 X1\n"}, {Outcome::lost, ""}}, std::nullopt, {{Outcome::bytes, "%\nO6\n%"}});
    EXPECT_EQ(err_,
              "Lost the line /dev/fake: reading the line: Input/output error; opening it again every 10 ms\n"
              "Rejected program O5: the line was lost before the program was complete (reading the line: "
              "Input/output error); kept as rejected/0000000001-O5.raw\n"
              "The line /dev/fake is open again\n");
    EXPECT_EQ(slurp(root_ / "outbox/0000000002-O6.nc"), "%\nO6\n%");
    EXPECT_EQ(events_.lines, (std::vector<bool>{true, false, true}));
}

TEST_F(ReceiverTest, WhatComesFirstOnALineOpenedAgainMidProgramIsNoProgram) {
    run({{Outcome::bytes, "%\nO5\nG0 X1\n"}, {Outcome::lost, ""}}, std::nullopt,
        {{Outcome::bytes, "G0 X2\nM30\n%\n"}, {Outcome::bytes, "%\nO6\n%"}});
    EXPECT_EQ(without_sequence_numbers(err_),
              "Lost the line /dev/fake: reading the line: Input/output error; opening it again every 10 ms\n"
              "Rejected program O5: the line was lost before the program was complete (reading the line: "
              "Input/output error); kept as rejected/#-O5.raw\n"
              "The line /dev/fake is open again\n"
              "Rejected a receipt of 11 bytes: the start of the program was not received; kept as rejected/#.raw\n");
    EXPECT_EQ(queued_names(root_ / "outbox"), std::vector<std::string>{"O6.nc"});
    EXPECT_EQ(events_.rejected.size(), 2u);
    EXPECT_THAT(events_.rejected[1], ::testing::StartsWith("incomplete "));
}

TEST_F(ReceiverTest, IdleNoticesOnlyForAQuietLineWithNothingInProgressAndOnlyWhenWanted) {
    run({{Outcome::quiet, ""}, {Outcome::bytes, "%\nO7\n"}, {Outcome::quiet, ""}, {Outcome::quiet, ""}});
    EXPECT_EQ(err_,
              "Found no data!\n"
              "Rejected program O7: the bridge stopped before the program was complete; kept as "
              "rejected/0000000001-O7.raw\n");
    // The first read waits for the half second of quiet that puts a line
    // just opened in step; the next ones for a notice each.
    ASSERT_GE(reads_.size(), 2u);
    EXPECT_EQ(reads_[1], "500 ms") << "one wait per notice";
    err_.clear();
    reads_.clear();
    // Without notices a quiet line is waited on until the heartbeat is due,
    // not every half second: an idle bridge sleeps.
    settings_.idle_notices = false;
    settings_.heartbeat_period = 800ms;
    run({{Outcome::quiet, ""}, {Outcome::quiet, ""}});
    EXPECT_EQ(err_, "");
    ASSERT_GE(reads_.size(), 2u);
    EXPECT_EQ(reads_[0], "500 ms");
    EXPECT_EQ(reads_[1], "800 ms");
}

TEST_F(ReceiverTest, AProgramThatCannotBeStoredWaitsInMemoryWithWhatFollowsAndIsStoredInOrderOnceTheDiskWorks) {
    settings_.store_retry_interval = 50ms;
    const std::string tmp = (root_ / "outbox").string() + "/.ncbridge-#-O1.nc.tmp";
    run({{Outcome::bytes, "%\nO1\n%", std::nullopt, false, [] { write_errno = ENOSPC; }},
         {Outcome::bytes, "%\nO2\n%"},
         {Outcome::bytes, "%\nO3\n" + parity_mark + "X\n%"},
         {Outcome::quiet, ""},  // a try fails: the disk is still full
         {Outcome::quiet, ""},
         {Outcome::quiet, "", std::nullopt, false, [] { write_errno = 0; }},
         {Outcome::bytes, "%\nO4\n%"}});
    EXPECT_EQ(without_sequence_numbers(err_),
              "Received program O1 could not be stored in the outbox: " + tmp +
                  ": No space left on device; it is held in memory and stored again every 50 ms, and what is "
                  "received meanwhile waits behind it\n"
                  "Rejected program O3: a parity or framing error at line 3, column 1; kept as rejected/#-O3.raw\n"
                  "The outbox can be written again; 2 programs held in memory were stored\n")
        << "the failure is said once, not at every try";
    EXPECT_EQ(queued_names(root_ / "outbox"), (std::vector<std::string>{"O1.nc", "O2.nc", "O4.nc"}));
    EXPECT_EQ(queued_names(root_ / "rejected"), std::vector<std::string>{"O3.raw"});
    EXPECT_LT(fs::directory_iterator(root_ / "outbox")->path(), (root_ / "rejected").string())
        << "sorted together, outbox and rejected keep the line's order";
    EXPECT_EQ(slurp(root_ / "temp.txt"), "%\nO4\n%");
    EXPECT_EQ(events_.queued, (std::vector<std::string>{"O1", "O2", "O4"}));
    EXPECT_EQ(events_.rejected.size(), 1u);
    EXPECT_EQ(events_.storage, (std::vector<std::string>{"1 held, 6 bytes", "2 held, 12 bytes", "2 held, 22 bytes",
                                                         "1 held, 16 bytes", "0 held, 10 bytes", "stored"}));
    for (const std::string& read : reads_) EXPECT_NE(read, "0 ms") << "waiting for a try is no busy loop";
}

TEST_F(ReceiverTest, AProgramPastTheMemoryForHeldProgramsAndOnesStillHeldAtTheStopAreLostLoudly) {
    settings_.held_memory_limit = 20;
    sync_errno = EIO;
    const std::string tmp = (root_ / "outbox").string() + "/.ncbridge-#-O1.nc.tmp";
    const std::string large = "%\nO2\nG0 X100. Y100.\n%";
    run({{Outcome::bytes, "%\nO1\n%"}, {Outcome::bytes, large}, {Outcome::bytes, "%\nO3\n%"}});
    EXPECT_EQ(without_sequence_numbers(err_),
              "Received program O1 could not be stored in the outbox: " + tmp +
                  ": Input/output error; it is held in memory and stored again every 2 s, and what is received "
                  "meanwhile waits behind it\n"
                  "Lost program O2 of 21 bytes: the outbox cannot be written (" + tmp +
                  ": Input/output error) and it does not fit in the 20 bytes of memory for held programs\n"
                  "The transfer could not be recorded: " + (root_ / "transfers.log").string() + ": Input/output error\n"
                  "Lost program O1 of 6 bytes: the bridge stopped while the outbox could not be written (" +
                  without_sequence_numbers(tmp) + ": Input/output error)\n"
                  "Lost program O3 of 6 bytes: the bridge stopped while the outbox could not be written (" +
                  without_sequence_numbers(tmp) + ": Input/output error)\n");
    EXPECT_EQ(events_.rejected, (std::vector<std::string>{"lost ", "lost ", "lost "}));
    EXPECT_TRUE(fs::is_empty(root_ / "outbox"));
    EXPECT_TRUE(events_.queued.empty());
}

// Programs held in memory because the outbox cannot be written outlive a
// stop in the held folder (the service's runtime directory), and the next
// start stores them first, in their order, ahead of what it receives.
TEST_F(ReceiverTest, ProgramsHeldAtAStopAreKeptForTheNextStartAndStoredFirst) {
    const fs::path held = root_ / "run";
    fs::create_directory(held);
    settings_.held_folder = held.string();
    sync_errno = EIO;
    run({{Outcome::bytes, "%\nO1\n%"}, {Outcome::bytes, "%\nO2\n%"}});
    EXPECT_EQ(queued_names(held), (std::vector<std::string>{".ncbridge.owner", "0000000001.nc", "0000000002.nc"}));
    EXPECT_EQ(slurp(held / ".ncbridge.owner"), root_.string() + "\n") << "the folder names the bridge it belongs to";
    EXPECT_EQ(slurp(held / "held-0000000002.nc"), "%\nO2\n%");
    EXPECT_THAT(err_, HasSubstr("Kept program O1 in " + (held / "held-0000000001.nc").string() +
                                " for the next start: the bridge stopped while the outbox could not be written ("));
    EXPECT_THAT(err_, Not(HasSubstr("Lost")));
    EXPECT_TRUE(events_.rejected.empty());

    err_.clear();
    sync_errno = 0;
    run({{Outcome::bytes, "%\nO3\n%"}});
    EXPECT_EQ(queued_names(root_ / "outbox"), (std::vector<std::string>{"O1.nc", "O2.nc", "O3.nc"}));
    EXPECT_EQ(queued_names(held), std::vector<std::string>{".ncbridge.owner"});
    EXPECT_EQ(err_,
              "2 programs held by an earlier run while the outbox could not be written are stored first\n"
              "The outbox can be written again; 2 programs held in memory were stored\n");
}

// A held program is stored once: a stop between storing it and removing
// its copy leaves the copy named after where it went, and the next start
// finds it there (queued, or delivered since and kept or only recorded)
// and does not store it again; one whose storing never happened is stored.
// A held folder that belongs to another bridge is not used.
TEST_F(ReceiverTest, AHeldProgramIsStoredOnceAndOnlyByItsOwnBridge) {
    const fs::path held = root_ / "run";
    fs::create_directory(held);
    settings_.held_folder = held.string();
    fs::create_directories(root_ / "outbox");
    fs::create_directories(root_ / "archive");
    std::ofstream(held / ".ncbridge.owner") << root_.string() << "\n";
    std::ofstream(held / "held-0000000001.nc.as-0000000001-O1.nc") << "%\nO1\n%";
    std::ofstream(root_ / "outbox/0000000001-O1.nc") << "%\nO1\n%";
    std::ofstream(held / "held-0000000002.nc.as-0000000002-O2.nc") << "%\nO2\n%";
    std::ofstream(root_ / "archive/0000000002-O2.nc") << "%\nO2\n%";
    std::ofstream(held / "held-0000000003.nc.as-0000000003-O3.nc") << "%\nO3\n%";
    std::ofstream(root_ / "transfers.log") << "{\"queued_as\":\"outbox/0000000003-O3.nc\"}\n";
    std::ofstream(held / "held-0000000004.nc.as-0000000004-O4.nc") << "%\nO4\n%";
    run({});
    EXPECT_EQ(queued_names(root_ / "outbox"), (std::vector<std::string>{"O1.nc", "O4.nc"}));
    EXPECT_EQ(queued_names(held), std::vector<std::string>{".ncbridge.owner"});
    EXPECT_THAT(err_, HasSubstr("1 program held by an earlier run"));

    err_.clear();
    std::ofstream(held / ".ncbridge.owner", std::ios::trunc) << "/var/lib/ncbridge/ttyUSB1\n";
    std::ofstream(held / "held-0000000005.nc") << "%\nO5\n%";
    run({});
    EXPECT_EQ(err_, held.string() +
                        " is not used for programs held at a stop: it belongs to the bridge of /var/lib/ncbridge/ttyUSB1\n");
    EXPECT_TRUE(fs::exists(held / "held-0000000005.nc")) << "another bridge's program is left to it";
    EXPECT_EQ(queued_names(root_ / "outbox"), (std::vector<std::string>{"O1.nc", "O4.nc"}));
}

TEST_F(ReceiverTest, TimeSpentStoringIsNoSilenceOnTheLine) {
    // Storing the first program takes over a second, while the rest of the
    // second, which has no closing %, is already waiting in the driver.
    slow_syncs = 2;
    run({{Outcome::bytes, "%\nO1\n%\nO2\nG0 X1"}, {Outcome::bytes, "\nG0 X2\nM30\n"}, {Outcome::quiet, ""}});
    EXPECT_EQ(err_, "");
    EXPECT_EQ(queued_names(root_ / "outbox"), (std::vector<std::string>{"O1.nc", "O2.nc"}));
    EXPECT_EQ(slurp(root_ / "temp.txt"), "O2\nG0 X1\nG0 X2\nM30\n") << "one program, not cut in two";
}

TEST_F(ReceiverTest, AnOverrunDamagesWhatCameWithTheReadNotTheProgramThatEndedBeforeIt) {
    // The first program's silence ends just as the next read brings bytes
    // and a counted overrun.
    settings_.idle_notices = false;
    run({{Outcome::quiet, ""},  // the line is known to be between programs
         {Outcome::bytes, "O1\nG0\nM30\n"},
         {Outcome::bytes, "O2\nG1\nM30\n", serial::LineCounters{0, 0, 0, 1}, true},
         {Outcome::quiet, ""}},
        serial::LineCounters{});
    EXPECT_EQ(queued_names(root_ / "outbox"), std::vector<std::string>{"O1.nc"});
    EXPECT_EQ(without_sequence_numbers(err_),
              "Rejected program O2: bytes lost to an overrun of the line's receive buffer at line 1, column 1; kept "
              "as rejected/#-O2.raw\n");
    EXPECT_EQ(events_.errors, "overrun=1 ");
}

TEST_F(ReceiverTest, AtAStopWhatTheDriverHoldsIsReadFirstSoAProgramWhoseEndIsThereIsComplete) {
    run({{Outcome::bytes, "%\nO8\nG0"}, {Outcome::woken, ""}, {Outcome::bytes, "\nM30\n%\n%\nO9\n"}});
    EXPECT_EQ(slurp(root_ / "outbox/0000000001-O8.nc"), "%\nO8\nG0\nM30\n%");
    EXPECT_EQ(err_,
              "Rejected program O9: the bridge stopped before the program was complete; kept as "
              "rejected/0000000002-O9.raw\n");
    ASSERT_GE(reads_.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(reads_.begin() + 2, reads_.end()),
              (std::vector<std::string>{"0 ms, no wake-up", "0 ms, no wake-up"}))
        << "after the stop, the driver is read without waiting until it is empty";
}

TEST_F(ReceiverTest, ALineThatNeverFallsQuietDoesNotHoldUpTheStop) {
    babble_ = "G1 X1\n";
    run({{Outcome::bytes, "%\nO9\n"}});
    EXPECT_THAT(err_, HasSubstr("Rejected program O9: the bridge stopped before the program was complete"));
    const fs::path kept = *fs::directory_iterator(root_ / "rejected");
    EXPECT_GT(fs::file_size(kept), 1000u) << "what the driver held was read";
    EXPECT_LT(fs::file_size(kept), 100u * 1024) << "but not for ever";
}

}  // namespace
}  // namespace ncbridge
