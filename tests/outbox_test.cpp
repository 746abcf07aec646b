// The outbox as the two sides of the bridge use it, and as a crash and a
// restart leave it.
#include "queue/outbox.h"

#include "captured_stderr.h"
#include "base/os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::istringstream text(slurp(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

Settlement delivered(std::optional<std::string> label) {
    return {Settlement::Outcome::delivered, std::move(label), 1};
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-outbox-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        os::system_calls = os::real_system_calls();
        fs::remove_all(root_);
    }

    std::unique_ptr<Outbox> open(OutboxOptions options = {}) {
        Result<std::unique_ptr<Outbox>> opened = Outbox::open(root_.string(), options);
        EXPECT_TRUE(opened.ok()) << opened.error().description();
        return opened ? std::move(opened).value() : nullptr;
    }

    fs::path root_;
};

TEST_F(OutboxTest, DeliversOldestFirstAndKeepsWhatWasDeliveredOrRejected) {
    auto outbox = open();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->put("%\nO1\n%", std::string("O1")).value(), "outbox/0000000001-O1.nc");
    EXPECT_EQ(outbox->put("no name", std::nullopt).value(), "outbox/0000000002.nc");
    EXPECT_EQ(outbox->put("%\n<A/../B>\n%", std::string("<A/../B>")).value(), "outbox/0000000003-A..B.nc")
        << "a name never leaves its folder";
    EXPECT_EQ(outbox->keep_rejected("raw\xff", std::string("O9"), RejectReason::damaged, "why").value(), "rejected/0000000004-O9.raw");
    EXPECT_EQ(slurp(root_ / "rejected/0000000004-O9.raw"), "raw\xff");
    EXPECT_EQ(outbox->waiting(), 3u);

    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000001-O1.nc").string());
    EXPECT_EQ(outbox->settle_oldest(delivered("O1"), "%\nO1\n%"), "archive/0000000001-O1.nc");
    EXPECT_EQ(slurp(root_ / "archive/0000000001-O1.nc"), "%\nO1\n%");
    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000002.nc").string());
    EXPECT_EQ(outbox->settle_oldest({Settlement::Outcome::refused, std::nullopt, 5}, "no name", "cnc_download4 error"),
              "rejected/0000000002.nc");
    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000003-A..B.nc").string());
    EXPECT_EQ(outbox->settle_oldest({Settlement::Outcome::duplicate, "<A/../B>", 1}, "%\n<A/../B>\n%"),
              "rejected/0000000003-A..B.nc");
    EXPECT_EQ(outbox->waiting(), 0u);
    EXPECT_TRUE(names_in(root_ / "outbox").empty());
    EXPECT_EQ(names_in(root_ / "archive"), std::vector<std::string>{"0000000001-O1.nc"});
    EXPECT_EQ(names_in(root_ / "rejected"),
              (std::vector<std::string>{"0000000002.nc", "0000000003-A..B.nc", "0000000004-O9.raw"}));

    // One record per outcome, each naming where the program was queued.
    std::vector<std::string> records = lines_of(root_ / "transfers.log");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_THAT(records[0], HasSubstr("\"reason\":\"damaged\",\"tries\":0,\"kept_as\":\"rejected/0000000004-O9.raw\","
                                      "\"queued_as\":null,\"source\":\"line\",\"detail\":\"why\"}"));
    records.erase(records.begin());
    EXPECT_THAT(records[0], HasSubstr("\"program\":\"O1\",\"bytes\":6,"));
    EXPECT_THAT(records[0], HasSubstr("\"outcome\":\"delivered\",\"reason\":null,\"tries\":1,"
                                      "\"kept_as\":\"archive/0000000001-O1.nc\",\"queued_as\":\"outbox/0000000001-O1.nc\","
                                      "\"source\":\"line\",\"detail\":null}"));
    EXPECT_THAT(records[1], HasSubstr("\"outcome\":\"rejected\",\"reason\":\"refused\",\"tries\":5,"
                                      "\"kept_as\":\"rejected/0000000002.nc\",\"queued_as\":\"outbox/0000000002.nc\","
                                      "\"source\":\"line\",\"detail\":\"cnc_download4 error\"}"));
    EXPECT_THAT(records[2], HasSubstr("\"reason\":\"duplicate\""));
}

TEST_F(OutboxTest, ArchiveAndRejectedKeepTheNewestUpToTheirRetention) {
    auto outbox = open({3, 2});
    ASSERT_TRUE(outbox);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(outbox->put("text", std::nullopt).ok());
        const std::string queued = names_in(root_ / "outbox").at(0);
        ASSERT_EQ(outbox->settle_oldest(delivered(std::nullopt), "text"), "archive/" + queued);
    }
    EXPECT_EQ(names_in(root_ / "archive"),
              (std::vector<std::string>{"0000000003.nc", "0000000004.nc", "0000000005.nc"}));

    ASSERT_TRUE(outbox->put("text", std::nullopt).ok());
    (void)outbox->settle_oldest({Settlement::Outcome::refused, std::nullopt, 5}, "text");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(outbox->keep_rejected("raw", std::nullopt, RejectReason::damaged, "why").ok());
    EXPECT_EQ(names_in(root_ / "rejected"), (std::vector<std::string>{"0000000007.raw", "0000000008.raw"}))
        << "programs and receipts share rejected/ and its retention";
    EXPECT_EQ(lines_of(root_ / "transfers.log").size(), 8u);
}

TEST_F(OutboxTest, ARestartTakesUpWhereTheLastRunStoppedAndRemovesItsLitter) {
    {
        auto outbox = open();
        ASSERT_TRUE(outbox);
        ASSERT_TRUE(outbox->put("%\nO1\n%", std::string("O1")).ok());
        ASSERT_TRUE(outbox->put("%\nO2\n%", std::string("O2")).ok());
        (void)outbox->settle_oldest(delivered("O1"), "%\nO1\n%");
        ASSERT_TRUE(outbox->put("%\nO3\n%", std::string("O3")).ok());
    }
    // What a crash in the middle of a write leaves.
    std::ofstream(root_ / "outbox" / ".ncbridge-0000000009-O9.nc.tmp") << "half";
    std::ofstream(root_ / ".ncbridge-temp.txt.tmp") << "half";
    auto outbox = open();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->waiting(), 2u);
    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000002-O2.nc").string());
    EXPECT_FALSE(fs::exists(root_ / ".ncbridge-temp.txt.tmp"));
    // Numbers are reserved a hundred at a time: a start goes on after the
    // last run's block, whatever that run used of it.
    EXPECT_EQ(outbox->put("fourth", std::nullopt).value(), "outbox/0000000101.nc") << "numbers are never reused";
    EXPECT_EQ(names_in(root_ / "outbox"),
              (std::vector<std::string>{"0000000002-O2.nc", "0000000003-O3.nc", "0000000101.nc"}));
}

TEST_F(OutboxTest, TheDeliveringSideWaitsForTheReceivingSideOrForTheStop) {
    auto outbox = open();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->wait_for_oldest(10ms), std::nullopt);
    std::thread receiving([&] {
        std::this_thread::sleep_for(50ms);
        (void)outbox->put("late", std::nullopt);
    });
    EXPECT_EQ(outbox->wait_for_oldest(60s), (root_ / "outbox/0000000001.nc").string());
    receiving.join();

    std::thread stopping([&] {
        std::this_thread::sleep_for(50ms);
        outbox->stop();
    });
    EXPECT_TRUE(outbox->sleep_unless_stopped(60s));
    stopping.join();
    EXPECT_EQ(outbox->wait_for_oldest(60s), std::nullopt) << "nothing is handed out once stopped";
}

TEST_F(OutboxTest, AFolderThatCannotBeMadeIsAnError) {
    std::ofstream(root_ / "outbox") << "a file in the way";
    Result<std::unique_ptr<Outbox>> opened = Outbox::open(root_.string());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().description(), (root_ / "outbox").string() + ": Not a directory");
}

TEST_F(OutboxTest, ASecondBridgeInTheSameWorkingDirectoryIsTurnedAwayBeforeItTouchesAnything) {
    auto first = open();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->put("%\nO1\n%", std::string("O1")).ok());
    std::ofstream(root_ / "outbox" / ".ncbridge-0000000002.nc.tmp") << "being written";

    Result<std::unique_ptr<Outbox>> second = Outbox::open(root_.string());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), Error::Kind::in_use);
    EXPECT_EQ(second.error().description(), root_.string() + ": another bridge uses this working directory");
    EXPECT_EQ(names_in(root_ / "outbox"), (std::vector<std::string>{".ncbridge-0000000002.nc.tmp", "0000000001-O1.nc"}));

    first.reset();
    EXPECT_TRUE(open()) << "the working directory is free again once the first bridge is gone";
}

// Whatever leaves archive/ and rejected/, pruned by the bridge or emptied
// by hand, and whatever the last run used of its block of numbers, a
// number is never given twice.
TEST_F(OutboxTest, SequenceNumbersAreNeverUsedTwiceWhateverIsPruned) {
    struct Case {
        const char* name;
        OutboxOptions options;
        bool emptied_by_hand;
    };
    for (const Case& c : {Case{"pruned", {0, 0}, false}, Case{"emptied by hand", {}, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directory(root_);
        {
            auto outbox = open(c.options);
            ASSERT_TRUE(outbox);
            for (const char* label : {"O1", "O2", "O3"}) {
                ASSERT_TRUE(outbox->put("text", std::string(label)).ok());
                (void)outbox->settle_oldest(delivered(label), "text");
            }
            ASSERT_TRUE(outbox->put("text", std::string("O4")).ok());
            (void)outbox->settle_oldest({Settlement::Outcome::refused, "O4", 5}, "text");
            ASSERT_TRUE(outbox->keep_rejected("raw", std::nullopt, RejectReason::damaged, "why").ok());
        }
        if (c.emptied_by_hand) {
            for (const char* folder : {"archive", "rejected"}) {
                fs::remove_all(root_ / folder);
                fs::create_directory(root_ / folder);
            }
        }
        EXPECT_TRUE(names_in(root_ / "archive").empty());
        EXPECT_TRUE(names_in(root_ / "rejected").empty());
        const std::vector<std::string> records = lines_of(root_ / "transfers.log");
        ASSERT_EQ(records.size(), 5u);
        EXPECT_THAT(records[0], HasSubstr("\"queued_as\":\"outbox/0000000001-O1.nc\","));

        auto outbox = open();
        ASSERT_TRUE(outbox);
        EXPECT_EQ(outbox->put("text", std::nullopt).value(), "outbox/0000000101.nc");
    }
}

TEST_F(OutboxTest, QueuesItsOwnNamesByNumberAndLeavesOtherFilesAlone) {
    fs::create_directories(root_ / "outbox");
    // Past the counter's range, "99999999999-O3.nc" is not a name of the
    // queue's: it is left to the folder's intake, and does not move the
    // counter to its end.
    const std::vector<std::string> foreign = {"0000000003-bad name.nc", "0000000004-.nc", ".0000000006.nc",
                                              "O1234.nc", "readme.txt", "99999999999-O3.nc",
                                              "18446744073709551615.nc"};
    for (const std::string& name : foreign) std::ofstream(root_ / "outbox" / name) << "%\nO9\n%";
    std::ofstream(root_ / "outbox" / "0000000012-O2.nc") << "%\nO2\n%";
    std::ofstream(root_ / "outbox" / "0000000005-O1.nc") << "%\nO1\n%";
    // Of the queue's form, but no single whole program, as a copy made
    // while the bridge was stopped may be: checked as a dropped file would be.
    std::ofstream(root_ / "outbox" / "0000000007-O7.nc") << "%\nO7\n%\n%\nO8\n%";
    std::ofstream(root_ / "outbox" / "0000000008-O8.nc") << "%\nO8\nG0 X";

    auto outbox = open();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->waiting(), 2u);
    EXPECT_TRUE(outbox->is_dropped_file_name("0000000007-O7.nc"));
    EXPECT_TRUE(outbox->is_dropped_file_name("0000000008-O8.nc"));
    EXPECT_FALSE(outbox->is_dropped_file_name("0000000012-O2.nc"));
    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000005-O1.nc").string());
    (void)outbox->settle_oldest(delivered("O1"), "%\nO1\n%");
    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000012-O2.nc").string());
    (void)outbox->settle_oldest(delivered("O2"), "%\nO2\n%");
    EXPECT_EQ(outbox->wait_for_oldest(0ms), std::nullopt);
    EXPECT_EQ(outbox->put("%\nO3\n%", std::nullopt).value(), "outbox/0000000013.nc");
    std::vector<std::string> left = foreign;
    left.push_back("0000000007-O7.nc");
    left.push_back("0000000008-O8.nc");
    left.push_back("0000000013.nc");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(root_ / "outbox"), left);
}

// A file in archive/'s place: the program was delivered, and the record says
// so; it waits in outbox/ under a name that is never queued until it can be
// moved, by this run or the next.
TEST_F(OutboxTest, ADeliveredProgramThatCannotBeArchivedIsRecordedAndNeverQueuedAgain) {
    const std::string text = "%\nO5\n%";
    {
        auto outbox = open();
        ASSERT_TRUE(outbox);
        ASSERT_TRUE(outbox->put(text, std::string("O5")).ok());
        fs::remove(root_ / "archive");
        std::ofstream(root_ / "archive") << "in the way";
        testing::CapturedStderr err;
        EXPECT_EQ(outbox->settle_oldest({Settlement::Outcome::delivered, "O5", 2}, text), "archive/0000000001-O5.nc");
        EXPECT_EQ(err.take(), "The outbox could not be updated: " + (root_ / "archive/0000000001-O5.nc").string() +
                                  ": Not a directory\n");
        EXPECT_EQ(outbox->waiting(), 0u);
        EXPECT_EQ(outbox->wait_for_oldest(0ms), std::nullopt);
        outbox->finish_pending();
        EXPECT_EQ(err.take(), "") << "one line for the trouble, not one per try";
    }
    EXPECT_EQ(names_in(root_ / "outbox"), std::vector<std::string>{"0000000001-O5.nc.delivered"});
    const std::vector<std::string> records = lines_of(root_ / "transfers.log");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], HasSubstr("\"outcome\":\"delivered\",\"reason\":null,\"tries\":2,"
                                      "\"kept_as\":\"archive/0000000001-O5.nc\",\"queued_as\":\"outbox/0000000001-O5.nc\","
                                      "\"source\":\"line\",\"detail\":null}"));

    // logrotate moved the log away meanwhile, under any name: the record
    // is found there.
    fs::rename(root_ / "transfers.log", root_ / "transfers.log-20261216");
    fs::remove(root_ / "archive");
    auto outbox = open();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->waiting(), 0u);
    EXPECT_TRUE(names_in(root_ / "outbox").empty());
    EXPECT_EQ(slurp(root_ / "archive/0000000001-O5.nc"), text);
    EXPECT_FALSE(fs::exists(root_ / "transfers.log")) << "no second record";
    EXPECT_EQ(outbox->put(text, std::string("O5")).value(), "outbox/0000000101-O5.nc");
}

ssize_t (*write_through)(int, const void*, size_t) = nullptr;

// Records, and nothing else, meet a full disk.
void fail_records() {
    write_through = os::system_calls.write;
    os::system_calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
        if (size > 0 && static_cast<const char*>(data)[0] == '{') {
            errno = ENOSPC;
            return -1;
        }
        return write_through(fd, data, size);
    };
}

// transfers.log on a full disk: the program is settled but its record
// waits; this run writes it once it can, and so does the next start when
// this run ends first.
TEST_F(OutboxTest, ARecordThatCannotBeWrittenIsWrittenOnceItCan) {
    const std::string text = "%\nO7\n(TEXT)\n%";
    testing::CapturedStderr err;
    {
        auto outbox = open();
        ASSERT_TRUE(outbox);
        ASSERT_TRUE(outbox->put("%\nO6\n%", std::string("O6")).ok());
        ASSERT_TRUE(outbox->put(text, std::string("O7")).ok());
        fail_records();
        (void)outbox->settle_oldest({Settlement::Outcome::delivered, "O6", 3}, "%\nO6\n%");
        outbox->finish_pending();
        EXPECT_EQ(err.take(), "The transfer could not be recorded: " + (root_ / "transfers.log").string() +
                                  ": No space left on device\n");
        EXPECT_EQ(names_in(root_ / "outbox"),
                  (std::vector<std::string>{"0000000001-O6.nc.delivered", "0000000002-O7.nc"}));

        os::system_calls.write = write_through;
        outbox->finish_pending();
        EXPECT_EQ(err.take(), "The outbox and transfers.log are up to date again\n");
        EXPECT_EQ(names_in(root_ / "archive"), std::vector<std::string>{"0000000001-O6.nc"});

        fail_records();
        (void)outbox->settle_oldest({Settlement::Outcome::duplicate, "O7", 1}, text, "already registered");
        os::system_calls.write = write_through;
    }
    EXPECT_EQ(names_in(root_ / "outbox"), std::vector<std::string>{"0000000002-O7.nc.duplicate"});
    auto outbox = open();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->waiting(), 0u);
    EXPECT_TRUE(names_in(root_ / "outbox").empty());
    EXPECT_EQ(names_in(root_ / "rejected"), std::vector<std::string>{"0000000002-O7.nc"});
    const std::vector<std::string> records = lines_of(root_ / "transfers.log");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0], HasSubstr("\"program\":\"O6\""));
    EXPECT_THAT(records[0], HasSubstr("\"tries\":3,"));
    // As it was noted before the run ended: tries and detail included.
    EXPECT_THAT(records[1], HasSubstr("\"program\":\"O7\",\"bytes\":" + std::to_string(text.size()) + ","));
    EXPECT_THAT(records[1], HasSubstr("\"outcome\":\"rejected\",\"reason\":\"duplicate\",\"tries\":1,"
                                      "\"kept_as\":\"rejected/0000000002-O7.nc\",\"queued_as\":\"outbox/0000000002-O7.nc\","
                                      "\"source\":\"line\",\"detail\":\"already registered\"}"));
}

// A receipt's record, and one of a program that is nowhere kept, is tried
// until it is written; one that a run could not write before it ended is
// written by the next start, once, from its note.
TEST_F(OutboxTest, EveryRecordIsTriedUntilWrittenAndANotedOneIsFinishedByTheNextStart) {
    testing::CapturedStderr err;
    {
        auto outbox = open();
        ASSERT_TRUE(outbox);
        fail_records();
        EXPECT_EQ(outbox->keep_rejected("%\nO8\nG0", std::string("O8"), RejectReason::incomplete, "cut off").value(),
                  "rejected/0000000001-O8.raw");
        TransferRecord lost;
        lost.program = "O9";
        lost.outcome = TransferRecord::Outcome::rejected;
        lost.reason = "lost";
        outbox->record(lost);
        outbox->finish_pending();
        EXPECT_TRUE(lines_of(root_ / "transfers.log").empty());
        os::system_calls.write = write_through;
        outbox->finish_pending();
        EXPECT_EQ(lines_of(root_ / "transfers.log").size(), 2u);

        // The run ends before this record can be written.
        fail_records();
        (void)outbox->keep_rejected("%\nO7\nG0", std::string("O7"), RejectReason::incomplete, "cut off");
        os::system_calls.write = write_through;
    }
    // A run that ended between noting a receipt's record and keeping the
    // receipt: the record says it was not kept.
    std::ofstream(root_ / ".ncbridge.record.0000000050-O6.raw")
        << "1 1 0\n{\"time\":\"2026-12-16T10:25:25Z\",\"program\":\"O6\",\"bytes\":8,\"sha256\":\"x\","
           "\"outcome\":\"rejected\",\"reason\":\"incomplete\",\"tries\":0,\"kept_as\":\"rejected/0000000050-O6.raw\","
           "\"queued_as\":null,\"source\":\"line\",\"detail\":\"cut off\"}\n";
    for (int start = 0; start < 2; ++start) {
        auto outbox = open();
        ASSERT_TRUE(outbox);
    }
    const std::vector<std::string> records = lines_of(root_ / "transfers.log");
    ASSERT_EQ(records.size(), 4u) << "each once, however often the bridge starts";
    EXPECT_THAT(records[2] + records[3], HasSubstr("\"program\":\"O7\""));
    EXPECT_THAT(records[2] + records[3], HasSubstr("\"kept_as\":\"rejected/0000000002-O7.raw\""));
    EXPECT_THAT(records[2] + records[3], HasSubstr("\"program\":\"O6\""));
    EXPECT_THAT(records[2] + records[3], HasSubstr("\"kept_as\":null")) << "rejected/0000000050-O6.raw was never made";
    std::vector<std::string> notes;
    for (const std::string& name : names_in(root_)) {
        if (name.starts_with(".ncbridge.record.")) notes.push_back(name);
    }
    EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
}

bool fail_note_removal = false;

std::vector<std::string> record_notes_in(const fs::path& root) {
    std::vector<std::string> notes;
    for (const std::string& name : names_in(root)) {
        if (name.starts_with(".ncbridge.record.")) notes.push_back(name);
    }
    return notes;
}

// A record's note outlives its record neither when the folder's sync after
// it fails nor when it cannot be removed at first: a note left behind would
// have its record appended again by a start that no longer finds the log it
// names (rotated away meanwhile). A record of its own goes in at once; a
// receipt waits for its note to be on the disk (a power cut may take a note
// whose folder was not synced, and leave the receipt), and is then kept and
// recorded.
TEST_F(OutboxTest, ARecordsNoteGoesOnceItsRecordIsWritten) {
    struct Case {
        const char* name;
        bool receipt;
    };
    for (const Case c : {Case{"a record of its own", false}, Case{"a receipt", true}}) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : names_in(root_)) fs::remove_all(root_ / name);
        auto outbox = open();
        ASSERT_TRUE(outbox);
        testing::CapturedStderr err;
        os::system_calls.fsync = [](int fd) {
            struct stat info {};
            if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
                errno = ENOSPC;
                return -1;
            }
            return ::fsync(fd);
        };
        fail_note_removal = true;
        os::system_calls.unlink = [](const char* path) {
            if (fail_note_removal && std::string_view(path).find(".ncbridge.record.") != std::string_view::npos) {
                errno = EIO;
                return -1;
            }
            return ::unlink(path);
        };
        if (c.receipt) {
            EXPECT_EQ(outbox->keep_rejected("%\nO8\nG0", std::string("O8"), RejectReason::incomplete, "cut off").value(),
                      "rejected/0000000001-O8.raw");
        } else {
            TransferRecord lost;
            lost.program = "O8";
            lost.outcome = TransferRecord::Outcome::rejected;
            lost.reason = "lost";
            outbox->record(lost);
        }
        EXPECT_EQ(lines_of(root_ / "transfers.log").size(), c.receipt ? 0u : 1u);
        EXPECT_FALSE(fs::exists(root_ / "rejected/0000000001-O8.raw"));
        EXPECT_EQ(record_notes_in(root_).size(), 1u);
        // The folders are synced again; the note cannot go yet.
        os::system_calls.fsync = os::real_system_calls().fsync;
        outbox->finish_pending();
        EXPECT_EQ(lines_of(root_ / "transfers.log").size(), 1u);
        EXPECT_EQ(fs::exists(root_ / "rejected/0000000001-O8.raw"), c.receipt);
        EXPECT_EQ(record_notes_in(root_).size(), 1u);
        os::system_calls = os::real_system_calls();
        fail_note_removal = false;
        outbox->finish_pending();
        EXPECT_TRUE(record_notes_in(root_).empty()) << ::testing::PrintToString(record_notes_in(root_));
        outbox.reset();
        ASSERT_TRUE(open());
        EXPECT_EQ(lines_of(root_ / "transfers.log").size(), 1u);
        EXPECT_THAT(err.take(), HasSubstr("No space left on device"));
    }
}

bool fail_folder_syncs = false;

// A program whose folder's sync failed is not stored yet: a power cut may
// take its name away. It is neither queued nor left under its name, and,
// offered again once the sync works, it is stored under one name only.
TEST_F(OutboxTest, AProgramIsStoredOnlyOnceItsFolderIsSynced) {
    auto outbox = open();
    ASSERT_TRUE(outbox);
    fail_folder_syncs = true;
    os::system_calls.fsync = [](int fd) {
        struct stat info {};
        if (fail_folder_syncs && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    };
    EXPECT_FALSE(outbox->put("first", std::string("O1")));
    EXPECT_EQ(outbox->waiting(), 0u);
    EXPECT_EQ(outbox->wait_for_oldest(0ms), std::nullopt);
    EXPECT_TRUE(names_in(root_ / "outbox").empty());

    fail_folder_syncs = false;
    EXPECT_EQ(outbox->put("first", std::string("O1")).value(), "outbox/0000000002-O1.nc");
    EXPECT_EQ(outbox->waiting(), 1u);
    EXPECT_EQ(names_in(root_ / "outbox"), std::vector<std::string>{"0000000002-O1.nc"});
}

// On a disk turned read-only the name cannot be taken away either: it stays,
// unqueued, and the program offered again is queued under it once the
// folder's sync works, never under a second name.
TEST_F(OutboxTest, AProgramWhoseNameCannotGoIsQueuedUnderItOnceItsFolderIsSynced) {
    auto outbox = open();
    ASSERT_TRUE(outbox);
    fail_folder_syncs = true;
    os::system_calls.fsync = [](int fd) {
        struct stat info {};
        if (fail_folder_syncs && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
            errno = EROFS;
            return -1;
        }
        return ::fsync(fd);
    };
    os::system_calls.unlink = [](const char* path) {
        if (fail_folder_syncs) {
            errno = EROFS;
            return -1;
        }
        return ::unlink(path);
    };
    EXPECT_FALSE(outbox->put("first", std::string("O1")));
    EXPECT_FALSE(outbox->put("first", std::string("O1")));
    EXPECT_FALSE(outbox->put("other", std::string("O2"))) << "the program waiting comes first";
    EXPECT_EQ(outbox->waiting(), 0u);

    fail_folder_syncs = false;
    EXPECT_EQ(outbox->put("first", std::string("O1")).value(), "outbox/0000000001-O1.nc");
    EXPECT_EQ(outbox->put("other", std::string("O2")).value(), "outbox/0000000002-O2.nc");
    EXPECT_EQ(outbox->waiting(), 2u);
    EXPECT_EQ(outbox->wait_for_oldest(0ms), (root_ / "outbox/0000000001-O1.nc").string());
}

}  // namespace
}  // namespace ncbridge
