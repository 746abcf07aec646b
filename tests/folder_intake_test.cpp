// Programs that someone puts into outbox/: which files are taken, how they
// are checked, what the user reads, what transfers.log records, and that
// a file that is not a regular one is never opened.
#include "bridge/folder_intake.h"

#include "captured_stderr.h"
#include "fault_injection.h"
#include "base/os.h"
#include "base/sha256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so a comparison with ""
// does not show that the file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is destroyed at the end of the statement, so the file is already closed
// when this returns. No writer is left holding it when a test calls the intake. An existing file
// is replaced, not extended.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A closing newline adds no empty line at the end, and a missing file gives no lines. A test can
// therefore expect an empty list before transfers.log has been written.
std::vector<std::string> lines_of(const fs::path& file) {
    std::istringstream text(slurp(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// NCBRIDGE_FAULT_POINTS_STRIDE=n tries every n-th call only (slow builds).
size_t points_stride() {
    const char* text = std::getenv("NCBRIDGE_FAULT_POINTS_STRIDE");
    // Text that is not a number becomes 0 here, and the next line turns 0, 1 and negative values
    // into 1. The loops that step by this value therefore always move on.
    const long value = text == nullptr ? 1 : std::strtol(text, nullptr, 10);
    return value > 1 ? static_cast<size_t>(value) : 1;
}

// Only the start of a line is compared, so callers can leave out the tail that varies, such as the
// number given to a queued file.
size_t count_lines(const std::string& text, const std::string& start) {
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) if (line.starts_with(start)) ++count;
    return count;
}

// Hidden names are listed too, which is how a leftover marker or claim is noticed. The result is
// sorted because a directory is read in no fixed order. A folder that does not exist throws.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Both callbacks write into one list, so a test can compare the order of programs taken and files
// rejected as well as their content.
struct Recorder : BridgeEvents {
    void program_taken(const std::optional<std::string>& program, size_t bytes, size_t waiting) override {
        events.push_back("taken " + program.value_or("-") + " " + std::to_string(bytes) + " bytes, " +
                         std::to_string(waiting) + " waiting");
    }
    // With no kept file, `kept_as` is empty and the text ends in a space, as in "rejected not_utf8
    // ". The second argument is not looked at.
    void outcome(const TransferOutcome& transfer, size_t) override {
        events.push_back(std::string("rejected ") + std::string(reason_code(transfer.reason)) + " " +
                         transfer.kept_as + (transfer.recorded ? "" : " (not recorded)"));
    }
    std::vector<std::string> events;
};

// The paths opened through the seam.
std::vector<std::string> opened_paths;
// The seam holds plain function pointers, so this cannot capture a test's state. It notes paths in
// a global instead, which SetUp empties before each test.
int recording_open(const char* path, int flags, mode_t mode) {
    opened_paths.emplace_back(path);
    return ::open(path, flags, mode);
}

class FolderIntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/ncbridge-intake-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        opened_paths.clear();
    }
    void TearDown() override {
        // The intake was built on a reference to the outbox, so it goes first. The seam is
        // restored for every test here, or a replaced system call would carry over into the next
        // one.
        intake_.reset();
        outbox_.reset();
        os::system_calls = os::real_system_calls();
        fs::remove_all(root_);
    }

    // Calling this a second time plays a restart: the old intake and outbox are destroyed and the
    // same folder is opened again. The 0ms given to the intake means that files found at a start
    // are not held back to see whether they still change. A failed assertion here leaves only this
    // helper, not the calling test.
    void open(OutboxOptions options = {}, size_t limit = max_program_size) {
        intake_.reset();
        outbox_.reset();
        Result<std::unique_ptr<Outbox>> opened = Outbox::open(root_.string(), options);
        ASSERT_TRUE(opened.ok()) << opened.error().description();
        outbox_ = std::move(opened).value();
        intake_ = std::make_unique<FolderIntake>(*outbox_, events_, limit, 0ms);
    }
    fs::path outbox() const { return root_ / "outbox"; }

    fs::path root_;
    Recorder events_;
    std::unique_ptr<Outbox> outbox_;
    // Declared after the outbox and the recorder it refers to, so it is destroyed before them.
    std::unique_ptr<FolderIntake> intake_;
};

struct CheckCase {
    // This becomes part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    std::string file;
    std::string queued;  // the text queued; "" when the file is rejected
    std::string line;    // what standard error says
    std::string reason;  // the record's reason when rejected
};

class CheckedLikeTheLine : public FolderIntakeTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckedLikeTheLine, QueuesTheProgramOrRejectsTheFileWithOneLine) {
    const CheckCase& c = GetParam();
    // The limit of 64 bytes lets the case that is too large stay short. The other cases are all
    // well below it.
    open({}, 64);
    write(outbox() / "dropped.nc", c.file);
    testing::CapturedStderr err;
    intake_->take("dropped.nc");
    EXPECT_EQ(err.take(), c.line);
    EXPECT_FALSE(fs::exists(outbox() / "dropped.nc"));
    const std::vector<std::string> records = lines_of(root_ / "transfers.log");
    // A queued program has no record yet, as one is written when it is settled. The rejected cases
    // below are recorded during the take itself.
    if (!c.queued.empty()) {
        ASSERT_EQ(outbox_->waiting(), 1u);
        const std::string queued = *outbox_->wait_for_oldest(0ms);
        EXPECT_EQ(slurp(queued), c.queued);
        EXPECT_TRUE(records.empty()) << "recorded when it is settled";
        return;
    }
    EXPECT_EQ(outbox_->waiting(), 0u);
    const std::vector<std::string> kept = names_in(root_ / "rejected");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(root_ / "rejected" / kept[0]), c.file) << "kept as it was";
    ASSERT_EQ(records.size(), 1u);
    const std::string why = c.line.substr(c.line.find(".nc: ") + 5, c.line.find("; kept as") - c.line.find(".nc: ") - 5);
    // The size and digest are those of the whole dropped file, not of the program found in it. The
    // closing brace in the expected text also pins the detail as the record's last field.
    EXPECT_THAT(records[0], HasSubstr("\"bytes\":" + std::to_string(c.file.size()) + ",\"sha256\":\"" +
                                      sha256_hex(c.file) + "\",\"outcome\":\"rejected\",\"reason\":\"" + c.reason +
                                      "\",\"tries\":0,\"kept_as\":\"rejected/" + kept[0] +
                                      "\",\"queued_as\":null,\"source\":\"folder\",\"detail\":\"" + why + "\"}"));
}

INSTANTIATE_TEST_SUITE_P(
    FolderIntake, CheckedLikeTheLine,
    ::testing::Values(
        CheckCase{"framed_between_leader_bytes", "\r\n\0\0%\nO1234\nG00 X0\n%\r\n"s, "%\nO1234\nG00 X0\n%",
                  "Took program O1234 from outbox/dropped.nc, queued as outbox/0000000001-O1234.nc\n", ""},
        CheckCase{"unframed_after_leader_bytes", "\r\n\r\n O5\nM30\n", "O5\nM30\n",
                  "Took program O5 from outbox/dropped.nc, queued as outbox/0000000001-O5.nc\n", ""},
        CheckCase{"without_a_name", "%\nG00 X0\n%", "%\nG00 X0\n%",
                  "Took a program of 10 bytes from outbox/dropped.nc, queued as outbox/0000000001.nc\n", ""},
        CheckCase{"not_utf8", "%\nO3\n(\xc3\x28)\n%", "",
                  "Rejected program O3 from outbox/dropped.nc: not valid UTF-8 at line 3, column 2; kept as "
                  "rejected/0000000001-O3.raw\n",
                  "not_utf8"},
        CheckCase{"at_the_size_limit", "%\nO6\n" + std::string(58, 'X') + "\n%", "",
                  "Rejected program O6 from outbox/dropped.nc: at least 64 bytes; kept as "
                  "rejected/0000000001-O6.raw\n",
                  "too_large"},
        CheckCase{"without_its_closing_percent", "%\nO7\nG00 X0\n", "",
                  "Rejected program O7 from outbox/dropped.nc: no closing % after 10 s of silence; kept as "
                  "rejected/0000000001-O7.raw\n",
                  "incomplete"},
        CheckCase{"only_leader_bytes", "\r\n\r\n", "",
                  "Rejected a file of 4 bytes from outbox/dropped.nc: no program in it, only leader bytes; kept as "
                  "rejected/0000000001.raw\n",
                  "incomplete"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(FolderIntakeTest, ALargeFileIsCountedAndDigestedWholeButNotHeldWhole) {
    open({}, 64);
    // 300 * 1024 is 307200 bytes, far past the limit of 64. The size, the digest and the kept copy
    // must still cover all of them, so reading may not simply stop at the limit. The text has no O
    // number, so the line speaks of a file and not of a program.
    const std::string large(300 * 1024, 'A');
    write(outbox() / "large.nc", large);
    testing::CapturedStderr err;
    intake_->take("large.nc");
    EXPECT_EQ(err.take(), "Rejected a file of 307200 bytes from outbox/large.nc: at least 64 bytes; kept as "
                          "rejected/0000000001.raw\n");
    EXPECT_THAT(slurp(root_ / "transfers.log"),
                HasSubstr("\"bytes\":307200,\"sha256\":\"" + sha256_hex(large) + "\",\"outcome\":\"rejected\""));
    EXPECT_EQ(slurp(root_ / "rejected/0000000001.raw"), large);
}

// What is not a regular file is told apart without being opened: opening a
// FIFO for reading would wait for a writer, and a device may act on it.
TEST_F(FolderIntakeTest, WhatIsNotARegularFileIsRefusedWithoutBeingOpened) {
    open();
    write(root_ / "program.nc", "%\nO1\n%");
    fs::create_symlink(root_ / "program.nc", outbox() / "link.nc");
    ASSERT_EQ(::mkfifo((outbox() / "pipe.nc").c_str(), 0600), 0);
    fs::create_directory(outbox() / "folder.nc");
    // Put in place only after open(), so the opens made while starting are not in the list.
    os::system_calls.open = recording_open;
    testing::CapturedStderr err;
    for (const char* name : {"link.nc", "pipe.nc", "folder.nc"}) intake_->take(name);
    EXPECT_EQ(err.take(),
              "Refused outbox/link.nc: a symbolic link, not a regular file; it is left where it is\n"
              "Refused outbox/pipe.nc: a FIFO, not a regular file; it is left where it is\n"
              "Refused outbox/folder.nc: a folder, not a regular file; it is left where it is\n");
    for (const std::string& path : opened_paths) {
        // The slash at the end matters: opening the outbox folder itself is allowed, opening
        // something inside it is not.
        EXPECT_EQ(path.find(outbox().string() + "/"), std::string::npos) << path << " was opened";
    }
    EXPECT_EQ(outbox_->waiting(), 0u);
    EXPECT_EQ(names_in(outbox()), (std::vector<std::string>{"folder.nc", "link.nc", "pipe.nc"}));
    EXPECT_TRUE(names_in(root_ / "rejected").empty());
    EXPECT_FALSE(fs::exists(root_ / "transfers.log"));
    EXPECT_EQ(slurp(root_ / "program.nc"), "%\nO1\n%") << "the link's target is untouched";
}

TEST_F(FolderIntakeTest, LeavesAloneHiddenMarkedAndItsOwnNamesAndEmptyFiles) {
    open();
    // Queued by the bridge itself, as 0000000001-O1.nc. The scan below must pass over this name
    // and not queue the program a second time.
    ASSERT_TRUE(outbox_->put("%\nO1\n%", std::string("O1")).ok());
    for (const char* name : {".hidden.nc", ".ncbridge-x.nc.tmp", "0000000009-O9.nc.delivered"}) {
        write(outbox() / name, "%\nO2\n%");
    }
    write(outbox() / "empty.nc", "");
    testing::CapturedStderr err;
    // Scans the whole folder. Of the five names in it only the empty file earns a line; the hidden
    // one, the two marked ones and the bridge's own are passed over silently.
    intake_->take_waiting();
    EXPECT_EQ(err.take(), "Left outbox/empty.nc where it is: it is empty\n");
    EXPECT_EQ(outbox_->waiting(), 1u);
    EXPECT_EQ(names_in(outbox()), (std::vector<std::string>{".hidden.nc", ".ncbridge-x.nc.tmp", "0000000001-O1.nc",
                                                            "0000000009-O9.nc.delivered", "empty.nc"}));

    // A name of the queue's form that the bridge did not write is someone's.
    write(outbox() / "0000000001-O1.nc.copy", "%\nO3\n%");
    fs::rename(outbox() / "0000000001-O1.nc.copy", outbox() / "0000000005-O3.nc");
    // The form of a name does not make it the bridge's: this one was never handed out by the
    // queue. It is taken like any dropped file and gets the queue's next number, 2, and not the 5
    // it came with.
    intake_->take("0000000005-O3.nc");
    EXPECT_EQ(err.take(), "Took program O3 from outbox/0000000005-O3.nc, queued as outbox/0000000002-O3.nc\n");
    EXPECT_EQ(outbox_->waiting(), 2u);
}

// The bridge's own renames in outbox/ come back as events too: a temporary
// file renamed over a name, and a name of the queue's form.
TEST_F(FolderIntakeTest, EventsOfTheBridgesOwnRenamesAreNotTakenForDroppedFiles) {
    open();
    testing::CapturedStderr err;
    write(outbox() / "a.nc", "%\nO1\n%");
    // The events are made up by hand, while the files are really on disk. inotify gives both
    // halves of one rename the same cookie, here 7, and that is how the new name is tied to the
    // bridge's temporary one.
    intake_->handle_event(IN_MOVED_FROM, 7, ".ncbridge-a.nc.tmp");
    intake_->handle_event(IN_MOVED_TO, 7, "a.nc");
    EXPECT_EQ(err.take(), "");
    EXPECT_TRUE(fs::exists(outbox() / "a.nc"));

    ASSERT_TRUE(outbox_->put("%\nO2\n%", std::string("O2")).ok());
    // The cookie 8 has no matching first half, so here the queued name alone must be enough to
    // recognise the bridge's own file. The same holds for the close event that follows.
    intake_->handle_event(IN_MOVED_TO, 8, "0000000001-O2.nc");
    intake_->handle_event(IN_CLOSE_WRITE, 0, "0000000001-O2.nc");
    EXPECT_EQ(err.take(), "");

    // Someone's own hidden file renamed into place is theirs.
    intake_->handle_event(IN_MOVED_FROM, 9, ".a.nc");
    // This is the same a.nc that was passed over above. What differs is the old name tied to it by
    // cookie 9, which is not one of the bridge's temporary names.
    intake_->handle_event(IN_MOVED_TO, 9, "a.nc");
    EXPECT_EQ(err.take(), "Took program O1 from outbox/a.nc, queued as outbox/0000000002-O1.nc\n");
}

TEST_F(FolderIntakeTest, ANewFileIsTakenWhenClosedAndAHardLinkAtOnce) {
    open();
    testing::CapturedStderr err;
    write(outbox() / "written.nc", "%\nO1\n%");
    // A plain new file raises this event when it is opened for creation, before its content is
    // complete, so it must wait for the close.
    intake_->handle_event(IN_CREATE, 0, "written.nc");
    EXPECT_EQ(err.take(), "") << "still being written, as far as anyone knows";
    intake_->handle_event(IN_CLOSE_WRITE, 0, "written.nc");
    EXPECT_EQ(err.take(), "Took program O1 from outbox/written.nc, queued as outbox/0000000001-O1.nc\n");

    write(root_ / "archived.nc", "%\nO2\n%");
    fs::create_hard_link(root_ / "archived.nc", outbox() / "linked.nc");
    // Making a hard link raises only the create event. No close for writing follows, so waiting
    // for one would leave the file lying there.
    intake_->handle_event(IN_CREATE, 0, "linked.nc");
    EXPECT_EQ(err.take(), "Took program O2 from outbox/linked.nc, queued as outbox/0000000002-O2.nc\n");
    EXPECT_EQ(slurp(root_ / "archived.nc"), "%\nO2\n%") << "the other name keeps its file";

    ASSERT_EQ(::mkfifo((outbox() / "pipe.nc").c_str(), 0600), 0);
    // A FIFO is judged at its creation as well, since no close after writing may ever come.
    intake_->handle_event(IN_CREATE, 0, "pipe.nc");
    EXPECT_EQ(err.take(), "Refused outbox/pipe.nc: a FIFO, not a regular file; it is left where it is\n");
    intake_->handle_event(IN_CLOSE_WRITE, 0, "gone.nc");
    EXPECT_EQ(err.take(), "") << "a file taken or removed meanwhile";
}

// The record says "folder" also when a later run settles the program, and
// the marker that tells it goes with the settlement.
TEST_F(FolderIntakeTest, AProgramFromTheFolderIsRecordedAsSuchAlsoAfterARestart) {
    open();
    write(outbox() / "resend.nc", "%\nO1\n%");
    write(outbox() / "again.nc", "%\nO2\n%");
    testing::CapturedStderr err;
    // The scan goes by name and not by age: again.nc comes before resend.nc although it was
    // written later, so O2 gets number 1 and O1 number 2.
    intake_->take_waiting();
    EXPECT_EQ(err.take(), "Took program O2 from outbox/again.nc, queued as outbox/0000000001-O2.nc\n"
                          "Took program O1 from outbox/resend.nc, queued as outbox/0000000002-O1.nc\n");
    EXPECT_EQ(events_.events, (std::vector<std::string>{"taken O2 6 bytes, 1 waiting", "taken O1 6 bytes, 2 waiting"}));
    (void)outbox_->settle_oldest({Settlement::Outcome::delivered, "O2", 1}, "%\nO2\n%");

    // The restart. O2 was settled before it, O1 is still waiting and must keep both its number and
    // its origin.
    open();
    ASSERT_EQ(outbox_->waiting(), 1u);
    EXPECT_EQ(outbox_->wait_for_oldest(0ms), (outbox() / "0000000002-O1.nc").string());
    (void)outbox_->settle_oldest({Settlement::Outcome::refused, "O1", 5}, "%\nO1\n%", "cnc_download4 error");
    const std::vector<std::string> records = lines_of(root_ / "transfers.log");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0], HasSubstr("\"queued_as\":\"outbox/0000000001-O2.nc\",\"source\":\"folder\",\"detail\":null}"));
    EXPECT_THAT(records[1], HasSubstr("\"queued_as\":\"outbox/0000000002-O1.nc\",\"source\":\"folder\","
                                      "\"detail\":\"cnc_download4 error\"}"));
    // Hidden names are listed as well, so a marker that outlived its program would show up here.
    EXPECT_TRUE(names_in(outbox()).empty()) << "no marker left";

    // A program from the line is from the line.
    ASSERT_TRUE(outbox_->put("%\nO3\n%", std::string("O3")).ok());
    (void)outbox_->settle_oldest({Settlement::Outcome::delivered, "O3", 1}, "%\nO3\n%");
    EXPECT_THAT(lines_of(root_ / "transfers.log").at(2), HasSubstr("\"source\":\"line\""));
}

// A crash after the marker was made and before the rename: the dropped file
// is taken again, under a number never given to anything else.
TEST_F(FolderIntakeTest, AMarkerLeftByACrashIsRemovedAndItsNumberNotUsedAgain) {
    fs::create_directories(outbox());
    // The marker names number 7, but no 0000000007-O1.nc lies beside it, which is the state a
    // crash between the two steps leaves.
    write(outbox() / ".ncbridge.dropped.0000000007-O1.nc", "");
    write(outbox() / "resend.nc", "%\nO1\n%");
    open();
    EXPECT_FALSE(fs::exists(outbox() / ".ncbridge.dropped.0000000007-O1.nc"));
    testing::CapturedStderr err;
    intake_->take_waiting();
    // Number 8 shows that the leftover marker's 7 was counted as used before the marker was
    // removed.
    EXPECT_EQ(err.take(), "Took program O1 from outbox/resend.nc, queued as outbox/0000000008-O1.nc\n");
    // Queued behind O1 and without a marker, so the two settlements below give one record of each
    // origin.
    ASSERT_TRUE(outbox_->put("%\nO2\n%", std::string("O2")).ok());
    (void)outbox_->settle_oldest({Settlement::Outcome::delivered, "O1", 1}, "%\nO1\n%");
    (void)outbox_->settle_oldest({Settlement::Outcome::delivered, "O2", 1}, "%\nO2\n%");
    const std::vector<std::string> records = lines_of(root_ / "transfers.log");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0], HasSubstr("\"source\":\"folder\""));
    EXPECT_THAT(records[1], HasSubstr("\"source\":\"line\""));
}

TEST_F(FolderIntakeTest, ANameIsShownOnOneLine) {
    open();
    // The newline and the escape character are each shown as "?", while the printable "[2J" stays.
    // The byte ff is not valid UTF-8 and is shown as U+FFFD, the bytes EF BF BD in the expected
    // line.
    write(outbox() / "two\nlines\x1b[2J\xff.nc", "%\nO1\n%");
    testing::CapturedStderr err;
    intake_->take_waiting();
    EXPECT_EQ(err.take(), "Took program O1 from outbox/two?lines?[2J\xEF\xBF\xBD.nc, queued as "
                          "outbox/0000000001-O1.nc\n");
}

// A file of three parts: two programs and, between them, one that cannot
// be delivered.
const std::string three_parts = "%\nO1\n%\r\n%\nO2\n(\xff)\n%\r\n%\nO3\n%\r\n";

// What taking `three_parts` must leave, once: O1 and O3 queued in order
// with their text, O2 kept in rejected/ with one record, no claim, no
// marker but the programs', and the dropped name free.
void expect_three_parts_taken_once(Outbox& outbox, const fs::path& root) {
    // Used after a plain take, after failures and after crashes. It settles both programs as it
    // goes, so it empties the queue and can be called only once for each take.
    const fs::path outbox_path = root / "outbox";
    ASSERT_EQ(outbox.waiting(), 2u);
    const std::string first = *outbox.wait_for_oldest(0ms);
    // Skips the ten digits of the number and compares the rest. After a crash some numbers may
    // have been passed over, so only the order is fixed.
    EXPECT_EQ(fs::path(first).filename().string().substr(10), "-O1.nc");
    EXPECT_EQ(slurp(first), "%\nO1\n%");
    (void)outbox.settle_oldest({Settlement::Outcome::delivered, "O1", 1}, "%\nO1\n%");
    const std::string second = *outbox.wait_for_oldest(0ms);
    EXPECT_EQ(fs::path(second).filename().string().substr(10), "-O3.nc");
    EXPECT_EQ(slurp(second), "%\nO3\n%");
    (void)outbox.settle_oldest({Settlement::Outcome::delivered, "O3", 1}, "%\nO3\n%");
    EXPECT_EQ(outbox.waiting(), 0u);
    const std::vector<std::string> kept = names_in(root / "rejected");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(root / "rejected" / kept[0]), "%\nO2\n(\xff)\n%");
    const std::vector<std::string> records = lines_of(root / "transfers.log");
    // O2's record comes first although it is the middle part: it is written during the take, while
    // O1 and O3 are recorded only when they are settled above.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_THAT(records[0], HasSubstr("\"reason\":\"not_utf8\",\"tries\":0,\"kept_as\":\"rejected/" + kept[0] +
                                      "\",\"queued_as\":null,\"source\":\"folder\""));
    EXPECT_THAT(records[1], HasSubstr("-O1.nc\",\"source\":\"folder\""));
    EXPECT_THAT(records[2], HasSubstr("-O3.nc\",\"source\":\"folder\""));
    EXPECT_TRUE(names_in(outbox_path).empty());
}

// A crash and a power cut at any call of taking a file, and again at the
// same call of the next start's take: the start after that queues each
// program once, with its text, keeps the rest once with one record, and
// the records say the programs came from the folder.
TEST_F(FolderIntakeTest, ACrashAtEveryCallOfTakingAFileQueuesEachPartOnceAfterTheRestart) {
    // Lies beside the test's folder and not in it, because that folder is deleted and made anew in
    // each round.
    const std::string image_path = (root_.parent_path() / (root_.filename().string() + ".image")).string();
    size_t calls = 0;
    {
        open();
        write(outbox() / "resend.nc", three_parts);
        // Without a plan the injector only counts the calls, which gives the loop below its range.
        fault::FaultInjector injector;
        testing::CapturedStderr err;
        intake_->take("resend.nc");
        ASSERT_EQ(outbox_->waiting(), 2u) << err.take();
        calls = injector.calls();
    }
    // Guards against a loop that would pass because it had next to nothing to try.
    ASSERT_GT(calls, 10u);
    // Open, and take what waits, crashing at call `at`; false when it ran
    // to the end without reaching it.
    auto crash_at = [&](size_t at) {
        // An image left from the previous crash must not be mistaken for this one's.
        fs::remove(image_path);
        // The crash ends the process, so it has to happen in a child. The child returns 1 if the
        // outbox does not open, 2 if the fault was reached but the child lived on, and 0 if it
        // finished before call `at`. Only 0 is an accepted normal end; 1 and 2 fail the check for
        // a crash below.
        const fault::ChildEnd end = fault::run_in_child(
            [&] {
                testing::CapturedStderr err;
                fault::FaultInjector injector(fault::FaultPlan::crash(at, image_path));
                Result<std::unique_ptr<Outbox>> opened = Outbox::open(root_.string());
                if (!opened) return 1;
                Recorder events;
                FolderIntake intake(*opened.value(), events, max_program_size, 0ms);
                intake.take_waiting();
                return injector.fault_reached() ? 2 : 0;
            },
            30s);
        if (end.kind == fault::ChildEnd::Kind::exited && end.code == 0) return false;
        EXPECT_EQ(end.kind, fault::ChildEnd::Kind::crashed) << fault::describe(end);
        Result<fault::DiskImage> image = fault::parse_disk_image(fault::read_directly(image_path));
        EXPECT_TRUE(image.ok());
        if (image.ok()) {
            // The child's death alone would leave all its writes in place. Applying the image puts
            // the disk into the state of a power cut before the next start looks at it.
            EXPECT_TRUE(fault::apply_power_cut(image.value()).ok());
        }
        return true;
    };
    const size_t stride = points_stride();
    // The child also opens the outbox, which `calls` did not count, hence the 20 extra points. The
    // loop ends early at the first point the child never reaches. With a stride of 3 it tries
    // calls 1, 4, 7 and so on.
    for (size_t at = 1; at <= calls + 20; at += stride) {
        SCOPED_TRACE("crash at call " + std::to_string(at));
        intake_.reset();
        outbox_.reset();
        fs::remove_all(root_);
        fs::create_directory(root_);
        // Opened and closed once without a fault, so each crash meets a folder that is already set
        // up. Both objects are released again before the child starts, so that the child works on
        // the folder alone.
        open();
        write(outbox() / "resend.nc", three_parts);
        intake_.reset();
        outbox_.reset();
        // The result counts only for this first crash. The recovery after it may have less to do
        // and end before call `at`, so its result is dropped.
        if (!crash_at(at)) break;
        (void)crash_at(at);  // the recovery, crashed at the same call

        testing::CapturedStderr err;
        open();
        // May find nothing left to take, if an earlier start got far enough. The check below holds
        // either way.
        intake_->take_waiting();
        expect_three_parts_taken_once(*outbox_, root_);
        if (HasFailure()) break;
    }
    fs::remove(image_path);
}

// A failure at any call of taking a file: one line says so, the take is
// tried again a few seconds later, and then each part is taken once.
TEST_F(FolderIntakeTest, AFailureAtEveryCallOfTakingAFileIsTriedAgainAndTakesEachPartOnce) {
    size_t calls = 0;
    {
        open();
        write(outbox() / "resend.nc", three_parts);
        fault::FaultInjector injector;
        testing::CapturedStderr err;
        intake_->take("resend.nc");
        calls = injector.calls();
    }
    // A made-up clock. The times are passed in by hand, so the retries after 5 s are tested
    // without waiting.
    const SteadyTime start{};
    for (size_t at = 1; at <= calls; at += points_stride()) {
        SCOPED_TRACE("failure at call " + std::to_string(at));
        intake_.reset();
        outbox_.reset();
        fs::remove_all(root_);
        fs::create_directory(root_);
        open();
        write(outbox() / "resend.nc", three_parts);
        testing::CapturedStderr err;
        {
            // Lives only for this block, so that the retry below runs without a fault.
            fault::FaultInjector injector(fault::FaultPlan::fail(at, EIO));
            intake_->take("resend.nc", start);
        }
        const std::string first = err.take();
        // Some failures do not stop the take, and then its lines are already in `first`. Only when
        // the take gave up is there a retry to check, and its lines are added to `first`
        // afterwards.
        if (count_lines(first, "Could not take outbox/resend.nc: ") == 1) {
            EXPECT_THAT(first, HasSubstr("; tried again every 5 s while it is there\n"));
            // O1 may already have been dealt with when a later part fails. Handing it out then
            // would let it be delivered and queued again by the retry.
            EXPECT_EQ(outbox_->waiting(), 0u) << "nothing of a file is handed out before all of it is taken";
            EXPECT_EQ(intake_->deadline(), start + 5s);
            intake_->pass_time(start + 4s);
            EXPECT_EQ(err.take(), "") << "not before its time";
            intake_->pass_time(start + 5s);
        }
        const std::string lines = first + err.take();
        EXPECT_EQ(count_lines(lines, "Took program O1 from outbox/resend.nc"), 1u) << lines;
        EXPECT_EQ(count_lines(lines, "Took program O3 from outbox/resend.nc"), 1u) << lines;
        EXPECT_EQ(count_lines(lines, "Rejected program O2 from outbox/resend.nc"), 1u) << lines;
        EXPECT_EQ(intake_->deadline(), std::nullopt);
        // Anything left unfinished by the failure is finished.
        outbox_->finish_pending();
        expect_three_parts_taken_once(*outbox_, root_);
        if (HasFailure()) break;
    }
}

TEST_F(FolderIntakeTest, EveryPartOfAFileIsQueuedOrKeptInOrderWithOneLineEach) {
    open();
    write(outbox() / "parts.nc", three_parts);
    testing::CapturedStderr err;
    intake_->take("parts.nc");
    EXPECT_EQ(err.take(), "Took program O1 from outbox/parts.nc, queued as outbox/0000000001-O1.nc\n"
                          "Rejected program O2 from outbox/parts.nc: not valid UTF-8 at line 3, column 2; kept as "
                          "rejected/0000000002-O2.raw\n"
                          "Took program O3 from outbox/parts.nc, queued as outbox/0000000003-O3.nc\n");
    // Even the first event says 2 waiting: all parts of a file are taken before the first is
    // announced. Two separate files would give 1 and then 2.
    EXPECT_EQ(events_.events, (std::vector<std::string>{"taken O1 6 bytes, 2 waiting",
                                                        "rejected not_utf8 rejected/0000000002-O2.raw",
                                                        "taken O3 6 bytes, 2 waiting"}));
    expect_three_parts_taken_once(*outbox_, root_);
}

// One framer for both doors: a file yields what the same bytes followed by
// silence yield on the line, part for part, in order; programs queued,
// the rest kept as it came.
TEST_F(FolderIntakeTest, AFileYieldsWhatTheSameBytesYieldOnTheLine) {
    const std::string texts[] = {
        "%\nO1\n%\r\n%\nO2\n%\r\n",
        "SENT BY DNC\r\n%\nO3\n%\r\nM30 (AFTER)\n",
        "O4 (50% FEED)\nG1 X1\nM30\n",
        "O5\nG1 X1\nM30\n%",
        "%\nO6\n%%\nO7\n(\xff)\n%\nG1 X2\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Run by hand to give each text an empty folder, so that files and numbers of the previous
        // text do not mix in.
        TearDown();
        SetUp();
        open();
        write(outbox() / "file.nc", text);
        testing::CapturedStderr err;
        intake_->take("file.nc");
        std::vector<std::string> expected;
        // The framer's own answer for the same bytes is the measure, so this test does not change
        // when the framing rules do. Complete receipts must be queued, the others kept.
        for (const Receipt& receipt : receipts_in_text(text)) {
            expected.push_back((receipt.complete ? "queued " : "kept ") + receipt.text);
        }
        // If the framer finds nothing at all, the file must still not vanish: it is kept whole, as
        // one part.
        if (expected.empty()) expected.push_back("kept " + text);
        // Queued and kept files are numbered in the file's order.
        std::vector<std::pair<std::string, std::string>> found;
        for (const char* folder : {"outbox", "rejected"}) {
            for (const std::string& name : names_in(root_ / folder)) {
                // The markers of the waiting programs are hidden files and not parts of the
                // dropped one.
                if (name.starts_with(".")) continue;
                // The string_view makes this a comparison of text; two plain char pointers would
                // be compared by address.
                found.emplace_back(name, std::string(folder == std::string_view("outbox") ? "queued " : "kept ") +
                                             slurp(root_ / folder / name));
            }
        }
        // The numbers have a fixed width and are shared by both folders, so sorting by name
        // restores the order in the file. For example, 1 in outbox/, 2 in rejected/ and 3 in
        // outbox/ interleave correctly.
        std::sort(found.begin(), found.end());
        std::vector<std::string> parts;
        for (auto& [name, part] : found) parts.push_back(part);
        EXPECT_EQ(parts, expected) << err.take();
        EXPECT_EQ(outbox_->waiting(), static_cast<size_t>(std::count_if(
                                          expected.begin(), expected.end(),
                                          [](const std::string& part) { return part.starts_with("queued "); })));
    }
}

// The seam's rename, with something done to the dropped file just before
// or just after the bridge renames it.
void (*around_rename)(const char* from, bool after) = nullptr;
// The hook is a global because the seam takes a plain function. It is called without a null check,
// so a test must set it before the bridge renames anything.
int rename_with_interference(const char* from, const char* to) {
    around_rename(from, false);
    const int result = ::rename(from, to);
    around_rename(from, true);
    return result;
}

// The file is claimed before it is read: a new file of the same name is a
// new file, and one removed before the claim stays removed.
TEST_F(FolderIntakeTest, AFileIsClaimedBeforeItIsRead) {
    open();
    write(outbox() / "part.nc", "%\nO1\n(FIRST)\n%");
    os::system_calls.rename = rename_with_interference;
    around_rename = [](const char* from, bool after) {
        static bool done = false;
        // The rename away from the dropped name is the claim. Writing the new file straight after
        // it puts the new file in place before the claimed one is read; `done` keeps this to one
        // time.
        if (after && !done && std::string_view(from).ends_with("/outbox/part.nc")) {
            done = true;
            write(fs::path(from), "%\nO1\n(SECOND)\n%");  // posted again at once
        }
    };
    testing::CapturedStderr err;
    intake_->take("part.nc");
    os::system_calls.rename = os::real_system_calls().rename;
    EXPECT_EQ(err.take(), "Took program O1 from outbox/part.nc, queued as outbox/0000000001-O1.nc\n");
    // Were the file read by its dropped name, this would be the second text.
    EXPECT_EQ(slurp(*outbox_->wait_for_oldest(0ms)), "%\nO1\n(FIRST)\n%");
    EXPECT_EQ(slurp(outbox() / "part.nc"), "%\nO1\n(SECOND)\n%") << "the new file is left to be taken";
    intake_->take("part.nc");
    EXPECT_EQ(err.take(), "Took program O1 from outbox/part.nc, queued as outbox/0000000002-O1.nc\n");
    EXPECT_EQ(outbox_->waiting(), 2u);

    write(outbox() / "removed.nc", "%\nO2\n%");
    os::system_calls.rename = rename_with_interference;
    around_rename = [](const char* from, bool after) {
        // Removes the file just before the claim, so the rename finds nothing. That must count as
        // a file that is gone: no line, no retry and no number used up in the queue.
        if (!after && std::string_view(from).ends_with("/outbox/removed.nc")) fs::remove(from);
    };
    intake_->take("removed.nc");
    os::system_calls.rename = os::real_system_calls().rename;
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(outbox_->waiting(), 2u);
    // The two hidden names are the markers of the programs still waiting. There is none for
    // removed.nc, and no claim is left behind.
    EXPECT_EQ(names_in(outbox()),
              (std::vector<std::string>{".ncbridge.dropped.0000000001-O1.nc", ".ncbridge.dropped.0000000002-O1.nc",
                                        "0000000001-O1.nc", "0000000002-O1.nc"}));
}

// At a start, a file is taken only once its size and time of change have
// stood still for a while; a file closed after writing is taken at once.
TEST_F(FolderIntakeTest, AtAStartAFileIsTakenOnceItHasStoppedChanging) {
    open();
    // Replaces the intake from open() with one that wants 2 s without change. The clock is passed
    // in, but sizes and times of change come from the real files.
    intake_ = std::make_unique<FolderIntake>(*outbox_, events_, max_program_size, 2s);
    const SteadyTime start{};
    write(outbox() / "growing.nc", "%\nO1\nG0 X1\n");
    write(outbox() / "closed.nc", "%\nO2\n%");
    testing::CapturedStderr err;
    intake_->take_waiting(start);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(intake_->deadline(), start + 2s);
    // The close event overrules the wait: this file is taken at 1 s although its 2 s were not
    // over.
    intake_->handle_event(IN_CLOSE_WRITE, 0, "closed.nc", start + 1s);
    EXPECT_EQ(err.take(), "Took program O2 from outbox/closed.nc, queued as outbox/0000000001-O2.nc\n");

    std::ofstream(outbox() / "growing.nc", std::ios::app) << "G0 X2\n";
    intake_->pass_time(start + 2s);
    EXPECT_EQ(err.take(), "") << "it changed meanwhile";
    // The wait begins again when the change is noticed, at 2 s, so the next look is due at 4 s.
    // The second change is noticed then, which moves the take on to 6 s.
    EXPECT_EQ(intake_->deadline(), start + 4s);
    std::ofstream(outbox() / "growing.nc", std::ios::app) << "M30\n%\n";
    intake_->pass_time(start + 4s);
    EXPECT_EQ(err.take(), "");
    intake_->pass_time(start + 5s);
    EXPECT_EQ(err.take(), "") << "not yet 2 s unchanged";
    intake_->pass_time(start + 6s);
    EXPECT_EQ(err.take(), "Took program O1 from outbox/growing.nc, queued as outbox/0000000002-O1.nc\n");
    EXPECT_EQ(slurp(*outbox_->wait_for_oldest(0ms)), "%\nO2\n%");
    (void)outbox_->settle_oldest({Settlement::Outcome::delivered, "O2", 1}, "%\nO2\n%");
    // Both later additions are in it, and the newline after the closing % is not part of the
    // program.
    EXPECT_EQ(slurp(*outbox_->wait_for_oldest(0ms)), "%\nO1\nG0 X1\nG0 X2\nM30\n%");
    EXPECT_EQ(intake_->deadline(), std::nullopt);
}

// A writer holds the file open while a second handle opens and closes it
// (a touch, a network share's second handle): the close says nothing; the
// file is taken whole at its writer's own close.
TEST_F(FolderIntakeTest, AFileHeldOpenForWritingIsTakenWholeOnlyOnceNobodyWritesIt) {
    open();
    intake_ = std::make_unique<FolderIntake>(*outbox_, events_, max_program_size, 2s);
    const std::string path = (outbox() / "job.nc").string();
    // Opened directly and not through write(), because the descriptor has to stay open across the
    // events below.
    const int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(writer, 0);
    const std::string first = "%\nO2002\nG0 X0\n", rest = "G1 X1\nM30\n%\n";
    ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ::close(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const SteadyTime start{};
    testing::CapturedStderr err;
    intake_->handle_event(IN_CLOSE_WRITE, 0, "job.nc", start);
    intake_->pass_time(start + 2s);
    // Twice the waiting time has passed without a change. Standing still is not enough while
    // someone has the file open for writing, or half a program would be taken.
    intake_->pass_time(start + 4s);
    EXPECT_EQ(err.take(), "") << "still held for writing, however long it stood still";
    EXPECT_TRUE(fs::exists(path));
    ASSERT_EQ(::write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(writer);
    // Taken at once, with no new wait of 2 s, since this close leaves no writer.
    intake_->handle_event(IN_CLOSE_WRITE, 0, "job.nc", start + 5s);
    EXPECT_EQ(err.take(), "Took program O2002 from outbox/job.nc, queued as outbox/0000000001-O2002.nc\n");
    EXPECT_EQ(slurp(*outbox_->wait_for_oldest(0ms)), "%\nO2002\nG0 X0\nG1 X1\nM30\n%");
    EXPECT_EQ(intake_->deadline(), std::nullopt);
}

// A writer the lease did not show (it opened the file in the instant the
// lease was asked for) writes while the claimed file is read: the change is
// seen through the claimed descriptor, and the file is read again, whole.
int writer_behind_the_read = -1;
// Grants every lease, so the intake believes that nobody has the file open for writing.
int no_writers_lease(int, int) { return 0; }
ssize_t read_while_written(int fd, void* buffer, size_t size) {
    // Works once: the first read sets the descriptor to -1, and later reads go straight through.
    // The rest is written before the real read, but the read is cut to 14 bytes, so the reader
    // gets only the old content while the file has already grown.
    if (writer_behind_the_read >= 0) {
        const std::string rest = "G1 X1\nM30\n%\n";
        EXPECT_EQ(::write(writer_behind_the_read, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        ::close(writer_behind_the_read);
        writer_behind_the_read = -1;
        // The read itself came first: it sees none of the rest.
        const ssize_t got = ::read(fd, buffer, std::min<size_t>(size, 14));
        return got;
    }
    return ::read(fd, buffer, size);
}

TEST_F(FolderIntakeTest, AFileWrittenWhileItIsReadIsReadAgainWhole) {
    open();
    const std::string path = (outbox() / "job.nc").string();
    // Setting this arms the read function above, which also closes the descriptor.
    writer_behind_the_read = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_GE(writer_behind_the_read, 0);
    const std::string first = "%\nO2002\nG0 X0\n";
    // The read function cuts at 14, so this text must be exactly that long: 2 bytes for "%", 6 for
    // "O2002" and 6 for "G0 X0", newlines included.
    ASSERT_EQ(first.size(), 14u);
    ASSERT_EQ(::write(writer_behind_the_read, first.data(), first.size()), 14);
    os::system_calls.set_lease = no_writers_lease;
    os::system_calls.read = read_while_written;
    const SteadyTime start{};
    testing::CapturedStderr err;
    intake_->take("job.nc", start);
    // The 14 bytes alone would be a program without its closing %. It must be neither rejected nor
    // reported, only read again later.
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(outbox_->waiting(), 0u);
    EXPECT_EQ(intake_->deadline(), start + take_retry_interval);
    intake_->pass_time(start + take_retry_interval);
    EXPECT_EQ(err.take(), "Took program O2002 from outbox/job.nc, queued as outbox/0000000001-O2002.nc\n");
    EXPECT_EQ(slurp(*outbox_->wait_for_oldest(0ms)), "%\nO2002\nG0 X0\nG1 X1\nM30\n%");
    // Holds when the folder is missing as well as when it is empty.
    EXPECT_FALSE(fs::exists(root_ / "rejected") && !fs::is_empty(root_ / "rejected"));
}

// A take that fails is tried again every few seconds while the file is
// there: one line when it begins to fail, the take's own when it works.
TEST_F(FolderIntakeTest, ATakeThatFailsIsTriedAgainWhileTheFileIsThere) {
    open();
    write(outbox() / "a.nc", "%\nO1\n%");
    write(outbox() / "b.nc", "%\nO2\n%");
    os::system_calls.open = [](const char* path, int flags, mode_t mode) {
        // Only opens inside outbox/ fail, so the rest of the bridge keeps working. A lambda
        // without captures can stand in for the seam's function pointer.
        if (std::string_view(path).find("/outbox/") != std::string_view::npos) {
            errno = EMFILE;
            return -1;
        }
        return ::open(path, flags, mode);
    };
    const SteadyTime start{};
    testing::CapturedStderr err;
    intake_->take("a.nc", start);
    intake_->take("b.nc", start);
    EXPECT_EQ(err.take(), "Could not take outbox/a.nc: Too many open files; tried again every 5 s while it is there\n"
                          "Could not take outbox/b.nc: Too many open files; tried again every 5 s while it is there\n");
    // The second attempt fails too, but says nothing, or a lasting fault would fill the output
    // every 5 s.
    intake_->pass_time(start + 5s);
    EXPECT_EQ(err.take(), "") << "said once";
    EXPECT_EQ(intake_->deadline(), start + 10s);
    fs::remove(outbox() / "b.nc");
    os::system_calls.open = os::real_system_calls().open;
    // One pass deals with both files: a.nc can be opened again and is taken, b.nc is gone and is
    // given up with a line of its own. Nothing is left to wait for, so the deadline is cleared.
    intake_->pass_time(start + 10s);
    EXPECT_EQ(err.take(), "Took program O1 from outbox/a.nc, queued as outbox/0000000001-O1.nc\n"
                          "No longer trying to take outbox/b.nc: it is gone\n");
    EXPECT_EQ(intake_->deadline(), std::nullopt);
    EXPECT_EQ(outbox_->waiting(), 1u);
}

TEST_F(FolderIntakeTest, AFileThatCannotBeReadIsLeftWhereItIs) {
    open();
    // Its name as the other lines show it, controls and all.
    const std::string name = "private\n\x1b[2J.nc";
    write(outbox() / name, "%\nO1\n%");
    // As the bridge's user meets a file that only its owner may read.
    os::system_calls.open = [](const char* path, int flags, mode_t mode) {
        // The refusal is faked because file modes would not stop a test run as root.
        if (std::string_view(path).ends_with("/private\n\x1b[2J.nc")) {
            errno = EACCES;
            return -1;
        }
        return ::open(path, flags, mode);
    };
    testing::CapturedStderr err;
    intake_->take(name);
    EXPECT_EQ(err.take(), "Could not take outbox/private??[2J.nc: Permission denied; tried again every 5 s while it is there\n");
    // The dropped name must still be there with its content, so a failed take may not leave the
    // file under another name.
    EXPECT_EQ(slurp(outbox() / name), "%\nO1\n%");
    EXPECT_EQ(outbox_->waiting(), 0u);
}

TEST_F(FolderIntakeTest, WhenRejectedKeepsNoneAFailingFileIsRemovedAndStillRecorded) {
    // The 0 is what makes rejected/ keep none.
    open({1000, 0});
    write(outbox() / "bad.nc", "%\nO3\n\xff\n%");
    testing::CapturedStderr err;
    intake_->take("bad.nc");
    EXPECT_EQ(err.take(), "Rejected program O3 from outbox/bad.nc: not valid UTF-8 at line 3, column 1; removed, "
                          "as rejected/ keeps none\n");
    EXPECT_FALSE(fs::exists(outbox() / "bad.nc"));
    EXPECT_THAT(slurp(root_ / "transfers.log"), HasSubstr("\"kept_as\":null,\"queued_as\":null,\"source\":\"folder\""));
    // No kept name follows the reason, hence the space at the end.
    EXPECT_EQ(events_.events, std::vector<std::string>{"rejected not_utf8 "});
}

TEST_F(FolderIntakeTest, TheOutboxFolderIsMadeForTheBridgesGroupWhateverTheUmask) {
    // A umask of 0077 cuts a mode of 0770 down to 0700 when a folder is made. The umask belongs to
    // the whole process, so it is put back directly after open(), before a failing check could
    // leave the test.
    const mode_t before = ::umask(0077);
    open();
    ::umask(before);
    struct stat info {};
    ASSERT_EQ(::stat(outbox().c_str(), &info), 0);
    // The group's bits survive, so the mode cannot rest on creation alone. The mask 07777 also
    // shows that no setgid or sticky bit was added.
    EXPECT_EQ(info.st_mode & 07777, 0770u);
    ASSERT_EQ(::stat((root_ / "archive").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "the other folders follow the umask";
}

}  // namespace
}  // namespace ncbridge
