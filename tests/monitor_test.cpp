// The monitor as the service manager and the metrics reader see it: the
// messages it sends and the metrics file it keeps.
#include "service/monitor.h"

#include "captured_stderr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The service manager's end: keeps every message, lets the test wait for one.
class FakeManager final : public NotificationSink {
public:
    // Without an interval the manager asks for no watchdog: the monitor then sends no pings and
    // falls back to a heartbeat period of 15 s.
    explicit FakeManager(std::optional<std::chrono::microseconds> interval = std::nullopt) : interval_(interval) {}

    // Called from the monitor's thread while the test's thread reads the messages, hence the lock.
    // It is released before the wake-up, so the woken thread does not run straight into a held
    // mutex.
    bool notify(std::string_view state) override {
        {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(state);
        }
        arrived_.notify_all();
        return true;
    }
    std::optional<std::chrono::microseconds> watchdog_interval() const override { return interval_; }

    // Waits (at most 30 s) for a message holding `text`.
    bool wait_for(const std::string& text, size_t count = 1) {
        std::unique_lock lock(mutex_);
        // The condition is checked before the first wait, so a message that came earlier counts
        // too. To wait for a new message with a text already seen, pass a higher count.
        return arrived_.wait_for(lock, 30s, [&] { return count_locked(text) >= count; });
    }
    size_t count(const std::string& text) {
        std::lock_guard lock(mutex_);
        return count_locked(text);
    }
    std::vector<std::string> messages() {
        // Returns a copy made under the lock, which the caller can search while the monitor goes
        // on sending.
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    // The caller must hold mutex_. The mutex is not recursive, so calling count() from inside
    // wait_for would lock it twice. Messages are counted, not occurrences: a text found twice in
    // one message counts once.
    size_t count_locked(const std::string& text) const {
        return static_cast<size_t>(std::count_if(messages_.begin(), messages_.end(),
                                                 [&](const std::string& m) { return m.find(text) != m.npos; }));
    }

    std::optional<std::chrono::microseconds> interval_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
};

// The monitor's loop on its own thread, as on the bridge's main thread.
class Running {
public:
    Running(Monitor::Options options, NotificationSink& manager)
        : monitor(std::move(options), manager), thread_([this] { monitor.run(); }) {}
    // Also runs when a failed ASSERT leaves the test early. Destroying a thread that is still
    // joinable would end the whole test program.
    ~Running() { stop(); }
    // May be called by the test and again by the destructor; joinable() skips the second join. The
    // monitor itself stays alive, so its statistics and file can still be checked afterwards.
    void stop() {
        monitor.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    // Must stay declared before thread_: members are built in this order, so the monitor exists
    // before the thread calls run() on it.
    Monitor monitor;

private:
    std::thread thread_;
};

// The samples of a metrics file, by series.
std::map<std::string, std::string> samples(const std::filesystem::path& file) {
    // A file that does not exist yields an empty map, and looking up a missing series then gives
    // an empty string, so a comparison fails instead of crashing.
    std::ifstream in(file);
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Searches from the end because a label's value may contain spaces. The line
        // ncbridge_line_up{line="/dev/ttyUSB0"} 1 gives the part up to the brace as key and "1" as
        // value.
        size_t space = line.rfind(' ');
        values[line.substr(0, space)] = line.substr(space + 1);
    }
    return values;
}

class MonitorTest : public ::testing::Test {
protected:
    // The status line shows a time of day, and the expected 10:32:05 holds only in UTC, so the
    // time zone is set before any monitor runs.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        char pattern[] = "/tmp/ncbridge-monitor-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The common starting point; tests change single options on the returned copy. The short
    // coalesce time keeps the waits for a status brief.
    Monitor::Options options(std::chrono::milliseconds coalesce = 20ms) const {
        Monitor::Options o;
        o.line_path = "/dev/ttyUSB0";
        o.controller_address = "10.0.0.5";
        o.version = "0.1.0";
        o.metrics_file = metrics_path().string();
        o.coalesce = coalesce;
        return o;
    }
    std::filesystem::path metrics_path() const { return dir_ / "ncbridge-ttyUSB0.prom"; }

    std::filesystem::path dir_;
};

TEST_F(MonitorTest, ReadyWhenTheLineIsOpenAndTheControllerKnownThenStatusAndMetricsFollowEvents) {
    FakeManager manager;
    // The status line dates a delivery of another day, so the day is fixed:
    // an hour after the delivery below.
    Monitor::Options fixed_day = options();
    fixed_day.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797420725)); };
    Running running(fixed_day, manager);
    Monitor& monitor = running.monitor;
    const std::string series = "{line=\"/dev/ttyUSB0\"}";

    // Sent before any event is posted: a monitor starts out with the line lost and the controller
    // away.
    ASSERT_TRUE(manager.wait_for("STATUS=line /dev/ttyUSB0 lost; controller 10.0.0.5 away; outbox 0; 0 delivered"));
    EXPECT_EQ(samples(metrics_path())["ncbridge_line_up" + series], "0");
    EXPECT_EQ(samples(metrics_path())["ncbridge_stopped" + series], "0");
    monitor.post(event::LineOpened{});
    ASSERT_TRUE(manager.wait_for("STATUS=listening on /dev/ttyUSB0; controller 10.0.0.5 away"));
    // Checked only after the status for the open line has arrived. Before that the count would be
    // 0 whatever the monitor does.
    EXPECT_EQ(manager.count("READY=1"), 0u) << "the controller's state is not known yet";

    // The status already said "away", but this event makes it knowledge instead of a default.
    // Readiness needs the controller's state to be known, not the controller to be up.
    monitor.post(event::ControllerDown{});
    ASSERT_TRUE(manager.wait_for("READY=1\nSTATUS=listening on /dev/ttyUSB0; controller 10.0.0.5 away; outbox 0"));

    const auto delivered_at = std::chrono::system_clock::time_point(std::chrono::seconds(1797417125));
    // The two sizes add up, 40 + 80 = 120, while the OutboxSize events below replace the value
    // before them.
    monitor.post(event::BytesReceived{40});
    monitor.post(event::BytesReceived{80});
    monitor.post(event::ProgramReceived{"O0101", 120});
    monitor.post(event::OutboxSize{1});
    monitor.post(event::DeliveryRetry{});
    monitor.post(event::ControllerUp{});
    monitor.post(event::ProgramDelivered{"O0101", delivered_at});
    monitor.post(event::OutboxSize{0});
    monitor.post(event::LineError{LineErrorKind::parity, 2});
    monitor.post(event::ProgramRejected{RejectReason::damaged});
    // Only the last event posted makes it "1 rejected", so once this text arrives the earlier
    // events have been applied as well.
    ASSERT_TRUE(manager.wait_for(
        "STATUS=listening on /dev/ttyUSB0; line errors; controller 10.0.0.5 up; outbox 0; last O0101 at 10:32:05; 1 "
        "delivered, 1 rejected"));

    BridgeStats stats = monitor.stats();
    EXPECT_EQ(stats.bytes_received, 120u);
    // Read without a further wait, so the test relies on the file being written before the status
    // that goes with it is sent.
    std::map<std::string, std::string> values = samples(metrics_path());
    EXPECT_EQ(values["ncbridge_line_up" + series], "1");
    EXPECT_EQ(values["ncbridge_controller_up{line=\"/dev/ttyUSB0\",controller=\"10.0.0.5\"}"], "1");
    EXPECT_EQ(values["ncbridge_programs_received_total" + series], "1");
    EXPECT_EQ(values["ncbridge_programs_delivered_total" + series], "1");
    EXPECT_EQ(values["ncbridge_delivery_retries_total" + series], "1");
    EXPECT_EQ(values["ncbridge_bytes_received_total" + series], "120");
    EXPECT_EQ(values["ncbridge_outbox_programs" + series], "0");
    EXPECT_EQ(values["ncbridge_programs_rejected_total{line=\"/dev/ttyUSB0\",reason=\"damaged\"}"], "1");
    EXPECT_EQ(values["ncbridge_line_errors_total{line=\"/dev/ttyUSB0\",kind=\"parity\"}"], "2");
    EXPECT_EQ(values["ncbridge_last_delivery_timestamp_seconds" + series], "1797417125.000");

    // A program that waits says why, until its fate is settled.
    monitor.post(event::OutboxSize{1});
    monitor.post(event::DeliveryWaiting{DeliveryWait::declined});
    ASSERT_TRUE(manager.wait_for("STATUS=listening on /dev/ttyUSB0; line errors; controller 10.0.0.5 up; outbox 1; "
                                 "delivery waits: the controller declined the download; last O0101"));
    values = samples(metrics_path());
    EXPECT_EQ(values["ncbridge_delivery_waiting{line=\"/dev/ttyUSB0\",reason=\"declined\"}"], "1");
    EXPECT_EQ(values["ncbridge_delivery_waiting{line=\"/dev/ttyUSB0\",reason=\"unreachable\"}"], "0");
    // An empty reason ends the wait: the phrase leaves the status and the gauge for "declined"
    // returns to 0.
    monitor.post(event::DeliveryWaiting{std::nullopt});
    monitor.post(event::OutboxSize{0});
    // A message with this text went out before the program began to wait, so a second one is
    // required here.
    ASSERT_TRUE(
        manager.wait_for("STATUS=listening on /dev/ttyUSB0; line errors; controller 10.0.0.5 up; outbox 0; last O0101", 2));
    EXPECT_EQ(samples(metrics_path())["ncbridge_delivery_waiting{line=\"/dev/ttyUSB0\",reason=\"declined\"}"], "0");

    // Joins the monitor's thread, after which the messages and the file no longer change and the
    // last message can be checked.
    running.stop();
    std::vector<std::string> messages = manager.messages();
    EXPECT_EQ(messages.back(), "STOPPING=1\nSTATUS=stopping");
    // Readiness is announced once, although the controller's state changed again later.
    EXPECT_EQ(manager.count("READY=1"), 1u);
    EXPECT_EQ(manager.count("WATCHDOG=1"), 0u) << "no watchdog was asked for";
    values = samples(metrics_path());
    EXPECT_EQ(values["ncbridge_stopped" + series], "1");
    EXPECT_EQ(values["ncbridge_line_up" + series], "1") << "closing the line for the stop loses nothing";
    EXPECT_EQ(monitor.heartbeat_period(), 15s);
}

TEST_F(MonitorTest, LineErrorsShowAfterADamagedReceiptUntilAProgramArrivesWhole) {
    FakeManager manager;
    Running running(options(), manager);
    Monitor& monitor = running.monitor;
    monitor.post(event::LineOpened{});
    monitor.post(event::ControllerUp{});
    ASSERT_TRUE(manager.wait_for("READY=1"));

    // A damaged receipt alone turns the note on; no LineError event is posted in this test.
    monitor.post(event::ProgramRejected{RejectReason::damaged});
    ASSERT_TRUE(manager.wait_for(
        "STATUS=listening on /dev/ttyUSB0; line errors; controller 10.0.0.5 up; outbox 0; 0 delivered, 1 rejected"));
    // Receipts rejected for anything else leave it as it is.
    monitor.post(event::ProgramRejected{RejectReason::incomplete});
    monitor.post(event::ProgramRejected{RejectReason::duplicate});
    ASSERT_TRUE(manager.wait_for(
        "STATUS=listening on /dev/ttyUSB0; line errors; controller 10.0.0.5 up; outbox 0; 0 delivered, 3 rejected"));
    // Only a program received whole clears the note. The count of 3 rejected stays, since it is a
    // total and not a state.
    monitor.post(event::ProgramReceived{"O1", 10});
    monitor.post(event::OutboxSize{1});
    ASSERT_TRUE(
        manager.wait_for("STATUS=listening on /dev/ttyUSB0; controller 10.0.0.5 up; outbox 1; 0 delivered, 3 rejected"));
    EXPECT_FALSE(monitor.stats().receiving_damaged);
}

TEST_F(MonitorTest, ProgramsThatCannotBeStoredShowInTheStatusAndMetricsUntilStoringWorksAgain) {
    FakeManager manager;
    Running running(options(), manager);
    Monitor& monitor = running.monitor;
    const std::string series = "{line=\"/dev/ttyUSB0\"}";
    monitor.post(event::LineOpened{});
    monitor.post(event::ControllerUp{});
    ASSERT_TRUE(manager.wait_for("READY=1"));

    monitor.post(event::StorageState{true, 1, 700});
    // Replaces the state posted before it and does not add to it: the result is 2 programs and
    // 1500 bytes, not 3 and 2200.
    monitor.post(event::StorageState{true, 2, 1500});
    // Posted last, so that "1 rejected" in the status proves both storage states have been taken
    // in. The program lost also stays counted after storing works again.
    monitor.post(event::ProgramRejected{RejectReason::lost});
    ASSERT_TRUE(manager.wait_for(
        "STATUS=listening on /dev/ttyUSB0; controller 10.0.0.5 up; outbox 0; storage failing, 2 programs held in "
        "memory; 0 delivered, 1 rejected"));
    std::map<std::string, std::string> values = samples(metrics_path());
    EXPECT_EQ(values["ncbridge_storage_failing" + series], "1");
    EXPECT_EQ(values["ncbridge_held_programs" + series], "2");
    EXPECT_EQ(values["ncbridge_held_bytes" + series], "1500");
    EXPECT_EQ(values["ncbridge_programs_rejected_total{line=\"/dev/ttyUSB0\",reason=\"lost\"}"], "1");

    monitor.post(event::StorageState{false, 0, 0});
    ASSERT_TRUE(
        manager.wait_for("STATUS=listening on /dev/ttyUSB0; controller 10.0.0.5 up; outbox 0; 0 delivered, 1 rejected"));
    values = samples(metrics_path());
    EXPECT_EQ(values["ncbridge_storage_failing" + series], "0");
    EXPECT_EQ(values["ncbridge_held_programs" + series], "0");
    EXPECT_EQ(values["ncbridge_held_bytes" + series], "0");
}

TEST_F(MonitorTest, WatchdogPingsOnlyWhileBothSidesPostHeartbeats) {
    FakeManager manager(200ms);
    Running running(options(), manager);
    Monitor& monitor = running.monitor;
    // A quarter of the 200 ms watchdog interval. The thread below posts every 20 ms, well within
    // that period.
    EXPECT_EQ(monitor.heartbeat_period(), 50ms);

    // Both flags are written by the test's thread and read by the posting thread, so they have to
    // be atomic.
    std::atomic<bool> delivery_stuck{false};
    std::atomic<bool> done{false};
    std::thread sides([&] {
        while (!done) {
            monitor.post(event::Heartbeat{event::Side::receiver});
            // Leaving out this side alone shows that the receiver's heartbeats cannot keep the
            // watchdog fed by themselves.
            if (!delivery_stuck) monitor.post(event::Heartbeat{event::Side::delivery});
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 3));

    // The delivery thread hangs in a library call: once its last heartbeat
    // is older than the ping interval, no ping goes out any more.
    delivery_stuck = true;
    // Five watchdog intervals, long enough for pings still covered by the last delivery heartbeat
    // to go out. Only then is the count taken that must not grow during the next second.
    std::this_thread::sleep_for(1s);
    const size_t after_hang = manager.count("WATCHDOG=1");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(manager.count("WATCHDOG=1"), after_hang);

    delivery_stuck = false;
    // Two more pings than at the hang, so the pinging has resumed and did not end with a single
    // late one.
    EXPECT_TRUE(manager.wait_for("WATCHDOG=1", after_hang + 2));
    done = true;
    // The thread uses monitor and both flags, so it must end before they go out of scope.
    sides.join();
}

// What ncbridge-status and the fleet page judge by: since when the
// controller is as it is, and since when the oldest program waits.
TEST_F(MonitorTest, SinceWhenTheControllerIsAsItIsAndTheOldestProgramWaits) {
    using SystemClock = std::chrono::system_clock;
    const auto seconds_of = [](SystemClock::time_point time) {
        return std::chrono::duration<double>(time.time_since_epoch()).count();
    };
    const std::string line = "{line=\"/dev/ttyUSB0\"}";
    const std::string since = "ncbridge_controller_state_since_timestamp_seconds{line=\"/dev/ttyUSB0\",controller=\"10.0.0.5\"}";
    const std::string oldest = "ncbridge_oldest_waiting_timestamp_seconds" + line;
    // A series missing from the file makes std::stod throw on the empty string, which fails the
    // test.
    const auto value = [&](const std::string& series) { return std::stod(samples(metrics_path())[series]); };

    FakeManager manager;
    // This reading and the one after construction enclose the monitor's start. The bounds below
    // allow 1 ms more on either side, because the file gives times with three decimals.
    const SystemClock::time_point before_start = SystemClock::now();
    Running running(options(), manager);
    const SystemClock::time_point after_start = SystemClock::now();
    Monitor& monitor = running.monitor;
    // Found up at start, with two programs an earlier run left. The outbox
    // first: readiness goes out as soon as the line and the controller are
    // known, and a slow run may publish it before a later event.
    monitor.post(event::OutboxSize{2});
    monitor.post(event::LineOpened{});
    monitor.post(event::ControllerUp{});
    ASSERT_TRUE(manager.wait_for("READY=1\nSTATUS=listening on /dev/ttyUSB0; controller 10.0.0.5 up; outbox 2;"));
    const double started = value(since);
    EXPECT_GE(started, seconds_of(before_start) - 0.001);
    EXPECT_LE(started, seconds_of(after_start) + 0.001);
    EXPECT_EQ(value(oldest), started) << "the start time stands for programs of an earlier run";

    const auto received = SystemClock::time_point(std::chrono::seconds(1797417125));
    // Joins the two programs already waiting. When the outbox then shrinks from 3 to 1, the two
    // older ones count as gone, and the one left dates from this receipt.
    monitor.post(event::ProgramReceived{"O1", 10, received});
    monitor.post(event::OutboxSize{3});
    monitor.post(event::OutboxSize{1});
    ASSERT_TRUE(manager.wait_for("outbox 1;"));
    EXPECT_EQ(samples(metrics_path())[oldest], "1797417125.000");
    EXPECT_EQ(value(since), started) << "the controller is still as it was found";

    // The status went through these states before: the file tells when.
    const auto file_says = [&](const std::string& series, const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Reads the file afresh on each turn, since the monitor's thread may write it at any
        // moment.
        while (samples(metrics_path())[series] != wanted) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    };
    const SystemClock::time_point before_away = SystemClock::now();
    monitor.post(event::ControllerDown{});
    // Posted after ControllerDown, so once the file shows an empty outbox the controller's change
    // is in it too.
    monitor.post(event::OutboxSize{0});
    ASSERT_TRUE(file_says("ncbridge_outbox_programs" + line, "0"));
    EXPECT_EQ(samples(metrics_path())["ncbridge_controller_up{line=\"/dev/ttyUSB0\",controller=\"10.0.0.5\"}"], "0");
    const double away = value(since);
    EXPECT_GE(away, seconds_of(before_away) - 0.001);
    // 0 means that nothing is waiting, not a program from the epoch.
    EXPECT_EQ(samples(metrics_path())[oldest], "0");

    monitor.post(event::ControllerDown{});
    monitor.post(event::OutboxSize{1});
    ASSERT_TRUE(file_says("ncbridge_outbox_programs" + line, "1"));
    EXPECT_EQ(value(since), away) << "found away again is no change";
    EXPECT_EQ(value(oldest), started) << "a program it was not told of dates from the start";

    const auto delivered = SystemClock::time_point(std::chrono::seconds(1797420000));
    monitor.post(event::ProgramDelivered{"O2", delivered});
    // No ControllerUp is posted: the delivery alone turns the controller up, and the state dates
    // from the time of the delivery, not from when the event was handled.
    monitor.post(event::OutboxSize{0});
    ASSERT_TRUE(manager.wait_for("controller 10.0.0.5 up; outbox 0; last O2"));
    EXPECT_EQ(samples(metrics_path())[since], "1797420000.000") << "a delivery is the controller answering";
    EXPECT_EQ(samples(metrics_path())["ncbridge_last_program_info{line=\"/dev/ttyUSB0\",program=\"O2\"}"], "1");
}

TEST_F(MonitorTest, BurstsOfEventsArePublishedTogetherAndQuietTimesStillRefresh) {
    FakeManager manager;
    Monitor::Options o = options(200ms);
    // Short enough for the second half of the test, which waits for the file to be written again
    // with no event to cause it.
    o.refresh = 100ms;
    Running running(o, manager);
    Monitor& monitor = running.monitor;
    ASSERT_TRUE(manager.wait_for("STATUS="));

    // Each event replaces the size before it, so skipping values loses nothing as long as the last
    // one, 1000, is published.
    for (uint64_t i = 1; i <= 1000; ++i) monitor.post(event::OutboxSize{i});
    ASSERT_TRUE(manager.wait_for("outbox 1000;"));
    EXPECT_LT(manager.count("STATUS="), 100u) << "a status per event would be 1000";

    // Nothing happens, yet the file is written again: its age tells a
    // watcher whether the bridge still runs.
    std::filesystem::remove(metrics_path());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The deadline keeps a monitor that has stopped refreshing from hanging the test; the check
    // after the loop then reports it.
    while (!std::filesystem::exists(metrics_path()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(std::filesystem::exists(metrics_path()));
}

TEST_F(MonitorTest, AMetricsFileThatCannotBeWrittenIsReportedAtStartAndTheRestGoesOn) {
    // Set up before the monitor starts, because the report is made at the start and would
    // otherwise be missed.
    testing::CapturedStderr stderr_;
    FakeManager manager;
    Monitor::Options o = options();
    // The folder "missing" is never created, so the file cannot be written at any time during the
    // test.
    o.metrics_file = (dir_ / "missing" / "ncbridge.prom").string();
    Running running(o, manager);
    running.monitor.post(event::LineOpened{});
    running.monitor.post(event::ControllerUp{});
    ASSERT_TRUE(manager.wait_for("READY=1"));
    // Ends the monitor's thread before the output is taken, so that nothing is still being
    // written.
    running.stop();
    const std::string said = stderr_.take();
    EXPECT_THAT(said, HasSubstr("metrics file " + *o.metrics_file + " cannot be written: "));
    // One line in total: publishing goes on with each event, but the failure is not reported again
    // each time.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

}  // namespace
}  // namespace ncbridge
