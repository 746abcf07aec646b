// The record journal and the outbox's use of it: every record once in the
// log and its rotated copies, whatever rotates, compresses or stops.
#include "queue/outbox.h"
#include "service/record_journal.h"

#include "base/os.h"
#include "captured_stderr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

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

void append(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// Compresses a rotated log as logrotate does, with the real gzip.
void compress(const fs::path& path) {
    ASSERT_EQ(std::system(("gzip -n " + path.string()).c_str()), 0);
}

// Every line of the log and its rotated copies, compressed ones included.
std::vector<std::string> every_record(const fs::path& root) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("transfers.log")) continue;
        std::string text;
        if (name.ends_with(".gz")) {
            FILE* pipe = ::popen(("gzip -dc " + entry.path().string()).c_str(), "r");
            char buffer[4096];
            for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
            ::pclose(pipe);
        } else {
            text = slurp(entry.path());
        }
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

size_t count_of(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

TransferRecord a_record(std::string queued_as) {
    TransferRecord record;
    record.time = std::chrono::system_clock::from_time_t(1797409925);
    record.program = "O0101";
    record.bytes = 12;
    record.sha256 = std::string(64, 'a');
    record.tries = 1;
    record.queued_as = std::move(queued_as);
    return record;
}

class RecordJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-journal-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        os::system_calls = os::real_system_calls();
        fs::remove_all(root_);
    }
    fs::path log() const { return root_ / "transfers.log"; }
    std::unique_ptr<Outbox> open() {
        Result<std::unique_ptr<Outbox>> opened = Outbox::open(root_.string());
        EXPECT_TRUE(opened.ok()) << opened.error().description();
        return opened ? std::move(opened).value() : nullptr;
    }
    // A note as a run that stopped before its record was written leaves it.
    void leave_note(const std::string& key, const LogPlace& place, const std::string& line) {
        std::ofstream(root_ / (".ncbridge.record." + key))
            << place.device << " " << place.inode << " " << place.offset << "\n"
            << line;
    }
    // A note of the line alone, as one is written while the log cannot be
    // opened.
    void leave_note(const std::string& key, const std::string& line) {
        std::ofstream(root_ / (".ncbridge.record." + key)) << line;
    }

    fs::path root_;
};

// Wherever logrotate put the file the note names, under whatever name, and
// however it compressed it, the line is found; a line that is not there
// whole, or was there before the note, is not.
TEST_F(RecordJournalTest, ALineIsFoundInEveryRotatedCopyOfTheLog) {
    const std::string earlier = format_transfer_record(a_record("outbox/0000000001-O0101.nc"));
    const std::string line = format_transfer_record(a_record("outbox/0000000042-O0101.nc"));
    struct Case {
        const char* name;
        std::function<void()> after;  // what happens to the log once the note is taken
        bool found;
    };
    const Case cases[] = {
        {"appended", [&] { append(log(), line); }, true},
        {"appended, rotated", [&] {
             append(log(), line);
             fs::rename(log(), root_ / "transfers.log.1");
             append(log(), earlier);
         }, true},
        {"appended, rotated by date", [&] {
             append(log(), line);
             fs::rename(log(), root_ / "transfers.log-20261216");
         }, true},
        {"appended, rotated twice, compressed", [&] {
             append(log(), line);
             fs::rename(log(), root_ / "transfers.log.1");
             append(log(), earlier);
             fs::rename(root_ / "transfers.log.1", root_ / "transfers.log.2");
             fs::rename(log(), root_ / "transfers.log.1");
             compress(root_ / "transfers.log.2");
         }, true},
        {"appended, rotated by date, compressed", [&] {
             append(log(), line);
             fs::rename(log(), root_ / "transfers.log-20261216");
             compress(root_ / "transfers.log-20261216");
         }, true},
        {"never appended", [] {}, false},
        {"never appended, log compressed", [&] {
             fs::rename(log(), root_ / "transfers.log.1");
             compress(root_ / "transfers.log.1");
         }, false},
        {"a fragment of it", [&] { append(log(), line.substr(0, line.size() - 2)); }, false},
        {"another program's record", [&] { append(log(), earlier); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(root_)) fs::remove(entry.path());
        append(log(), earlier);
        Result<TransferLogAppend> opened = TransferLogAppend::open(log().c_str());
        ASSERT_TRUE(opened.ok());
        const LogPlace place = opened.value().place();
        c.after();
        Result<bool> holds = log_folder_holds(log().string(), place, line);
        ASSERT_TRUE(holds.ok()) << holds.error().description();
        EXPECT_EQ(holds.value(), c.found);
    }
}

// The record, and no JSON edited as text: what a note holds reads back into
// the record it was made from.
TEST_F(RecordJournalTest, ARecordsLineReadsBackIntoTheRecord) {
    TransferRecord record = a_record("outbox/0000000042-O0101.nc");
    record.detail = "quote \" backslash \\ tab \t end";
    record.kept_as = "archive/0000000042-O0101.nc";
    record.source = TransferRecord::Source::folder;
    const std::string line = format_transfer_record(record);
    const std::optional<TransferRecord> read = parse_transfer_record(line);
    ASSERT_TRUE(read);
    EXPECT_EQ(format_transfer_record(*read), line);
    EXPECT_FALSE(parse_transfer_record("{\"time\":\"yesterday\"}\n"));
    EXPECT_FALSE(parse_transfer_record("not json\n"));
}

// A program whose move fails while the log is rotated twice and compressed
// (the shipped rotation): its record is written once, and no later start
// needs to find it.
TEST_F(RecordJournalTest, ARecordIsWrittenOnceWhileItsProgramCannotMoveOverTwoRotations) {
    const std::string text = "%\nO5\n%";
    {
        auto outbox = open();
        ASSERT_TRUE(outbox);
        ASSERT_TRUE(outbox->put(text, std::string("O5")).ok());
        fs::remove(root_ / "archive");
        std::ofstream(root_ / "archive") << "in the way";
        testing::CapturedStderr err;
        (void)outbox->settle_oldest({Settlement::Outcome::delivered, "O5", 1}, text);
        EXPECT_THAT(err.take(), HasSubstr("Not a directory"));
        for (int rotation = 0; rotation < 2; ++rotation) {
            if (fs::exists(root_ / "transfers.log.1")) fs::rename(root_ / "transfers.log.1", root_ / "transfers.log.2");
            fs::rename(log(), root_ / "transfers.log.1");
            append(log(), format_transfer_record(a_record("outbox/0000000099-O9.nc")));
            outbox->finish_pending();
        }
    }
    compress(root_ / "transfers.log.2");
    fs::remove(root_ / "archive");
    {
        auto outbox = open();
        ASSERT_TRUE(outbox);
    }
    EXPECT_EQ(slurp(root_ / "archive/0000000001-O5.nc"), text);
    EXPECT_EQ(count_of(every_record(root_), "\"queued_as\":\"outbox/0000000001-O5.nc\""), 1u);
    for (const auto& entry : fs::directory_iterator(root_)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".ncbridge.record"))
            << entry.path() << ": a note outlived its program";
    }
}

// Notes a stop left, each looked up wherever the log went, its record
// appended only when it is in no copy: one whose program is still marked,
// one whose program was removed by hand, two of the line alone, and a
// receipt's whose file was never kept, its record in without the file.
TEST_F(RecordJournalTest, ANoteAStopLeftIsLookedUpInEveryCopyWithOrWithoutItsProgram) {
    fs::create_directories(root_ / "outbox");
    const std::string text = "%\nO7\n%";
    std::ofstream(root_ / "outbox/0000000007-O7.nc.delivered") << text;
    TransferRecord marked = a_record("outbox/0000000007-O7.nc");
    marked.kept_as = "archive/0000000007-O7.nc";
    const std::string marked_line = format_transfer_record(marked);
    const std::string removed_line = format_transfer_record(a_record("outbox/0000000008-O8.nc"));
    append(log(), format_transfer_record(a_record("outbox/0000000001-O1.nc")));
    {
        Result<TransferLogAppend> opened = TransferLogAppend::open(log().c_str());
        ASSERT_TRUE(opened.ok());
        leave_note("0000000007-O7.nc", opened.value().place(), marked_line);
        leave_note("0000000008-O8.nc", opened.value().place(), removed_line);
    }
    const std::string written_line = format_transfer_record(a_record("outbox/0000000009-O9.nc"));
    const std::string unwritten_line = format_transfer_record(a_record("outbox/0000000010-O10.nc"));
    leave_note("0000000009-O9.nc", written_line);
    leave_note("0000000010-O10.nc", unwritten_line);
    TransferRecord receipt = a_record("");
    receipt.queued_as.reset();
    receipt.program = "O11";
    receipt.kept_as = "rejected/0000000011-O11.raw";
    leave_note("0000000011-O11.raw", format_transfer_record(receipt));
    receipt.kept_as.clear();
    append(log(), format_transfer_record(receipt));
    // The marked program's record went in before the stop, as did one of
    // those noted by their line alone, and the log was rotated by date and
    // compressed since; the others never went in.
    append(log(), written_line);
    append(log(), marked_line);
    fs::rename(log(), root_ / "transfers.log-20261216");
    compress(root_ / "transfers.log-20261216");
    for (int start = 0; start < 2; ++start) {
        auto outbox = open();
        ASSERT_TRUE(outbox);
    }
    const std::vector<std::string> records = every_record(root_);
    EXPECT_EQ(count_of(records, "\"queued_as\":\"outbox/0000000007-O7.nc\""), 1u);
    EXPECT_EQ(count_of(records, "\"queued_as\":\"outbox/0000000008-O8.nc\""), 1u) << "a note without a mark is no proof";
    EXPECT_EQ(count_of(records, "\"queued_as\":\"outbox/0000000009-O9.nc\""), 1u);
    EXPECT_EQ(count_of(records, "\"queued_as\":\"outbox/0000000010-O10.nc\""), 1u);
    EXPECT_EQ(count_of(records, "\"program\":\"O11\""), 1u);
    EXPECT_EQ(slurp(root_ / "archive/0000000007-O7.nc"), text);
    for (const auto& entry : fs::directory_iterator(root_)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".ncbridge.record")) << entry.path();
    }
}

// A damaged receipt is in rejected/ only with its record or a note that
// makes it at the next start: kept while the log cannot be opened (the
// note holds the line alone) and recorded once by the start after a stop;
// held back while its note cannot be written, and kept and recorded once
// the disk takes the note.
TEST_F(RecordJournalTest, AReceiptIsKeptOnlyWithItsRecordOrANoteThatMakesIt) {
    static const char* failing = nullptr;  // opens of names with this part fail with EIO
    os::system_calls.open = [](const char* path, int flags, mode_t mode) {
        if (failing != nullptr && std::string_view(path).find(failing) != std::string_view::npos) {
            errno = EIO;
            return -1;
        }
        return os::real_system_calls().open(path, flags, mode);
    };
    struct Case {
        const char* name;
        const char* failing;
        bool kept_at_once;  // in rejected/ before the fault has passed
        bool stops;         // the bridge stops while the fault lasts
    };
    const Case cases[] = {
        {"the log cannot be opened, then a stop", "transfers.log", true, true},
        {"the log cannot be opened for a while", "transfers.log", true, false},
        {"the note cannot be written for a while", ".ncbridge.record.", false, false},
        {"the note cannot be written, then a stop", ".ncbridge.record.", false, true},
    };
    const std::string receipt = "%\nO9\nG0 X\xC3(\n%";
    const std::string kept_as = "rejected/0000000001-O9.raw";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
        failing = nullptr;
        auto outbox = open();
        ASSERT_TRUE(outbox);
        failing = c.failing;
        {
            testing::CapturedStderr err;
            Result<std::string> kept = outbox->keep_rejected(receipt, std::string("O9"), RejectReason::not_utf8, "why");
            ASSERT_TRUE(kept.ok()) << kept.error().description();
            EXPECT_EQ(kept.value(), kept_as);
            EXPECT_THAT(err.take(), HasSubstr("could not be recorded"));
        }
        EXPECT_EQ(fs::exists(root_ / kept_as), c.kept_at_once);
        EXPECT_EQ(count_of(every_record(root_), "O9"), 0u);
        if (c.stops) {
            outbox.reset();
            failing = nullptr;
            outbox = open();
            ASSERT_TRUE(outbox);
        } else {
            failing = nullptr;
            testing::CapturedStderr err;
            outbox->finish_pending();
            EXPECT_THAT(err.take(), HasSubstr("up to date again"));
        }
        // Held in memory only, a receipt does not outlive a stop; kept, it
        // is recorded once.
        const bool kept = c.kept_at_once || !c.stops;
        EXPECT_EQ(fs::exists(root_ / kept_as), kept);
        if (kept) {
            EXPECT_EQ(slurp(root_ / kept_as), receipt);
        }
        EXPECT_EQ(count_of(every_record(root_), "\"kept_as\":\"" + kept_as + "\""), kept ? 1u : 0u);
        for (const auto& entry : fs::directory_iterator(root_)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".ncbridge.record")) << entry.path();
        }
    }
}

// A link under a queue's name at a start is not followed: the file it
// points at is neither queued nor read, and the link stays where it is.
TEST_F(RecordJournalTest, ALinkUnderAQueuedNameAtAStartIsNotFollowed) {
    fs::create_directories(root_ / "outbox");
    std::ofstream(root_ / "secret.nc") << "%\nO7007\n%";
    fs::permissions(root_ / "secret.nc", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(root_ / "secret.nc", root_ / "outbox/0000000050-O7007.nc");
    auto outbox = open();
    ASSERT_TRUE(outbox);
    EXPECT_EQ(outbox->waiting(), 0u);
    EXPECT_TRUE(fs::is_symlink(root_ / "outbox/0000000050-O7007.nc"));
}

}  // namespace
}  // namespace ncbridge
