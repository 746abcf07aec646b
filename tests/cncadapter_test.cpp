// The adapter against the virtual controller library, with scripted faults.
#include "controller/cncadapter.h"
#include "base/os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// File-wide because the plain functions below are installed as hooks and have no test object to
// write to. SetUp empties it and the list of pauses before each test.
std::string captured_out;
// Every pause the adapter asked for, in order, so tests can check both how many there were and how
// long each was.
std::vector<std::chrono::milliseconds> pauses;

// Keeps standard output for comparison and reports the full size as written, so the caller sees no
// short write. Other descriptors still reach the real call.
ssize_t capture_write(int fd, const void* data, size_t size) {
    if (fd == STDOUT_FILENO) {
        captured_out.append(static_cast<const char*>(data), size);
        return static_cast<ssize_t>(size);
    }
    return ::write(fd, data, size);
}

// Returns at once, so a pause of 1000 ms is recorded without slowing the test.
void record_pause(std::chrono::milliseconds duration) { pauses.push_back(duration); }
// Also waits for real, for the stall tests, where time has to pass along with the recorded pauses.
void record_and_sleep(std::chrono::milliseconds duration) {
    pauses.push_back(duration);
    std::this_thread::sleep_for(duration);
}

// A file that does not exist gives an empty string, which is what lets a trace with no calls read
// as empty.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test runs in a fresh folder that is also the controller's memory.
class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, because mkdtemp replaces the X characters in place with the
        // name it created.
        char pattern[] = "/tmp/ncbridge-adapter-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Remembered before moving into the new folder. The move is needed because tests hand the
        // adapter the relative name "temp.txt".
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        // Clears settings inherited from the surrounding environment, which would otherwise script
        // faults a test did not ask for.
        for (const char* name : managed_settings) ::unsetenv(name);
        ::setenv("FOCAS_SIM_DIR", (dir_ / "memory").c_str(), 1);
        ::setenv("FOCAS_SIM_TRACE", (dir_ / "trace").c_str(), 1);
        ::setenv("FOCAS_SIM_LOG", (dir_ / "library.log").c_str(), 1);
        os::system_calls.write = capture_write;
        captured_out.clear();
        pauses.clear();
    }
    void TearDown() override {
        // Puts every system call back, not just the one SetUp replaced.
        os::system_calls = os::real_system_calls();
        for (const char* name : managed_settings) ::unsetenv(name);
        ::unsetenv("FOCAS_SIM_LOG");
        // Leave the folder before deleting it, so the process is not left in a working directory
        // that no longer exists.
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
    }

    // Gives an adapter that is already connected, with the output and trace of connecting thrown
    // away, so a test sees only what its own calls cause. The pauses need no clearing, as a first
    // connect makes none.
    CncAdapter connected() {
        CncAdapter adapter(ip_, 8193, 0, default_download_folder, record_pause);
        EXPECT_TRUE(adapter.connect_cnc().ok());
        captured_out.clear();
        std::filesystem::remove(dir_ / "trace");
        return adapter;
    }
    // Reads the trace file afresh on each call, one entry per line in the order the library was
    // called. No file means no calls and gives an empty list.
    std::vector<std::string> trace() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(dir_ / "trace"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool traced(const std::string& call) const {
        for (const std::string& line : trace()) {
            // Searching backwards from position 0 can only match at the start of the line, so this
            // is a prefix test.
            if (line.rfind(call, 0) == 0) return true;
        }
        return false;
    }
    // Replaces any earlier content. The stream is a temporary that closes at the end of the
    // statement, so the data is in the file before the adapter opens it. A subfolder in the name
    // must already exist.
    void write(const std::string& name, const std::string& data) { std::ofstream(dir_ / name, std::ios::binary) << data; }

    // Cleared both before and after each test. A test that uses a further setting must add it
    // here, or its fault stays in the environment for the tests that follow.
    static constexpr const char* managed_settings[] = {
        "FOCAS_SIM_RC_STARTUPPROCESS", "FOCAS_SIM_RC_DWNSTART4", "FOCAS_SIM_RC_DOWNLOAD4", "FOCAS_SIM_RC_DWNEND4",
        "FOCAS_SIM_RC_RDMACROR2",      "FOCAS_SIM_ERR_NO",       "FOCAS_SIM_ERR_DTNO",     "FOCAS_SIM_BUSY_DOWNLOAD4",
        "FOCAS_SIM_BUSY_RDMACROR2",    "FOCAS_SIM_CHUNK",        "FOCAS_SIM_MACRO_CHUNK",  "FOCAS_SIM_REFUSE",
        "FOCAS_SIM_BUSY_LEAVES_COUNT", "FOCAS_SIM_REPORT_COUNT"};

    std::filesystem::path dir_, old_cwd_;
    // A member rather than a local of connected(), because the adapter refers to it and would
    // otherwise be left with a dead string.
    std::string ip_ = "192.168.0.10";
};

// The handle is chosen by the library, so the expected text is built from the adapter's own value.
TEST_F(AdapterTest, ConnectStartsTheLibraryAndReportsTheHandle) {
    CncAdapter adapter(ip_, 8193, 0, default_download_folder, record_pause);
    Result<std::string> first = adapter.connect_cnc();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), "CNC connect ...... OK. ip=192.168.0.10, port=8193\nCNC focas handler = " +
                                 std::to_string(adapter.handle()));
    EXPECT_EQ(captured_out, "Statup focas proceess success.\n\n");
    EXPECT_TRUE(pauses.empty());

    // A second connect drops the first connection and waits before the next.
    captured_out.clear();
    // The library is started again before the old connection is dropped, as the order of the two
    // output lines shows. Only this reconnect pauses.
    ASSERT_TRUE(adapter.connect_cnc().ok());
    EXPECT_EQ(captured_out, "Statup focas proceess success.\n\nDisconnect from cnc success.\n");
    EXPECT_THAT(pauses, ElementsAre(std::chrono::milliseconds(1000)));
}

TEST_F(AdapterTest, ConnectFailuresNameWhatFailed) {
    ::setenv("FOCAS_SIM_REFUSE", " 10.0.0.1 ", 1);
    // Needs a named string, as the adapter does not accept a temporary. The blanks around the
    // address must reach the error text unchanged.
    std::string typed = " 10.0.0.1 ";
    CncAdapter refused(typed, 8193, 0, default_download_folder, record_pause);
    Result<std::string> result = refused.connect_cnc();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description(), "CNC connect ...... Fail. ip= 10.0.0.1 , port=8193, handle=0");

    ::setenv("FOCAS_SIM_RC_STARTUPPROCESS", "-15", 1);
    captured_out.clear();
    // A failed start ends the connect before anything is printed, and the text does not carry the
    // code -15.
    CncAdapter not_started(ip_, 8193, 0, default_download_folder, record_pause);
    Result<std::string> start = not_started.connect_cnc();
    ASSERT_FALSE(start.ok());
    EXPECT_EQ(start.error().description(), "Statup focas proceess fail!");
    EXPECT_EQ(captured_out, "");
}

TEST_F(AdapterTest, DownloadSendsTheTextInThePiecesTheLibraryTakes) {
    CncAdapter adapter = connected();
    // 8 bytes of header, 240 letters and 2 closing bytes make 250. With pieces of 100 the library
    // takes 100, 100 and 50, so the adapter offers 250, then 150, then 50.
    std::string program = "%\nO0250\n" + std::string(240, 'G') + "\n%";
    ASSERT_EQ(program.size(), 250u);
    write("temp.txt", program);
    ::setenv("FOCAS_SIM_CHUNK", "100", 1);
    // Left empty unless the hook runs, so the check below tells a hook that never fired from one
    // that fired with no pauses yet.
    std::optional<size_t> pauses_when_registered;
    adapter.set_registered_hook([&] { pauses_when_registered = pauses.size(); });

    Result<std::string> result = adapter.download_file("temp.txt");
    ASSERT_TRUE(result.ok()) << result.error().description();
    EXPECT_EQ(pauses_when_registered, 0u) << "told of the registration before the pause that follows it";
    EXPECT_EQ(result.value(), "CncAdapter::download_file(): download nc file success.");
    EXPECT_EQ(captured_out,
              "CncAdapter::download_file(): cnc_dwnstart4 ......  success\n"
              "CncAdapter::download_file(): cnc_download4 ...... left size = 250\n"
              "CncAdapter::download_file(): cnc_download4 ...... left size = 150\n"
              "CncAdapter::download_file(): cnc_download4 ...... left size = 50\n");
    std::string h = std::to_string(adapter.handle());
    // Each call offers everything still left, not just one piece, and "received" grows by what was
    // taken before: 0, 100, 200.
    EXPECT_THAT(trace(), ElementsAre("cnc_dwnstart4 handle=" + h + " type=0 folder=//CNC_MEM/USER/PATH1/",
                                     "cnc_download4 handle=" + h + " count=250 received=0",
                                     "cnc_download4 handle=" + h + " count=150 received=100",
                                     "cnc_download4 handle=" + h + " count=50 received=200",
                                     "cnc_dwnend4 handle=" + h, "registered O0250"));
    EXPECT_EQ(slurp(dir_ / "memory" / "O0250"), program);
    // One pause for the whole download, not one for each piece.
    EXPECT_THAT(pauses, ElementsAre(std::chrono::milliseconds(1000)));
}

// A watcher that wants a sign of life every 300 ms gets it through the
// pause after a registration too; the pause lasts as long as ever.
TEST_F(AdapterTest, TheCallHookGoesOnThroughTheAdaptersOwnPauses) {
    // The usual pause of 1000 ms is cut into pieces of at most 300 ms: three of 300 and a rest of
    // 100. The hook runs twice before any pause and once after each full piece, but not after the
    // final 100 ms.
    CncAdapter adapter = connected();
    write("temp.txt", "%\nO7\nM30\n%");
    std::vector<std::string> seen;
    adapter.set_call_hook([&] { seen.push_back("hook after " + std::to_string(pauses.size()) + " pauses"); }, 300ms);
    ASSERT_TRUE(adapter.download_file("temp.txt").ok());
    EXPECT_THAT(pauses, ElementsAre(300ms, 300ms, 300ms, 100ms));
    EXPECT_THAT(seen, ElementsAre("hook after 0 pauses", "hook after 0 pauses", "hook after 1 pauses",
                                  "hook after 2 pauses", "hook after 3 pauses"));
}

// Two "not served" answers and then a normal one make three calls. All of them offer the same 10
// bytes from the same position, and each prints its own left-size line.
TEST_F(AdapterTest, NotServedYetRepeatsTheSameCall) {
    CncAdapter adapter = connected();
    write("temp.txt", "%\nO1\nM30\n%");
    ::setenv("FOCAS_SIM_BUSY_DOWNLOAD4", "2", 1);
    // A library that leaves a larger count after "not served" is still only
    // offered the bytes that are left.
    ::setenv("FOCAS_SIM_BUSY_LEAVES_COUNT", "1000000", 1);
    ASSERT_TRUE(adapter.download_file("temp.txt").ok());
    std::string left = "CncAdapter::download_file(): cnc_download4 ...... left size = 10\n";
    EXPECT_EQ(captured_out, "CncAdapter::download_file(): cnc_dwnstart4 ......  success\n" + left + left + left);
    EXPECT_THAT(trace(), ::testing::Contains("cnc_download4 handle=" + std::to_string(adapter.handle()) +
                                             " count=10 received=0"));
    // The count the library left behind must never be passed back to it, as it would reach past
    // the end of the text.
    EXPECT_THAT(trace(), Not(::testing::Contains(HasSubstr("count=1000000"))));
    EXPECT_EQ(slurp(dir_ / "memory" / "O1"), "%\nO1\nM30\n%");
}

// One scripted fault per row: the settings that cause it, the program text to send, and what the
// adapter must return.
struct DownloadFailure {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    std::string text;
    // May contain {h}, which the test replaces with the handle, as that is known only once the
    // adapter is connected.
    std::string error;
    // Whether cnc_dwnend4 must show up in the trace. It is false for every row that fails while
    // starting or sending, true for those that fail at the end.
    bool ends_download;
    // How the bridge treats it: declined and stalled are waited out,
    // refused counts against the program, duplicate rejects it at once.
    Error::Kind kind;
};

class DownloadFailureTest : public AdapterTest, public ::testing::WithParamInterface<DownloadFailure> {};

TEST_P(DownloadFailureTest, ReturnsTheErrorText) {
    const DownloadFailure& c = GetParam();
    CncAdapter adapter = connected();
    write("temp.txt", c.text);
    // Set only after connecting, so the faults can affect nothing but the download.
    for (auto [name, value] : c.settings) ::setenv(name, value, 1);
    bool registered = false;
    // The hook stands for a program the controller has accepted, so no failure may trigger it, not
    // even one reported by the closing call.
    adapter.set_registered_hook([&] { registered = true; });
    Result<std::string> result = adapter.download_file("temp.txt");
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(registered);
    std::string error = c.error;
    size_t at = error.find("{h}");
    if (at != std::string::npos) error.replace(at, 3, std::to_string(adapter.handle()));
    EXPECT_EQ(result.error().description(), error);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(traced("cnc_dwnend4"), c.ends_download);
    // The pause belongs to a successful registration; a failure returns without waiting.
    EXPECT_TRUE(pauses.empty());
}

// The text "%\nO1\n%" has 6 bytes, so a reported count of 11 is more than was offered and is
// refused rather than used to move on. A count of -1 fails earlier, as a conversion error. When
// the closing call answers 5, the detail decides: err_no 4 with err_dtno 0 means duplicate, while
// err_no 3 is an ordinary refusal.
INSTANTIATE_TEST_SUITE_P(
    Download, DownloadFailureTest,
    ::testing::Values(
        DownloadFailure{"start_refused", {{"FOCAS_SIM_RC_DWNSTART4", "-1"}}, "%\nO1\n%",
                        "CncAdapter::download_file(): cnc_dwnstart4 error. handler={h}, error=-1", false,
                        Error::Kind::declined},
        DownloadFailure{"send_refused",
                        {{"FOCAS_SIM_RC_DOWNLOAD4", "5"}, {"FOCAS_SIM_ERR_NO", "7"}, {"FOCAS_SIM_ERR_DTNO", "-3"}},
                        "%\nO1\n%", "CncAdapter::download_file(): cnc_download4 error. err_no=7, err_dtno=-3", false,
                        Error::Kind::refused},
        DownloadFailure{"negative_count", {{"FOCAS_SIM_REPORT_COUNT", "-1"}}, "%\nO1\n%",
                        "out of range integral type conversion attempted", false, Error::Kind::conversion},
        DownloadFailure{"count_above_offer", {{"FOCAS_SIM_REPORT_COUNT", "11"}}, "%\nO1\n%",
                        "CncAdapter::download_file(): cnc_download4 error. taken=11 of 6 bytes offered", false,
                        Error::Kind::refused},
        DownloadFailure{"end_refused", {{"FOCAS_SIM_RC_DWNEND4", "5"}, {"FOCAS_SIM_ERR_NO", "3"}}, "%\nO1\n%",
                        "CncAdapter::downloadFil(): cnc_dwnend4 error. err_no=3, err_dtno=0", true,
                        Error::Kind::refused},
        DownloadFailure{"duplicate",
                        {{"FOCAS_SIM_RC_DWNEND4", "5"}, {"FOCAS_SIM_ERR_NO", "4"}, {"FOCAS_SIM_ERR_DTNO", "0"}},
                        "%\nO1\n%",
                        "CncAdapter::download_file(): cnc_dwnend4 error. err_no=4, err_dtno=0\n"
                        "CncAdapter::download_file(): cnc_dwnend4 error.The same NC program has already been "
                        "registered!",
                        true, Error::Kind::duplicate},
        // An empty text opens and closes a download with nothing sent; the
        // controller refuses it as holding no program.
        DownloadFailure{"empty", {}, "", "CncAdapter::downloadFil(): cnc_dwnend4 error. err_no=2, err_dtno=0", true,
                        Error::Kind::refused}),
    [](const auto& test) { return std::string(test.param.name); });

// A library that keeps answering "not served yet", or takes nothing, is
// called at a growing pace, never faster than the first few at once and
// then at most 50 ms apart, and given up after the stall limit.
struct StallCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* name;
    const char* setting;
    const char* value;
    // Chooses the call under test: read_macro when true, download_file when false.
    bool macro;
    std::string error;
};

class StallTest : public AdapterTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, RepeatsAreCountedPacedAndEndInAStall) {
    const StallCase& c = GetParam();
    // Built by hand instead of through connected(), because that helper installs the pause that
    // does not wait. The clearing of output and trace is therefore repeated here.
    CncAdapter adapter(ip_, 8193, 0, default_download_folder, record_and_sleep);
    ASSERT_TRUE(adapter.connect_cnc().ok());
    captured_out.clear();
    std::filesystem::remove(dir_ / "trace");
    // The error texts in the table name this limit, so the two must change together.
    adapter.set_stall_limit(std::chrono::milliseconds(300));
    write("temp.txt", "%\nO1\nM30\n%");
    ::setenv(c.setting, c.value, 1);
    // A count of 0 left behind is brought back to what is left.
    ::setenv("FOCAS_SIM_BUSY_LEAVES_COUNT", "0", 1);
    // Copied into a local object, because the result that holds the error is a temporary gone at
    // the end of this line.
    const Error error = c.macro ? adapter.read_macro(100, 4).error() : adapter.download_file("temp.txt").error();
    EXPECT_EQ(error.kind(), Error::Kind::stalled);
    EXPECT_EQ(error.description(), c.error);
    // Seven pauses run 1, 2, 4, 8, 16, 32 and 50 ms, so at least one has reached the cap. They add
    // up to 113 ms, well inside the limit of 300.
    ASSERT_GE(pauses.size(), 7u);
    EXPECT_EQ(pauses.front(), std::chrono::milliseconds(1));
    for (size_t i = 1; i < pauses.size(); ++i) {
        // Each pause doubles the one before until the cap: after 32 comes 50, not 64, and then 50
        // each time.
        EXPECT_EQ(pauses[i], std::min(pauses[i - 1] * 2, std::chrono::milliseconds(50))) << i;
    }
    const std::string left = c.macro ? "cnc_rdmacror2 ...... left size = 4\n" : "cnc_download4 ...... left size = 10\n";
    // The trace has one line for each library call. A download also has its start call, which
    // prints no left-size line and so is taken off.
    const size_t calls = c.macro ? trace().size() : trace().size() - 1;  // less cnc_dwnstart4
    size_t lines = 0;
    // Counts the occurrences by restarting the search one character past the last match.
    for (size_t at = captured_out.find(left); at != std::string::npos; at = captured_out.find(left, at + 1)) ++lines;
    EXPECT_EQ(lines, calls) << "a left-size line before every call";
    EXPECT_THAT(trace(), Not(::testing::Contains(HasSubstr("count=0 "))));
}

// A billion "not served" answers cannot run out before the limit does. A reported count of 0 is
// the other way to stall: the call succeeds but moves nothing, and it must be paced and given up
// in the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, StallTest,
    ::testing::Values(
        StallCase{"DownloadNotServed", "FOCAS_SIM_BUSY_DOWNLOAD4", "1000000000", false,
                  "CncAdapter::download_file(): cnc_download4 made no progress for 300 ms"},
        StallCase{"DownloadTakesNothing", "FOCAS_SIM_REPORT_COUNT", "0", false,
                  "CncAdapter::download_file(): cnc_download4 made no progress for 300 ms"},
        StallCase{"MacroNotServed", "FOCAS_SIM_BUSY_RDMACROR2", "1000000000", true,
                  "CncAdapter::read_macro(): cnc_rdmacror2 made no progress for 300 ms"},
        StallCase{"MacroReadsNothing", "FOCAS_SIM_REPORT_COUNT", "0", true,
                  "CncAdapter::read_macro(): cnc_rdmacror2 made no progress for 300 ms"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The result is ignored because the "empty" row of the failure table checks it; here only the
// absence of a sending call matters.
TEST_F(AdapterTest, EmptyTextSendsNothing) {
    CncAdapter adapter = connected();
    write("temp.txt", "");
    (void)adapter.download_file("temp.txt");
    EXPECT_THAT(trace(), Not(::testing::Contains(HasSubstr("cnc_download4"))));
    EXPECT_THAT(captured_out, Not(HasSubstr("left size")));
}

// The adapter keeps a reference to its address: a temporary one must not compile.
static_assert(!std::is_constructible_v<CncAdapter, std::string, uint16_t, uint16_t, std::string>);
// Guards the assertion above: the same argument list with a lasting string is accepted, so the
// refusal comes from the temporary and not from a wrong list of types.
static_assert(std::is_constructible_v<CncAdapter, const std::string&, uint16_t, uint16_t, std::string>);

// The file is read and checked in full before the library is involved, so a bad file leaves no
// download open on the controller.
TEST_F(AdapterTest, FileErrorsComeBeforeAnyLibraryCall) {
    CncAdapter adapter = connected();
    Result<std::string> missing = adapter.download_file("temp.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().description(), "temp.txt: No such file or directory");

    write("temp.txt", "%\nO1\n\xff\n%");
    Result<std::string> not_text = adapter.download_file("temp.txt");
    ASSERT_FALSE(not_text.ok());
    EXPECT_EQ(not_text.error().description(), "temp.txt: not valid UTF-8 at line 3, column 1 (byte 0xff)");
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(captured_out, "");
}

TEST_F(AdapterTest, MacroReadContinuesPartialReads) {
    CncAdapter adapter = connected();
    // The helper that writes files does not create folders, so this one has to exist first.
    std::filesystem::create_directories(dir_ / "memory");
    write("memory/macro_vars.txt", "100 1\n101 2.5\n102 -0.1234\n103 1e300\n104 -7\n");
    ::setenv("FOCAS_SIM_MACRO_CHUNK", "3", 1);
    // With at most 3 variables per call, the first call reads 100 to 102 and the second goes on at
    // number 103 with a count of 2. The values must come back as one list in order.
    Result<std::vector<double>> values = adapter.read_macro(100, 5);
    ASSERT_TRUE(values.ok()) << values.error().description();
    EXPECT_THAT(values.value(), ElementsAre(1.0, 2.5, -0.1234, 1e300, -7.0));
    EXPECT_EQ(captured_out,
              "CncAdapter::read_macro(): cnc_rdmacror2 ...... left size = 5\n"
              "CncAdapter::read_macro(): cnc_rdmacror2 ...... left size = 2\n"
              "CncAdapter::read_macro(): reads the custom macro variables success.\n");
    std::string h = std::to_string(adapter.handle());
    EXPECT_THAT(trace(), ElementsAre("cnc_rdmacror2 handle=" + h + " number=100 count=5",
                                     "cnc_rdmacror2 handle=" + h + " number=103 count=2"));
    // As with a download, the pause comes once after the whole read.
    EXPECT_THAT(pauses, ElementsAre(std::chrono::milliseconds(1000)));
}

TEST_F(AdapterTest, MacroReadRepeatsNotServedYetAndSkipsTheLibraryForNone) {
    CncAdapter adapter = connected();
    ::setenv("FOCAS_SIM_BUSY_RDMACROR2", "2", 1);
    ::setenv("FOCAS_SIM_BUSY_LEAVES_COUNT", "4000000000", 1);
    // After two "not served" answers the third call must still ask for one variable, although the
    // library left four billion in the count.
    Result<std::vector<double>> one = adapter.read_macro(503, 1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.value().size(), 1u);
    std::string left = "CncAdapter::read_macro(): cnc_rdmacror2 ...... left size = 1\n";
    EXPECT_EQ(captured_out, left + left + left + "CncAdapter::read_macro(): reads the custom macro variables success.\n");
    EXPECT_THAT(trace().back(), HasSubstr("number=503 count=1"));

    captured_out.clear();
    std::filesystem::remove(dir_ / "trace");
    // Asking for no variables succeeds with an empty list and prints the success line, yet makes
    // no library call.
    Result<std::vector<double>> none = adapter.read_macro(100, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
    EXPECT_EQ(captured_out, "CncAdapter::read_macro(): reads the custom macro variables success.\n");
    EXPECT_TRUE(trace().empty());
}

struct MacroFailure {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    // The first variable number and how many to read, as handed to read_macro.
    uint32_t s_no, num;
    Error::Kind kind;
    std::string error;
    // Whether the adapter must ask the library for error details through cnc_getdtailerr. Codes
    // with a fixed text of their own need none.
    bool asks_detail;
};

class MacroFailureTest : public AdapterTest, public ::testing::WithParamInterface<MacroFailure> {};

TEST_P(MacroFailureTest, ReturnsTheErrorText) {
    const MacroFailure& c = GetParam();
    CncAdapter adapter = connected();
    for (auto [name, value] : c.settings) ::setenv(name, value, 1);
    Result<std::vector<double>> result = adapter.read_macro(c.s_no, c.num);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().description(), c.error);
    // Checked in both directions, so a needless request for details fails the test as well as a
    // forgotten one.
    EXPECT_EQ(traced("cnc_getdtailerr"), c.asks_detail);
    EXPECT_TRUE(pauses.empty());
}

// The "number" row scripts no fault: two variables starting at 4294967295 would run past the
// largest 32-bit number. The "other" row is the only one whose text is built from err_no and
// err_dtno. The "too_large" row asks for exactly one variable more than the limit of 268435455. A
// count of 4 when 3 were asked for must be an error, since there is no room for the fourth.
INSTANTIATE_TEST_SUITE_P(
    Macro, MacroFailureTest,
    ::testing::Values(
        MacroFailure{"length", {{"FOCAS_SIM_RC_RDMACROR2", "2"}}, 100, 3, Error::Kind::message,
                     "Data block length error\nThe number of custom macro variables(*num) is 0 or less.", false},
        MacroFailure{"number", {}, 4294967295u, 2, Error::Kind::message,
                     "Data number error\nCustom macro variable number(s_no) is wrong.", false},
        MacroFailure{"no_option", {{"FOCAS_SIM_RC_RDMACROR2", "6"}}, 100, 3, Error::Kind::message,
                     "CncAdapter::read_macro(): cnc_rdmacror2 error.\nCncAdapter::read_macro(): No custom macro option",
                     false},
        MacroFailure{"other",
                     {{"FOCAS_SIM_RC_RDMACROR2", "-16"}, {"FOCAS_SIM_ERR_NO", "1"}, {"FOCAS_SIM_ERR_DTNO", "2"}},
                     100, 3, Error::Kind::message, "CncAdapter::read_macro(): cnc_rdmacror2 error. err_no=1, err_dtno=2",
                     true},
        MacroFailure{"more_than_asked", {{"FOCAS_SIM_REPORT_COUNT", "4"}}, 100, 3, Error::Kind::message,
                     "CncAdapter::read_macro(): cnc_rdmacror2 error. read=4 of 3 variables asked", false},
        MacroFailure{"too_large", {}, 1, 268435456, Error::Kind::too_large,
                     "a list of 268435456 macro variables is too large (at most 268435455)", false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ncbridge
