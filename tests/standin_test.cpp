// The virtual controller's own settings, called in-process as the program
// calls the real library: a slow controller, one that goes away and comes
// back, and a log kept away from the system's.
#include "focas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using ::testing::HasSubstr;

// What calls return while the controller is away.
constexpr int16_t socket_error = -16;
// What calls return for a handle that is no longer valid, such as one from before the controller
// went away.
constexpr int16_t handle_error = -8;
constexpr const char* folder = "//CNC_MEM/USER/PATH1/";

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed match.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test its own temporary folder and points the library at it through environment
// variables. These belong to the whole process, so a variable a test sets must be listed in
// `settings`, or it carries over into the next test.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the final name into
        // it.
        char pattern[] = "/tmp/ncbridge-standin-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Clears whatever the calling shell had set, so that no delay or forced code from outside
        // changes a test.
        for (const char* name : settings) ::unsetenv(name);
        ::setenv("FOCAS_SIM_DIR", (dir_ / "memory").c_str(), 1);
        ::setenv("FOCAS_SIM_TRACE", (dir_ / "trace").c_str(), 1);
        ::setenv("FOCAS_SIM_LOG", (dir_ / "library.log").c_str(), 1);
        // Only names the marker file, which does not exist yet, so every test starts with the
        // controller present.
        away_ = dir_ / "away";
        ::setenv("FOCAS_SIM_OFFLINE", away_.c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : settings) ::unsetenv(name);
        std::filesystem::remove_all(dir_);
    }

    // Checks with EXPECT because ASSERT cannot be used in a function that returns a value; a test
    // that relies on the handle goes on even after a failed connection.
    uint16_t connect() {
        uint16_t handle = 0;
        EXPECT_EQ(cnc_allclibhndl3("192.168.0.10", 8193, 3, &handle), 0);
        return handle;
    }
    // Where the program would have the library log; the tests never name the
    // system's log, so a broken redirect cannot write there.
    std::string passed_log() const { return (dir_ / "passed.log").string(); }
    // The temporary stream closes at the end of the statement, so the empty file is there before
    // the next library call.
    void go_away() { std::ofstream(away_) << ""; }
    void come_back() { std::filesystem::remove(away_); }

    static constexpr const char* settings[] = {"FOCAS_SIM_DIR",      "FOCAS_SIM_TRACE",        "FOCAS_SIM_LOG",
                                               "FOCAS_SIM_OFFLINE",  "FOCAS_SIM_DELAY_MS",     "FOCAS_SIM_RC_DWNSTART4",
                                               "FOCAS_SIM_RC_TIMES"};
    std::filesystem::path dir_, away_;
};

TEST_F(StandinTest, AControllerAwayRefusesConnectionsAndComesBackWithoutOldHandles) {
    uint16_t before = connect();
    go_away();
    uint16_t handle = 0;
    EXPECT_EQ(cnc_allclibhndl3("192.168.0.10", 8193, 3, &handle), socket_error);
    // Starting the library and asking for error details still succeed while the controller is
    // away, the latter even with a handle from before.
    EXPECT_EQ(cnc_startupprocess(0, passed_log().c_str()), 0);
    FocasDetailError detail{-1, -1};
    EXPECT_EQ(cnc_getdtailerr(before, &detail), 0);

    come_back();
    uint16_t after = connect();
    ASSERT_NE(after, 0);
    EXPECT_EQ(cnc_dwnstart4(after, 0, folder), 0);
    EXPECT_EQ(cnc_freelibhndl(after), 0);
    // The old handle must stay stale although the controller is back and a newer connection has
    // been opened and closed since.
    EXPECT_EQ(cnc_freelibhndl(before), handle_error) << "a connection from before the controller went away";
}

// Every call on a handle while the controller is away fails as a lost socket,
// and the same call after its return meets a stale handle.
struct HandleCall {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::function<int16_t(uint16_t)> call;
};

class HandleCallTest : public StandinTest, public ::testing::WithParamInterface<HandleCall> {};

TEST_P(HandleCallTest, FailsWhileAwayAndFindsTheHandleStaleAfterwards) {
    uint16_t handle = connect();
    go_away();
    EXPECT_EQ(GetParam().call(handle), socket_error);
    come_back();
    // The same call on the same handle now has to fail for another reason: the controller answers
    // again, but the connection is gone.
    EXPECT_EQ(GetParam().call(handle), handle_error);
    uint16_t again = connect();
    // Only the handle error is ruled out. Some of these calls, such as dwnend4, come without a
    // download having been started, so another code may be right.
    EXPECT_NE(GetParam().call(again), handle_error);
}

INSTANTIATE_TEST_SUITE_P(
    Standin, HandleCallTest,
    ::testing::Values(HandleCall{"freelibhndl", [](uint16_t h) { return cnc_freelibhndl(h); }},
                      HandleCall{"dwnstart4", [](uint16_t h) { return cnc_dwnstart4(h, 0, folder); }},
                      HandleCall{"download4",
                                 [](uint16_t h) {
                                     // The count is passed by pointer and so needs a variable; 1
                                     // is the length of "%".
                                     int32_t count = 1;
                                     return cnc_download4(h, &count, "%");
                                 }},
                      HandleCall{"dwnend4", [](uint16_t h) { return cnc_dwnend4(h); }},
                      HandleCall{"rdmacror2",
                                 [](uint16_t h) {
                                     uint32_t count = 1;
                                     double value = 0;
                                     return cnc_rdmacror2(h, 100, &count, &value);
                                 }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(StandinTest, ADownloadCutByTheControllerGoingAwayRegistersNothing) {
    uint16_t handle = connect();
    ASSERT_EQ(cnc_dwnstart4(handle, 0, folder), 0);
    // Eight bytes: the percent sign, a line feed, the three of O77, another line feed and the two
    // of M3.
    int32_t count = 8;
    ASSERT_EQ(cnc_download4(handle, &count, "%\nO77\nM3"), 0);
    go_away();
    EXPECT_EQ(cnc_dwnend4(handle), socket_error);
    come_back();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "memory" / "O77"));
    // is_empty throws when the folder does not exist, so this also requires the program memory to
    // have been created.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "memory")) << "a half-received program is left behind";
}

// A busy controller: declines the first few downloads, then accepts; a
// fresh program memory counts afresh.
TEST_F(StandinTest, AForcedCodeCanApplyToTheFirstCallsOnly) {
    uint16_t handle = connect();
    ::setenv("FOCAS_SIM_RC_DWNSTART4", "5", 1);
    ::setenv("FOCAS_SIM_RC_TIMES", "2", 1);
    // The variables were set after the connection was made, so the library has to look at them at
    // the call itself. A count of 2 gives 5, 5 and then 0.
    EXPECT_EQ(cnc_dwnstart4(handle, 0, folder), 5);
    EXPECT_EQ(cnc_dwnstart4(handle, 0, folder), 5);
    EXPECT_EQ(cnc_dwnstart4(handle, 0, folder), 0);
    EXPECT_EQ(cnc_dwnstart4(handle, 0, folder), 0);

    ::setenv("FOCAS_SIM_DIR", (dir_ / "other-memory").c_str(), 1);
    EXPECT_EQ(cnc_dwnstart4(handle, 0, folder), 5);
    ::unsetenv("FOCAS_SIM_RC_TIMES");
    // One of the two forced answers for this memory is already used, so three more show that the
    // limit is gone and not just unspent.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cnc_dwnstart4(handle, 0, folder), 5) << "without a count, every call";
}

// A handler that does nothing is needed: by default SIGALRM would end the process, and an ignored
// signal would not interrupt the wait.
void ignore_signal(int) {}

// A slow controller is slow on every call, even when a signal interrupts its
// wait. Only a lower bound is checked: a loaded machine may take longer.
TEST_F(StandinTest, EveryCallWaitsTheDelayEvenWhenASignalArrives) {
    // Connects before the delay is set, so only the calls in the table are slowed.
    uint16_t handle = connect();
    struct sigaction quiet {}, old {};
    quiet.sa_handler = ignore_signal;  // without SA_RESTART, so the wait sees EINTR
    ASSERT_EQ(::sigaction(SIGALRM, &quiet, &old), 0);
    ::setenv("FOCAS_SIM_DELAY_MS", "200", 1);

    // The order matters, since the calls share one handle: start, data and end together store the
    // program O78, and the handle is freed last because the calls before it still use it.
    const std::function<int16_t()> calls[] = {
        [this] { return cnc_startupprocess(0, passed_log().c_str()); },
        [] {
            uint16_t h = 0;
            return cnc_allclibhndl3("192.168.0.10", 8193, 3, &h);
        },
        [&] { return cnc_dwnstart4(handle, 0, folder); },
        [&] {
            // Seven bytes: two percent signs, two line feeds and the three of O78.
            int32_t count = 7;
            return cnc_download4(handle, &count, "%\nO78\n%");
        },
        [&] { return cnc_dwnend4(handle); },
        [&] {
            FocasDetailError detail{};
            return cnc_getdtailerr(handle, &detail);
        },
        [&] {
            uint32_t count = 1;
            double value = 0;
            return cnc_rdmacror2(handle, 100, &count, &value);
        },
        [&] { return cnc_freelibhndl(handle); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        // Fires once, 50 ms after it is set, well inside the 200 ms wait; with no repeat interval
        // it has to be set again for each call.
        itimerval interrupt{{0, 0}, {0, 50000}};
        ASSERT_EQ(::setitimer(ITIMER_REAL, &interrupt, nullptr), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(calls[i](), 0) << "call " << i;
        // A wait that gave up at the signal would return after about 50 ms and fail here.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << "call " << i;
    }
    EXPECT_TRUE(std::filesystem::exists(dir_ / "memory" / "O78"));
    // The timer is stopped before the old handler is put back, so that no late alarm meets the
    // default action.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
}

TEST_F(StandinTest, TheLogGoesWhereTheSettingSaysAndTheTraceShowsThePathPassed) {
    std::filesystem::path passed = passed_log();
    ASSERT_EQ(cnc_startupprocess(0, passed.c_str()), 0);
    EXPECT_THAT(slurp(dir_ / "library.log"), HasSubstr("virtual controller library started"));
    // While the setting names a log, the path the caller passes is not even created; the trace
    // still records it as passed.
    EXPECT_FALSE(std::filesystem::exists(passed));
    EXPECT_THAT(slurp(dir_ / "trace"), HasSubstr("cnc_startupprocess level=0 log=" + passed.string() + "\n"));

    ::unsetenv("FOCAS_SIM_LOG");
    // With the setting gone, the same call writes to the path it is given.
    ASSERT_EQ(cnc_startupprocess(0, passed.c_str()), 0);
    EXPECT_THAT(slurp(passed), HasSubstr("virtual controller library started"));
}

}  // namespace
