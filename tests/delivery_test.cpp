// The delivering side against the virtual controller, in-process: what
// judges a program and what is only waited out, what the user reads on
// standard error, and when a delivered program leaves the queue.
#include "bridge/delivery.h"

#include "base/os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Standard output and error as the delivering thread writes them.
std::mutex printed_mutex;
std::string printed_out, printed_err;

ssize_t capture(int fd, const void* data, size_t size) {
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return ::write(fd, data, size);
    std::lock_guard lock(printed_mutex);
    (fd == STDOUT_FILENO ? printed_out : printed_err).append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
}

std::string err_text() {
    std::lock_guard lock(printed_mutex);
    return printed_err;
}

// What the folders held at each pause of a second (after a registration or
// a dropped connection); the test does not wait it out.
std::function<std::string()> look_at_folders;
std::vector<std::string> seen_at_pauses;
void observe_pause(std::chrono::milliseconds duration) {
    if (duration == 1s && look_at_folders) seen_at_pauses.push_back(look_at_folders());
}

struct Recorder : BridgeEvents {
    void delivery_waiting(std::optional<DeliveryWait> reason) override {
        add(reason ? "waits: " + std::string(name_of(*reason)) : "waits no more");
    }
    void outcome(const TransferOutcome& transfer, size_t) override {
        add(std::string(transfer.delivered ? "delivered" : "rejected") + " " + transfer.kept_as +
                (transfer.recorded ? "" : " (not recorded)"),
            true);
    }
    void add(std::string event, bool outcome = false) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        if (outcome) ++outcomes_;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t outcomes() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    size_t outcomes_ = 0;
};

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-delivery-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const char* name : managed_settings) ::unsetenv(name);
        ::setenv("FOCAS_SIM_DIR", (dir_ / "memory").c_str(), 1);
        ::setenv("FOCAS_SIM_TRACE", (dir_ / "trace").c_str(), 1);
        ::setenv("FOCAS_SIM_LOG", (dir_ / "library.log").c_str(), 1);
        ::setenv("FOCAS_SIM_OFFLINE", (dir_ / "away").c_str(), 1);
        fs::create_directory(work());
        Result<std::unique_ptr<Outbox>> opened = Outbox::open(work().string());
        ASSERT_TRUE(opened.ok()) << opened.error().description();
        outbox_ = std::move(opened).value();
        printed_out.clear();
        printed_err.clear();
        os::system_calls.write = capture;
        settings_.first_retry = 100ms;
        settings_.longest_retry = 400ms;
        adapter_.set_stall_limit(0ms);
    }
    void TearDown() override {
        os::system_calls = os::real_system_calls();
        look_at_folders = nullptr;
        seen_at_pauses.clear();
        for (const char* name : managed_settings) ::unsetenv(name);
        outbox_.reset();
        fs::remove_all(dir_);
    }

    fs::path work() const { return dir_ / "work"; }
    std::string trace() const { return slurp(dir_ / "trace"); }

    // Runs the delivery until `done` holds, or a minute has passed, then
    // stops it.
    void deliver_until(const std::function<bool()>& done, bool connected = true) {
        std::thread delivering([&] { run_delivery(*outbox_, adapter_, connected, settings_, events_); });
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        outbox_->stop();
        delivering.join();
    }
    void deliver_all(size_t outcomes, bool connected = true) {
        deliver_until([&] { return events_.outcomes() >= outcomes; }, connected);
        ASSERT_EQ(events_.outcomes(), outcomes) << err_text();
    }

    static constexpr const char* managed_settings[] = {
        "FOCAS_SIM_RC_ALLCLIBHNDL3", "FOCAS_SIM_RC_DWNSTART4", "FOCAS_SIM_RC_DOWNLOAD4", "FOCAS_SIM_RC_DWNEND4",
        "FOCAS_SIM_RC_TIMES",        "FOCAS_SIM_ERR_NO",       "FOCAS_SIM_OFFLINE",      "FOCAS_SIM_REFUSE"};

    fs::path dir_;
    std::unique_ptr<Outbox> outbox_;
    std::string ip_ = "192.168.0.10";
    CncAdapter adapter_{ip_, 8193, 0, default_download_folder, observe_pause};
    DeliverySettings settings_;
    Recorder events_;
};

const std::string program = "%\nO21\nG00 X0\nM30\n%";

// A busy controller that declines to begin, one that makes no progress, and
// one that cannot be reached: each is waited out, with the back-off, for as
// long as it lasts, and the program goes through in the end.
struct WaitCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    bool connected;
    std::string error;      // how each failed try begins
    std::string retry;      // the line after it, without the pause
    DeliveryWait reason;
    unsigned tries;         // downloads begun in all
};

class WaitedOutTest : public DeliveryTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitedOutTest, NeverRejectsAndDeliversOnceTheControllerTakesIt) {
    const WaitCase& c = GetParam();
    if (c.connected) {
        ASSERT_TRUE(adapter_.connect_cnc().ok());
    }
    for (auto [name, value] : c.settings) ::setenv(name, value, 1);
    ::setenv("FOCAS_SIM_RC_TIMES", "5", 1);
    ASSERT_TRUE(outbox_->put(program, std::string("O21")).ok());
    deliver_all(1, c.connected);

    EXPECT_EQ(slurp(dir_ / "memory" / "O21"), program);
    EXPECT_TRUE(names_in(work() / "rejected").empty());
    EXPECT_EQ(names_in(work() / "archive"), std::vector<std::string>{"0000000001-O21.nc"});
    EXPECT_THAT(events_.events(), ElementsAre("waits: " + std::string(name_of(c.reason)), "waits no more",
                                              "delivered archive/0000000001-O21.nc"));
    EXPECT_THAT(slurp(work() / "transfers.log"),
                HasSubstr("\"outcome\":\"delivered\",\"reason\":null,\"tries\":" + std::to_string(c.tries) + ","));

    // Each failed try: the error as the adapter gave it, then the retry on
    // a line of its own.
    const std::vector<std::string> lines = lines_of(err_text());
    ASSERT_EQ(lines.size(), 10u) << err_text();
    const char* pauses[] = {"0.1 s", "0.2 s", "0.4 s", "0.4 s", "0.4 s"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_THAT(lines[2 * i], StartsWith(c.error)) << i;
        std::string retry = c.retry;
        if (const size_t at = retry.find("{n}"); at != std::string::npos) retry.replace(at, 3, std::to_string(i + 1));
        retry.replace(retry.find("{pause}"), 7, pauses[i]);
        EXPECT_EQ(lines[2 * i + 1], retry) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, WaitedOutTest,
    ::testing::Values(
        WaitCase{"declined", {{"FOCAS_SIM_RC_DWNSTART4", "-1"}}, true,
                 "CncAdapter::download_file(): cnc_dwnstart4 error. handler=",
                 "O21: try {n} failed; next try in {pause} (1 program waits)", DeliveryWait::declined, 6},
        WaitCase{"stalled", {{"FOCAS_SIM_RC_DOWNLOAD4", "10"}}, true,
                 "CncAdapter::download_file(): cnc_download4 made no progress for 0 ms",
                 "O21: try {n} failed; next try in {pause} (1 program waits)", DeliveryWait::stalled, 6},
        WaitCase{"unreachable", {{"FOCAS_SIM_RC_ALLCLIBHNDL3", "-16"}}, false,
                 "CNC connect ...... Fail. ip=192.168.0.10, port=8193, handle=",
                 "1 program waits; next try in {pause}", DeliveryWait::unreachable, 1}),
    [](const auto& test) { return std::string(test.param.name); });

// A controller that takes part of the text and fails is asked again: when it
// answers, the failure counts against the program, and the fifth in a row
// rejects it, so the next program can go.
TEST_F(DeliveryTest, AProgramTheAnsweringControllerFailsFiveTimesIsRejected) {
    ASSERT_TRUE(adapter_.connect_cnc().ok());
    ::setenv("FOCAS_SIM_RC_DOWNLOAD4", "5", 1);
    ::setenv("FOCAS_SIM_ERR_NO", "7", 1);
    ::setenv("FOCAS_SIM_RC_TIMES", "5", 1);
    ASSERT_TRUE(outbox_->put(program, std::string("O21")).ok());
    const std::string next = "%\nO22\nM30\n%";
    ASSERT_TRUE(outbox_->put(next, std::string("O22")).ok());
    deliver_all(2);

    const std::string error = "CncAdapter::download_file(): cnc_download4 error. err_no=7, err_dtno=0\n";
    EXPECT_EQ(err_text(), error + "O21: try 1 failed; next try in 0.1 s (2 programs wait)\n" +  //
                              error + "O21: try 2 failed; next try in 0.2 s (2 programs wait)\n" +  //
                              error + "O21: try 3 failed; next try in 0.4 s (2 programs wait)\n" +  //
                              error + "O21: try 4 failed; next try in 0.4 s (2 programs wait)\n" +  //
                              error + "O21 refused 5 times in a row; kept as rejected/0000000001-O21.nc\n");
    EXPECT_EQ(slurp(work() / "rejected" / "0000000001-O21.nc"), program);
    EXPECT_EQ(slurp(dir_ / "memory" / "O22"), next);
    EXPECT_EQ(count_of(trace(), "cnc_allclibhndl3"), 6u) << "the first connection and one after each failure";
    EXPECT_THAT(events_.events(), ElementsAre("waits: refused", "waits no more",
                                              "rejected rejected/0000000001-O21.nc", "delivered archive/0000000002-O22.nc"));
    const std::vector<std::string> records = lines_of(slurp(work() / "transfers.log"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0], HasSubstr("\"outcome\":\"rejected\",\"reason\":\"refused\",\"tries\":5,"
                                      "\"kept_as\":\"rejected/0000000001-O21.nc\","
                                      "\"queued_as\":\"outbox/0000000001-O21.nc\",\"source\":\"line\","
                                      "\"detail\":\"CncAdapter::download_file(): cnc_download4 error. err_no=7, err_dtno=0\"}"));
}

// Failures followed by a controller that does not answer are the network's
// or the controller's, not the program's: four refusals and five such
// failures do not reject it.
TEST_F(DeliveryTest, AFailureTheControllerDoesNotAnswerAfterDoesNotCount) {
    ASSERT_TRUE(adapter_.connect_cnc().ok());
    ::setenv("FOCAS_SIM_RC_DOWNLOAD4", "-16", 1);
    ::setenv("FOCAS_SIM_RC_ALLCLIBHNDL3", "-16", 1);
    ::setenv("FOCAS_SIM_RC_TIMES", "5", 1);
    ASSERT_TRUE(outbox_->put(program, std::string("O21")).ok());
    deliver_all(1);

    EXPECT_EQ(slurp(dir_ / "memory" / "O21"), program);
    EXPECT_TRUE(names_in(work() / "rejected").empty());
    const std::string err = err_text();
    EXPECT_EQ(count_of(err, "1 program waits; next try in "), 5u) << err;
    EXPECT_EQ(count_of(err, "O21: try "), 4u) << err;
    EXPECT_THAT(err, HasSubstr("CncAdapter::download_file(): cnc_download4 error. err_no=0, err_dtno=0\n"
                               "CNC connect ...... Fail. ip=192.168.0.10, port=8193, handle=0\n"
                               "1 program waits; next try in 0.1 s\n"));
    EXPECT_THAT(events_.events(), ElementsAre("waits: unreachable", "waits: refused", "waits no more",
                                              "delivered archive/0000000001-O21.nc"));
}

TEST_F(DeliveryTest, AControllerAwayForLongIsWaitedForWithoutEndAndGetsTheProgram) {
    const fs::path away = dir_ / "away";
    std::ofstream(away) << "";
    ASSERT_TRUE(outbox_->put(program, std::string("O21")).ok());
    settings_.longest_retry = 100ms;
    deliver_until([&] {
        if (count_of(err_text(), "program waits; next try in") >= 8) fs::remove(away);
        return events_.outcomes() >= 1;
    }, false);
    ASSERT_EQ(events_.outcomes(), 1u) << err_text();
    EXPECT_EQ(slurp(dir_ / "memory" / "O21"), program);
    EXPECT_TRUE(names_in(work() / "rejected").empty());
    EXPECT_EQ(count_of(trace(), "cnc_dwnstart4"), 1u) << "no download is begun while the controller is away";
}

// The program leaves the queue the moment the controller has registered it,
// before the pause that follows: a power cut in that pause cannot make the
// next start offer it again.
TEST_F(DeliveryTest, ARegisteredProgramIsSettledBeforeThePauseThatFollows) {
    ASSERT_TRUE(adapter_.connect_cnc().ok());
    ASSERT_TRUE(outbox_->put(program, std::string("O21")).ok());
    look_at_folders = [this] {
        return "outbox: " + ::testing::PrintToString(names_in(work() / "outbox")) +
               ", archive: " + ::testing::PrintToString(names_in(work() / "archive")) +
               ", records: " + std::to_string(lines_of(slurp(work() / "transfers.log")).size());
    };
    deliver_all(1);
    EXPECT_THAT(seen_at_pauses, ElementsAre("outbox: {}, archive: { \"0000000001-O21.nc\" }, records: 1"));
    std::lock_guard lock(printed_mutex);
    EXPECT_THAT(printed_out, HasSubstr("CncAdapter::download_file(): download nc file success.\n"));
    EXPECT_EQ(printed_err, "");
}

// The seam's rename, for the tests of the mark below.
std::function<int(const char*, const char*)> renaming;
int scripted_rename(const char* from, const char* to) { return renaming ? renaming(from, to) : ::rename(from, to); }

bool is_mark(const char* path) { return std::string_view(path).ends_with(".delivered"); }

// While a delivered program's mark cannot be made (a file system turned
// read-only after an error, say), nothing further is downloaded: a crash
// would offer it again. The mark is tried again, and delivery goes on once
// it is made.
TEST_F(DeliveryTest, NothingIsDownloadedWhileTheMarkOfADeliveredProgramCannotBeMade) {
    ASSERT_TRUE(adapter_.connect_cnc().ok());
    settings_.heartbeat_period = 20ms;
    ASSERT_TRUE(outbox_->put(program, std::string("O21")).ok());
    ASSERT_TRUE(outbox_->put("%\nO22\nM30\n%", std::string("O22")).ok());
    int refusals = 5;
    size_t downloads_begun_while_refused = 0;
    renaming = [&](const char* from, const char* to) {
        if (is_mark(to) && refusals > 0) {
            --refusals;
            downloads_begun_while_refused = count_of(trace(), "cnc_dwnstart4");
            errno = EROFS;
            return -1;
        }
        return ::rename(from, to);
    };
    os::system_calls.rename = scripted_rename;
    deliver_all(2);
    renaming = nullptr;

    EXPECT_EQ(refusals, 0);
    EXPECT_EQ(downloads_begun_while_refused, 1u);
    EXPECT_THAT(events_.events(), ElementsAre("delivered archive/0000000001-O21.nc", "waits: mark", "waits no more",
                                              "delivered archive/0000000002-O22.nc"));
    const std::string err = err_text();
    EXPECT_THAT(err, HasSubstr("The outbox could not be updated: " + (work() / "outbox").string() +
                               "/0000000001-O21.nc.delivered: Read-only file system\n"
                               "Delivery waits: the outbox cannot mark the program settled last; nothing more is "
                               "downloaded until it can\n"));
    EXPECT_THAT(err, HasSubstr("The outbox and transfers.log are up to date again\n"));
    EXPECT_THAT(err, HasSubstr("Delivery goes on: the mark is written\n"));
    EXPECT_EQ(lines_of(slurp(work() / "transfers.log")).size(), 2u);
}

// The mark is made the moment the controller has registered the program,
// even while another thread is in the middle of slow bookkeeping (here a
// receipt's record, whose sync takes long).
std::mutex slow_sync_mutex;
std::condition_variable slow_sync_changed;
bool slow_sync_entered = false, slow_sync_left = false, marked_meanwhile = false;

int slow_log_sync(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = ::readlink(link, target, sizeof target - 1);
    if (size > 0 && std::string_view(target, static_cast<size_t>(size)).ends_with("transfers.log")) {
        std::unique_lock lock(slow_sync_mutex);
        if (!slow_sync_entered) {
            slow_sync_entered = true;
            slow_sync_changed.notify_all();
            // Ends early once the mark is seen; the limit only keeps a
            // faulty build from hanging.
            slow_sync_changed.wait_for(lock, 30s, [] { return marked_meanwhile; });
            slow_sync_left = true;
        }
    }
    return ::fsync(fd);
}

TEST_F(DeliveryTest, TheMarkDoesNotWaitForTheOtherThreadsSlowBookkeeping) {
    ASSERT_TRUE(adapter_.connect_cnc().ok());
    ASSERT_TRUE(outbox_->put(program, std::string("O21")).ok());
    renaming = [](const char* from, const char* to) {
        if (is_mark(to)) {
            std::lock_guard lock(slow_sync_mutex);
            marked_meanwhile = slow_sync_entered && !slow_sync_left;
            slow_sync_changed.notify_all();
        }
        return ::rename(from, to);
    };
    os::system_calls.rename = scripted_rename;
    os::system_calls.fsync = slow_log_sync;
    std::thread rejecting([&] {
        (void)outbox_->keep_rejected("%\nO9\nG0", std::string("O9"), RejectReason::incomplete, "cut off");
    });
    {
        std::unique_lock lock(slow_sync_mutex);
        ASSERT_TRUE(slow_sync_changed.wait_for(lock, 30s, [] { return slow_sync_entered; }));
    }
    deliver_all(1);
    rejecting.join();
    renaming = nullptr;
    EXPECT_TRUE(marked_meanwhile) << "the mark waited for the receipt's record";
}

// A queued file removed from outbox/ by hand, before its download or while
// it is downloaded, is settled once and the queue moves on.
struct RemovedCase {
    const char* name;
    bool before_download;
    std::string record;  // what its record says
    std::string event;
};

class RemovedByHandTest : public DeliveryTest, public ::testing::WithParamInterface<RemovedCase> {};

TEST_P(RemovedByHandTest, IsSettledOnceAndTheQueueMovesOn) {
    const RemovedCase& c = GetParam();
    ASSERT_TRUE(adapter_.connect_cnc().ok());
    ASSERT_TRUE(outbox_->put(program, std::string("O21")).ok());
    ASSERT_TRUE(outbox_->put("%\nO22\nM30\n%", std::string("O22")).ok());
    if (c.before_download) {
        fs::remove(work() / "outbox" / "0000000001-O21.nc");
    } else {
        renaming = [](const char* from, const char* to) {
            if (is_mark(to) && std::string_view(from).ends_with("O21.nc")) ::unlink(from);
            return ::rename(from, to);
        };
        os::system_calls.rename = scripted_rename;
    }
    deliver_all(2);
    renaming = nullptr;

    EXPECT_THAT(events_.events(), ElementsAre(c.event, "delivered archive/0000000002-O22.nc"));
    const std::vector<std::string> records = lines_of(slurp(work() / "transfers.log"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0], HasSubstr(c.record));
    EXPECT_THAT(records[0], HasSubstr("\"kept_as\":null,\"queued_as\":\"outbox/0000000001-O21.nc\""));
    EXPECT_EQ(names_in(work() / "outbox"), std::vector<std::string>{});
    EXPECT_EQ(names_in(work() / "archive"), std::vector<std::string>{"0000000002-O22.nc"});
    EXPECT_EQ(count_of(err_text(), "could not be updated"), 0u) << err_text();
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, RemovedByHandTest,
    ::testing::Values(RemovedCase{"BeforeItsDownload", true, "\"outcome\":\"rejected\",\"reason\":\"removed\",\"tries\":0,",
                                  "rejected "},
                      RemovedCase{"WhileItWasDownloaded", false,
                                  "\"outcome\":\"delivered\",\"reason\":null,\"tries\":1,", "delivered "}),
    [](const auto& test) { return std::string(test.param.name); });

// A link put in a queued program's place would have the bridge send any
// file it can read: it is never followed, and is left where it is.
TEST_F(DeliveryTest, AQueuedFileReplacedByALinkIsLeftWhereItIsAndTheQueueMovesOn) {
    ASSERT_TRUE(adapter_.connect_cnc().ok());
    ASSERT_TRUE(outbox_->put(program, std::string("O21")).ok());
    ASSERT_TRUE(outbox_->put("%\nO22\nM30\n%", std::string("O22")).ok());
    const fs::path secret = work() / "secret.nc";
    std::ofstream(secret) << "%\nO7007\nM30\n%";
    const fs::path queued = work() / "outbox" / "0000000001-O21.nc";
    fs::remove(queued);
    fs::create_symlink(secret, queued);
    deliver_all(2);

    EXPECT_THAT(events_.events(), ElementsAre("rejected ", "delivered archive/0000000002-O22.nc"));
    EXPECT_EQ(count_of(err_text(), "was replaced by a link or by something other than a file; it is left where it is, "
                                   "not delivered"),
              1u)
        << err_text();
    EXPECT_EQ(count_of(err_text(), "O7007"), 0u) << err_text();
    EXPECT_TRUE(fs::is_symlink(queued));
    EXPECT_EQ(names_in(work() / "archive"), std::vector<std::string>{"0000000002-O22.nc"});
    EXPECT_EQ(names_in(work() / "rejected"), std::vector<std::string>{});
    const std::vector<std::string> records = lines_of(slurp(work() / "transfers.log"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0], HasSubstr("\"outcome\":\"rejected\",\"reason\":\"removed\""));
    EXPECT_THAT(records[0], HasSubstr("\"kept_as\":null,\"queued_as\":\"outbox/0000000001-O21.nc\""));
}

}  // namespace
}  // namespace ncbridge
