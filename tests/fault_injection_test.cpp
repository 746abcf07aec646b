// The crash and I/O-error harness itself: what its power cut leaves after
// short scripted sequences of calls, and that it fails and crashes exactly
// the call it is asked to.
#include "fault_injection.h"

#include "base/os.h"
#include "base/text_file.h"
#include "temporary_names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace ncbridge::fault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns the short names in a script into full paths under the scratch folder, so that a case can
// be a plain table entry written before any scratch folder exists. at(".") names the scratch
// folder itself, which is how scripts sync it.
class Folder {
public:
    explicit Folder(const fs::path& root) : root_(root) {}
    std::string operator()(const std::string& name) const { return (root_ / name).string(); }

private:
    fs::path root_;
};

// Writes, appending, with the program's own calls.
void append(const std::string& path, std::string_view text, bool sync) {
    // Goes through os::, so the injector counts the open, the write and the sync. A failed ASSERT
    // leaves only this helper: the test is marked failed but the calling script runs on.
    Result<os::FileDescriptor> file = os::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    ASSERT_TRUE(file.ok()) << file.error().description();
    ASSERT_TRUE(os::write_all(file.value().get(), text, path).ok());
    // Without this step the text is visible to every reader but not yet durable in the model.
    if (sync) {
        ASSERT_TRUE(os::sync(file.value().get(), path).ok());
    }
}

struct PowerCutCase {
    // Becomes part of the test's name, so it must be letters, digits or underscores, and no two
    // cases in a table may share it.
    const char* name;
    // Written before the injector is installed, so the model takes it as already durable. Names
    // may contain folders, which are created along the way.
    std::map<std::string, std::string> before;  // on the disk before the script
    std::function<void(const Folder&)> script;
    // Only the paths listed here are checked. An empty string still demands an existing, empty
    // file; only nullopt demands absence.
    std::map<std::string, std::optional<std::string>> after;  // nothing: gone
};

const PowerCutCase power_cut_cases[] = {
    {"WrittenButNotSyncedIsLost",
     {{"log", "old\n"}},
     [](const Folder& at) { append(at("log"), "new\n", false); },
     {{"log", "old\n"}}},
    {"AnAppendIsCutBackToTheLastSync",
     {{"log", "a\n"}},
     [](const Folder& at) {
         // The first append moves the durable content from "a\n" to "a\nb\n"; the second is never
         // synced, so the cut goes back to that point and not to the start.
         append(at("log"), "b\n", true);
         append(at("log"), "c\n", false);
     },
     {{"log", "a\nb\n"}}},
    {"ASyncedNewFileIsGoneWithoutAFolderSync",
     {},
     [](const Folder& at) { append(at("new"), "text", true); },
     {{"new", std::nullopt}}},
    {"ANewFileInASyncedFolderIsEmptyWithoutItsOwnSync",
     {},
     [](const Folder& at) {
         // The folder sync has to follow the creation: it makes the entry durable, while the
         // file's own content has never been synced and so stays empty.
         append(at("new"), "text", false);
         ASSERT_TRUE(os::sync_directory(at(".")).ok());
     },
     {{"new", ""}}},
    {"ARenameWithAFolderSyncIsKept",
     {{"final", "old"}},
     [](const Folder& at) { ASSERT_TRUE(replace_file(at("final"), "new", Durability::durable).ok()); },
     {{"final", "new"}, {".ncbridge-final.tmp", std::nullopt}}},
    {"ARenameWithoutAFolderSyncIsUndoneAndTheReplacedFileRestored",
     {{"final", "old"}},
     [](const Folder& at) {
         // Done step by step so that the data is synced but the folder is not: what gets undone is
         // then the rename alone, and the old content has to come back from the model's copy.
         Result<ReplacementFile> file = ReplacementFile::create(at("final"));
         ASSERT_TRUE(file.ok());
         ASSERT_TRUE(file.value().write("new").ok());
         ASSERT_TRUE(os::sync(file.value().descriptor(), "").ok());
         ASSERT_TRUE(file.value().commit(Durability::visible).ok());
     },
     {{"final", "old"}, {".ncbridge-final.tmp", std::nullopt}}},
    // Between folders, each folder keeps its half of a rename until it is
    // synced itself: the file is in both, or, synced only where it left, in
    // neither. A move is on the disk once both are synced, the one it went
    // into first.
    {"ARenameBetweenFoldersSyncedOnlyWhereItLeftIsInNeither",
     {{"a/x", "text"}, {"b/keep", ""}},
     [](const Folder& at) {
         // b/keep is in the table so that folder b exists before the script; the rename would
         // otherwise have no folder to go into. Syncing a makes the departure durable, while the
         // arrival in b is still pending.
         ASSERT_TRUE(os::rename(at("a/x"), at("b/x")).ok());
         ASSERT_TRUE(os::sync_directory(at("a")).ok());
     },
     {{"a/x", std::nullopt}, {"b/x", std::nullopt}}},
    {"ARenameBetweenFoldersSyncedOnlyWhereItWentIsInBoth",
     {{"a/x", "text"}, {"b/keep", ""}},
     [](const Folder& at) {
         // The reverse of the case above: the new entry in b is durable, but the removal from a is
         // not, so the old name comes back beside it.
         ASSERT_TRUE(os::rename(at("a/x"), at("b/x")).ok());
         ASSERT_TRUE(os::sync_directory(at("b")).ok());
     },
     {{"a/x", "text"}, {"b/x", "text"}}},
    {"ARenameBetweenFoldersSyncedInBothIsDone",
     {{"a/x", "text"}, {"b/keep", ""}},
     [](const Folder& at) {
         // The destination is synced first. At no point between the two syncs would a cut leave
         // the file in neither folder.
         ASSERT_TRUE(os::rename(at("a/x"), at("b/x")).ok());
         ASSERT_TRUE(os::sync_directory(at("b")).ok());
         ASSERT_TRUE(os::sync_directory(at("a")).ok());
     },
     {{"a/x", std::nullopt}, {"b/x", "text"}}},
    {"AnUnlinkWithoutAFolderSyncIsUndone",
     {{"gone", "kept"}},
     [](const Folder& at) { ASSERT_TRUE(os::remove_file(at("gone")).ok()); },
     {{"gone", "kept"}}},
    {"ANewFolderIsGoneWithItsFilesWithoutASyncOfItsParent",
     {},
     [](const Folder& at) {
         // The durable replacement syncs d, which is enough for x within d, but the entry for d
         // lies in the scratch folder, which is not synced. Losing d takes x with it.
         ASSERT_TRUE(os::make_directory(at("d")).ok());
         ASSERT_TRUE(replace_file(at("d/x"), "text", Durability::durable).ok());
     },
     {{"d", std::nullopt}}},
    {"ANewFolderSyncedInItsParentKeepsItsDurableFiles",
     {},
     [](const Folder& at) {
         // The parent is synced right after the mkdir. The later file needs no second sync of the
         // parent, because its own entry belongs to d.
         ASSERT_TRUE(os::make_directory(at("d")).ok());
         ASSERT_TRUE(os::sync_directory(at(".")).ok());
         ASSERT_TRUE(replace_file(at("d/x"), "text", Durability::durable).ok());
     },
     {{"d/x", "text"}}},
};

// A scratch folder per test, and the seam restored after it.
template <class Base>
class InScratch : public Base {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the unique name over the
        // X's in place.
        char pattern[] = "/tmp/ncbridge-powercut-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // Puts the real calls back whatever the test did, so that the next test starts with no
        // injector in the seam.
        os::system_calls = os::real_system_calls();
        fs::remove_all(root_);
    }
    fs::path root_;
};

// Serves both the table's TEST_P and the plain TEST_F tests below. The latter have no parameter
// and must not call GetParam.
class PowerCut : public InScratch<::testing::TestWithParam<PowerCutCase>> {};

TEST_P(PowerCut, LeavesWhatWasMadeDurable) {
    const PowerCutCase& scenario = GetParam();
    // Uses the real calls before any injector exists, so these files are neither counted nor taken
    // for unsynced changes.
    for (const auto& [name, content] : scenario.before) {
        fs::create_directories((root_ / name).parent_path());
        append_directly((root_ / name).string(), content);
    }
    DiskImage image;
    {
        FaultInjector injector;
        scenario.script(Folder(root_));
        // Taken while the injector is still there to answer; the copy outlives it and is applied
        // once the block has ended.
        image = injector.durable_image();
    }
    ASSERT_TRUE(apply_power_cut(image).ok());
    for (const auto& [name, content] : scenario.after) {
        // Asks whether a content is expected, not whether it is empty: "" takes this branch.
        if (content) {
            EXPECT_TRUE(fs::is_regular_file(root_ / name)) << name;
            EXPECT_EQ(read_directly((root_ / name).string()), *content) << name;
        } else {
            EXPECT_FALSE(fs::exists(root_ / name)) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Model, PowerCut, ::testing::ValuesIn(power_cut_cases),
                         [](const ::testing::TestParamInfo<PowerCutCase>& param) { return param.param.name; });

TEST_F(PowerCut, TheDiskImageSurvivesItsRecord) {
    // Holds a space and a newline in a path, and a NUL and a newline in a content, so a format
    // that relied on separators would break. The length 4 is needed because a string built from
    // the literal alone would end at the NUL, after "x".
    const DiskImage image{{DiskEntry::Kind::file, "/a b\n", std::string("x\0\ny", 4)},
                          {DiskEntry::Kind::absent, "/c", ""},
                          {DiskEntry::Kind::folder, "/d", ""}};
    Result<DiskImage> parsed = parse_disk_image(serialize(image));
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed.value().size(), 3u);
    EXPECT_EQ(parsed.value()[0].path, "/a b\n");
    EXPECT_EQ(parsed.value()[0].content, std::string("x\0\ny", 4));
    EXPECT_EQ(parsed.value()[1].kind, DiskEntry::Kind::absent);
    EXPECT_EQ(parsed.value()[2].kind, DiskEntry::Kind::folder);
    EXPECT_FALSE(parse_disk_image("F 10 0\nabc").ok()) << "a record cut short";
}

TEST_F(PowerCut, CountsAndNamesTheCallsOfTheDurablePathOnly) {
    const std::string final_path = (root_ / "final").string();
    FaultInjector injector;
    ASSERT_TRUE(replace_file(final_path, "text", Durability::durable).ok());
    // Its signal must not appear in the list below, which would otherwise have more than eight
    // entries.
    os::Wakeup::create().value().signal();  // a descriptor the injector never saw opened
    std::vector<std::string> described;
    const std::vector<CallSite> sites = injector.sites();
    for (size_t i = 0; i < sites.size(); ++i) described.push_back(describe(i + 1, sites[i]));
    ASSERT_FALSE(sites.empty());
    // The temporary name has a part that differs from run to run, so it is taken from the first
    // call and only its fixed part is compared.
    const std::string temporary = sites[0].subject;
    EXPECT_EQ(testing::without_unique_parts(temporary), (root_ / ".ncbridge-final.tmp").string());
    // This order is what makes the replacement durable: the data is synced at 3 before the rename
    // at 5, and the folder at 7 after it. The tests below rely on these numbers when they pick a
    // call to fail or to crash at.
    EXPECT_EQ(described, (std::vector<std::string>{
                             "1: open(" + temporary + ")", "2: write(" + temporary + ")", "3: fsync(" + temporary + ")",
                             "4: close(" + temporary + ")", "5: rename(" + temporary + ", " + final_path + ")",
                             "6: open(" + root_.string() + ")", "7: fsync(" + root_.string() + ")",
                             "8: close(" + root_.string() + ")"}));
}

TEST_F(PowerCut, FailsTheCallAskedForAndPassesTheRest) {
    const std::string final_path = (root_ / "final").string();
    // Call 2 is the write to the temporary file, so the failure comes before the rename and the
    // final path is never touched.
    FaultInjector injector(FaultPlan::fail(2, ENOSPC));
    Status first = replace_file(final_path, "text", Durability::durable);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(testing::without_unique_parts(first.error().description()),
              (root_ / ".ncbridge-final.tmp").string() + ": No space left on device");
    EXPECT_TRUE(injector.fault_reached());
    for (const auto& entry : fs::directory_iterator(root_)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".ncbridge-")) << "the temporary file is removed";
    }
    // Still under the same injector: the count has passed 2, so the plan is spent and this attempt
    // goes through.
    ASSERT_TRUE(replace_file(final_path, "text", Durability::durable).ok());
    EXPECT_EQ(read_directly(final_path), "text");
}

TEST_F(PowerCut, AnInterruptedCallThatIsRepeatedChangesNothing) {
    const std::string final_path = (root_ / "final").string();
    // Calls 1, 2 and 3 are the open, write and fsync of the temporary file. Close, call 4, is left
    // out: Linux releases the descriptor even when close reports EINTR, so repeating it could
    // close another one. The text differs per round, so content left by the round before cannot
    // pass.
    for (size_t at : {size_t{1}, size_t{2}, size_t{3}}) {
        FaultInjector injector(FaultPlan::fail(at, EINTR));
        ASSERT_TRUE(replace_file(final_path, "text " + std::to_string(at), Durability::durable).ok()) << at;
        EXPECT_TRUE(injector.fault_reached());
        EXPECT_EQ(read_directly(final_path), "text " + std::to_string(at));
    }
}

// The road in small: replacing a file durably, crashed at every call, leaves
// the old content or the new, never neither, and the new once it returned.
TEST_F(PowerCut, ACrashAtEveryCallOfADurableReplacementLeavesOldOrNew) {
    const std::string final_path = (root_ / "final").string();
    const std::string image_path = (root_ / "image").string();
    size_t calls = 0;
    {
        append_directly(final_path, "old");
        FaultInjector injector;
        ASSERT_TRUE(replace_file(final_path, "new", Durability::durable).ok());
        calls = injector.calls();
    }
    ASSERT_EQ(calls, 8u);
    // Goes one past the last call. For 1 to 8 the child dies inside replace_file; for 9 the
    // replacement returns, and crash_if_pending ends the process.
    for (size_t at = 1; at <= calls + 1; ++at) {
        SCOPED_TRACE("crash at call " + std::to_string(at));
        // Each round starts from "old" with no image, so neither a result nor an image from the
        // previous round can be mistaken for this one's.
        fs::remove(final_path);
        fs::remove(image_path);
        append_directly(final_path, "old");
        // The crash ends the whole process, so it needs a child; the image file is how the model's
        // state gets back to the parent. A replacement that fails returns 1, which shows as exited
        // and not as crashed.
        const ChildEnd end = run_in_child(
            [&] {
                FaultInjector injector(FaultPlan::crash(at, image_path));
                if (!replace_file(final_path, "new", Durability::durable).ok()) return 1;
                injector.crash_if_pending();
                return 0;
            },
            30s);
        ASSERT_EQ(end.kind, ChildEnd::Kind::crashed) << describe(end);
        Result<DiskImage> image = parse_disk_image(read_directly(image_path));
        ASSERT_TRUE(image.ok());
        // The folder still shows what the child had done, not what was durable. At call 6 the
        // rename has happened and the file reads "new", but the folder is not synced, so this step
        // puts "old" back.
        ASSERT_TRUE(apply_power_cut(image.value()).ok());
        // Calls 1 to 7 are before the folder's sync has returned.
        EXPECT_EQ(read_directly(final_path), at <= 7 ? "old" : "new");
        for (const auto& entry : fs::directory_iterator(root_)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".ncbridge-")) << entry.path();
        }
    }
}

// Faults beyond a failing call, each on an append to "log" that held
// "a\n" on the disk: what the program saw, what the file shows now, and
// what a power cut at the end leaves of it.
struct FaultKindCase {
    const char* name;
    // Its call number counts within the script: for append_and_sync, 1 is the open, 2 the write,
    // and 3 the first sync.
    FaultPlan plan;
    // Reports failures as text because ASSERT needs a function returning void, and because here a
    // failure is the expected outcome.
    std::function<std::string(const std::string& log)> script;  // returns what failed, "" when nothing did
    std::string now;
    std::string after_power_cut;
};

std::string failed(const Status& status) { return status.ok() ? "" : status.error().description(); }

// Goes on after a failed write or sync and joins the messages, since a case may need a second sync
// after the first has failed. There is no O_CREAT: the log must already exist.
std::string append_and_sync(const std::string& log, std::string_view text, int syncs) {
    Result<os::FileDescriptor> file = os::open(log.c_str(), O_WRONLY | O_APPEND);
    if (!file) return file.error().description();
    std::string errors = failed(os::write_all(file.value().get(), text, "log"));
    for (int i = 0; i < syncs; ++i) errors += failed(os::sync(file.value().get(), "log"));
    return errors;
}

// In the first case the text has 7 bytes, so half is 3 and the file shows "a\nbcd"; writing the
// rest fails with ENOSPC. In the second, call 3 drops "b\n", and the sync at call 4 succeeds
// without bringing it back.
const FaultKindCase fault_kind_cases[] = {
    {"AShortWriteLeavesAFragmentAndTheDiskFull", FaultPlan::of_kind(FaultPlan::Kind::short_write, 2),
     [](const std::string& log) { return append_and_sync(log, "bcdefg\n", 0); }, "a\nbcd", "a\n"},
    {"AFailedSyncDropsItsDataThoughTheNextSucceeds", FaultPlan::of_kind(FaultPlan::Kind::lost_sync, 3),
     [](const std::string& log) { return append_and_sync(log, "b\n", 2); }, "a\nb\n", "a\n"},
    {"DataWrittenAfterALostSyncLeavesAHole", FaultPlan::of_kind(FaultPlan::Kind::lost_sync, 3),
     [](const std::string& log) {
         // The dropped "b\n" filled bytes 2 and 3. The second append lands at byte 4 and is
         // synced, so the disk's file is 6 bytes long, with zeros where the lost bytes were.
         std::string errors = append_and_sync(log, "b\n", 1);
         return errors + append_and_sync(log, "c\n", 1);
     },
     "a\nb\nc\n", std::string("a\n\0\0c\n", 6)},
    {"AReadOnlyDiskStillReads", FaultPlan::of_kind(FaultPlan::Kind::read_only, 3),
     [](const std::string& log) {
         // The open and write are calls 1 and 2 and still pass; the sync is call 3 and fails, so
         // "b\n" is visible but not durable. The rename must fail too, or the log would no longer
         // be found under its name.
         std::string errors = append_and_sync(log, "b\n", 1);
         Result<std::string> read = read_text_file(log.c_str());
         if (!read || read.value() != "a\nb\n") errors += " and the log could not be read";
         return errors + " / " + failed(os::rename(log, log + ".1"));
     },
     "a\nb\n", "a\n"},
};

class FaultKinds : public InScratch<::testing::TestWithParam<FaultKindCase>> {};

TEST_P(FaultKinds, LeaveWhatALinuxDiskWould) {
    const FaultKindCase& scenario = GetParam();
    const std::string log = (root_ / "log").string();
    append_directly(log, "a\n");
    FaultInjector injector(scenario.plan);
    const std::string errors = scenario.script(log);
    EXPECT_TRUE(injector.fault_reached());
    EXPECT_NE(errors, "") << "the fault was reported";
    // Read before the cut: this is the page cache's view, which may hold data the disk does not.
    EXPECT_EQ(read_directly(log), scenario.now);
    ASSERT_TRUE(apply_power_cut(injector.durable_image()).ok());
    EXPECT_EQ(read_directly(log), scenario.after_power_cut);
}

INSTANTIATE_TEST_SUITE_P(Model, FaultKinds, ::testing::ValuesIn(fault_kind_cases),
                         [](const ::testing::TestParamInfo<FaultKindCase>& param) { return param.param.name; });

// A folder of its own turned read-only: a rename into it or out of it
// fails, as it changes that folder too; one beside it does not.
TEST_F(PowerCut, ARenameTouchingAReadOnlyFolderFails) {
    const fs::path kept = root_ / "kept";
    fs::create_directories(kept);
    append_directly((root_ / "in").string(), "in");
    append_directly((kept / "out").string(), "out");
    append_directly((root_ / "beside").string(), "beside");
    FaultPlan plan = FaultPlan::of_kind(FaultPlan::Kind::read_only, 1);
    // For this kind of plan the field names the folder that turns read-only. Left empty, it would
    // cover everything, and the third rename would fail as well.
    plan.image_path = kept.string();
    FaultInjector injector(plan);
    EXPECT_FALSE(os::rename((root_ / "in").string(), (kept / "in").string()).ok());
    EXPECT_FALSE(os::rename((kept / "out").string(), (root_ / "out").string()).ok());
    // Both names lie in the scratch folder, the parent of the read-only one: the restriction
    // reaches down from kept, not up.
    EXPECT_TRUE(os::rename((root_ / "beside").string(), (root_ / "moved").string()).ok());
    EXPECT_EQ(read_directly((root_ / "in").string()), "in");
    EXPECT_EQ(read_directly((kept / "out").string()), "out");
    EXPECT_EQ(read_directly((root_ / "moved").string()), "beside");
}

// One run, observed at every call, sees each crash point as a run stopped
// dead there would leave it; and the tree of the folder after the cut is
// what the real power cut leaves.
TEST_F(PowerCut, AnObservedRunSeesEveryCrashPoint) {
    const std::string final_path = (root_ / "final").string();
    const std::string image_path = (root_ / "image").string();
    append_directly(final_path, "old");
    std::vector<Tree> observed;
    {
        FaultInjector injector;
        // The call number is not needed, because the order of the pushes gives it: observed[0]
        // belongs to call 1. read_tree bypasses the seam, as an observer must.
        injector.observe([&](size_t, const CallSite&, const DiskImage& durable) {
            // Cuts a copy in memory; the real folder stays as it is and the run goes on
            // undisturbed.
            observed.push_back(cut_tree(read_tree(root_.string()), root_.string(), durable));
        });
        ASSERT_TRUE(replace_file(final_path, "new", Durability::durable).ok());
    }
    ASSERT_EQ(observed.size(), 8u);
    for (size_t at = 1; at <= observed.size(); ++at) {
        SCOPED_TRACE("crash at call " + std::to_string(at));
        // Clears all that the previous round left, not just the final file, since whole trees are
        // compared below.
        ASSERT_TRUE(write_tree(root_.string(), {{"final", "old"}}).ok());
        const ChildEnd end = run_in_child(
            [&] {
                FaultInjector injector(FaultPlan::crash(at, image_path));
                (void)replace_file(final_path, "new", Durability::durable);
                return 0;
            },
            30s);
        ASSERT_EQ(end.kind, ChildEnd::Kind::crashed) << describe(end);
        Result<DiskImage> image = parse_disk_image(read_directly(image_path));
        ASSERT_TRUE(image.ok());
        // The image lies inside the folder being compared and was not there in the observed run,
        // so it has to go before the tree is read.
        fs::remove(image_path);
        ASSERT_TRUE(apply_power_cut(image.value()).ok());
        EXPECT_EQ(serialize(read_tree(root_.string())), serialize(observed[at - 1]));
    }
}

// A power cut may keep part of an append that was not synced: the torn
// tree keeps half of what each file gained, and nothing of what was
// replaced, created unsynced or grew otherwise than at its end.
TEST_F(PowerCut, ATornTailKeepsAPrefixOfEachUnsyncedAppendOnly) {
    const Tree cut{{"log", "line 1\n"}, {"note", "old"}, {"folder", std::nullopt}, {"short", "a"}};
    const Tree now{{"log", "line 1\nline 2\n"}, {"note", "new text"}, {"folder", std::nullopt}, {"short", "ab"},
                   {"unsynced", "created"}};
    const Tree torn = torn_tree(cut, now);
    EXPECT_EQ(torn.at("log"), std::optional<std::string>("line 1\nlin"));
    EXPECT_EQ(torn.at("note"), std::optional<std::string>("old"));
    EXPECT_EQ(torn.at("folder"), std::nullopt);
    EXPECT_EQ(torn.at("short"), std::optional<std::string>("a"));  // one byte more: all or nothing
    EXPECT_FALSE(torn.contains("unsynced"));
}

TEST_F(PowerCut, AChildThatHangsIsKilledAfterTheLimit) {
    // pause returns only on a signal, so nothing but the limit can end this child.
    const ChildEnd end = run_in_child(
        [] {
            ::pause();
            return 0;
        },
        200ms);
    EXPECT_EQ(end.kind, ChildEnd::Kind::hung);
    // A child that ends within its limit passes its body's return value on as the exit code.
    EXPECT_EQ(run_in_child([] { return 3; }, 30s).code, 3);
}

}  // namespace
}  // namespace ncbridge::fault
