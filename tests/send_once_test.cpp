// The built program in send-once mode and its start-up, run as a user runs it.
#include "e2e_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ncbridge::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the built program in a directory of its own and judges it by its exit status, its output
// streams, the program stored in the virtual controller's memory and the trace of library calls. A
// test writes temp.txt, calls run(), which joins the controller's environment with the test's own
// settings, and then compares what the run left behind. The directory outlives a single run, so a
// test that runs the program twice builds on the first result. Failures of the same shape are rows
// of one parameterised table. Full messages are compared byte for byte, so a change of wording
// must be made here too.
const std::string usage =
    "usage:\n\t--nonserial\tsend NC file only\n\t-p <serial port>\n\t--cncip <CNC IP address>\n\t-s <start custom "
    "macro variable number>\n\t-l <number of custom macro variable>";
// Printed once the library has started, before temp.txt or the connection can fail: the rows for
// those failures still expect it, while library_not_started expects no output.
const std::string started = "Statup focas proceess success.\n\n";
// The length matters to the progress lines expected below: 2 + 16 + 11 + 4 + 2 = 35 bytes. Only
// the third line ends in CR LF, so comparing the stored file with this text also shows that the
// carriage return survives.
const std::string program = "%\nO1234 (BRACKET)\nG00 X0 Y0\r\nM30\n%\n";

class SendOnce : public ::testing::Test {
protected:
    // The working directory is dir_, which is why the program finds temp.txt by its bare name.
    RunResult run(std::vector<std::string> arguments, std::map<std::string, std::string> extra = {},
                  Output out = Output::captured) {
        RunOptions options;
        options.arguments = std::move(arguments);
        options.environment = virtual_controller(dir_ / "memory", dir_ / "trace");
        // Applied after the controller's own variables, so a test's value replaces one of the same
        // name.
        for (auto& [k, v] : extra) options.environment[k] = v;
        options.working_directory = dir_.path();
        options.stdout_mode = out;
        return run_ncbridge(options);
    }
    std::string trace() const { return read_file(dir_ / "trace"); }

    // GoogleTest builds a new fixture for each test, so memory, trace and temp.txt carry over
    // between runs of one test but not between tests.
    TempDir dir_;
};

TEST_F(SendOnce, DownloadsTempTxtAndReportsSuccess) {
    write_file(dir_ / "temp.txt", program);
    RunResult r = run({"--nonserial"}, {{"FOCAS_SIM_CHUNK", "16"}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The size is printed before each call, not after it. With chunks of 16 bytes that gives 35,
    // then 35 - 16 = 19, then 19 - 16 = 3, and the last call takes the remaining 3.
    EXPECT_EQ(r.out, started +
                         "CncAdapter::download_file(): cnc_dwnstart4 ......  success\n"
                         "CncAdapter::download_file(): cnc_download4 ...... left size = 35\n"
                         "CncAdapter::download_file(): cnc_download4 ...... left size = 19\n"
                         "CncAdapter::download_file(): cnc_download4 ...... left size = 3\n"
                         "CncAdapter::download_file(): download nc file success.\n");
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_EQ(read_file(dir_ / "memory" / "O1234"), program);
    // Two adjacent lines in one substring fix the order as well: library start-up comes directly
    // before the connection, here with the default address.
    EXPECT_THAT(trace(), HasSubstr("cnc_startupprocess level=0 log=/var/log/foces32.log\n"
                                   "cnc_allclibhndl3 address=127.0.0.1 port=8193 timeout=3\n"));
}

// There is no --nonserial here: -l without -s is enough to select the download.
TEST_F(SendOnce, CountWithoutStartIsSendOnceToo) {
    write_file(dir_ / "temp.txt", program);
    RunResult r = run({"-l", "5", "--cncip", "10.1.2.3"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("download nc file success.\n"));
    EXPECT_THAT(trace(), HasSubstr("address=10.1.2.3 port=8193"));
}

TEST_F(SendOnce, DownloadFolderComesFromTheSetting) {
    write_file(dir_ / "temp.txt", program);
    RunResult moved = run({"--nonserial"}, {{"CNC_DOWNLOAD_FOLDER", "//CNC_MEM/USER/PATH2/"}});
    // The trace shows that the folder reached the library, but the virtual controller has not been
    // set to that folder and answers with error 5.
    EXPECT_EQ(moved.exit_status, 101);
    EXPECT_EQ(moved.err, "an operation returned an error: \"CncAdapter::download_file(): cnc_dwnstart4 error. "
                         "handler=1, error=5\"\n");
    EXPECT_THAT(trace(), HasSubstr("folder=//CNC_MEM/USER/PATH2/"));

    // Now both sides name the same folder. The refused run stored nothing, so O1234 does not count
    // as a duplicate.
    RunResult accepted =
        run({"--nonserial"}, {{"CNC_DOWNLOAD_FOLDER", "//CNC_MEM/USER/PATH2/"}, {"FOCAS_SIM_FOLDER", "//CNC_MEM/USER/PATH2/"}});
    EXPECT_EQ(accepted.exit_status, 0) << accepted.err;
}

TEST_F(SendOnce, DownloadsATempTxtDatedAfter2038) {
    write_file(dir_ / "temp.txt", program);
    // 2040-01-01: past the reach of a 32-bit time_t. Set through the system
    // call so that the test's own time_t is the one checked.
    const timespec when[2] = {{2208988800, 0}, {2208988800, 0}};
    // Must come after write_file, which would set the time back to the present. 2208988800 lies
    // above 2147483647, the largest signed 32-bit value.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "temp.txt").c_str(), when, 0), 0) << std::strerror(errno);
    RunResult r = run({"--nonserial"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_EQ(read_file(dir_ / "memory" / "O1234"), program);
}

TEST_F(SendOnce, ATypedPortPathStaysOnTheDiagnosticLine) {
    // A line feed, an escape sequence and a zero-width space in the path.
    RunResult r = run({"-p", "/dev/x\nSECOND LINE\x1b[31m\xe2\x80\x8b"});
    EXPECT_EQ(r.exit_status, 101);
    // The line feed, the escape character and U+200B (bytes e2 80 8b) come out as visible escapes,
    // while the printable rest, even [31m, stays as typed.
    EXPECT_THAT(r.err, StartsWith("Failed to open port /dev/x\\nSECOND LINE\\u{1b}[31m\\u{200b}: "));
    EXPECT_THAT(r.err, EndsWith(": No such file or directory\n"));
    // The one line feed is the diagnostic's own. A raw one from the path would make two, and the
    // path could pose as a second message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

// No temp.txt is written. Send-once mode stops with status 101 without it, so status 0 shows that
// this combination does not need the file, even with --nonserial given.
TEST_F(SendOnce, StartWithoutCountOnlyConnects) {
    RunResult r = run({"-s", "100", "--nonserial"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, started);
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));
}

struct Failure {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> settings;
    std::string temp_txt;  // "-" for no file
    std::string out;
    std::string err;
    // Tells a stop before library start-up from a later one by whether the trace has any entry. A
    // start-up that fails still counts as touching the library.
    bool touches_library;
};

const std::string empty_address =
    "the controller's address is empty: give it with --cncip (CNC_IP in the service's settings file)\n";

class SendOnceFailure : public SendOnce, public ::testing::WithParamInterface<Failure> {};

TEST_P(SendOnceFailure, StopsWithOneDiagnostic) {
    const Failure& c = GetParam();
    if (c.temp_txt != "-") write_file(dir_ / "temp.txt", c.temp_txt);
    RunResult r = run(c.arguments, c.settings);
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(!trace().empty(), c.touches_library);
    // This holds for send_refused too, where cnc_dwnstart4 has already succeeded: a download
    // broken off midway must leave no stored program.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "memory" / "O1234"));
}

// Numbers sit beyond the limits they test: 4294967296 is 2^32, one more than 32 unsigned bits
// hold, while 300000000 fits but exceeds 268435455. Arguments are counted from 1 after the program
// name, so the byte 0xff after -p is argument 3. Option errors append their reason to the usage
// text, which therefore has no final line feed. Each row's name becomes part of the test name, so
// it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Driver, SendOnceFailure,
    ::testing::Values(
        Failure{"unknown_option", {"--nonserial", "-x"}, {}, program, "", usage + ": \"invalid argument\"\n", false},
        Failure{"missing_value", {"--cncip"}, {}, program, "", usage + ": \"usage: --cncip <CNC IP addrees>\"\n", false},
        Failure{"bad_number", {"-s", "-1"}, {}, program, "", usage + ": invalid digit found in string\n", false},
        Failure{"large_number", {"-l", "4294967296"}, {}, program, "",
                usage + ": number too large to fit in target type\n", false},
        Failure{"empty_number", {"-l", ""}, {}, program, "", usage + ": cannot parse integer from empty string\n", false},
        // Settings that cannot be used stop before the library is touched, in
        // every mode; the service passes an empty CNC_IP as an empty --cncip.
        Failure{"empty_address", {"--nonserial", "--cncip", ""}, {}, program, "", empty_address, false},
        Failure{"empty_address_bridge", {"-p", "/dev/null", "--cncip", ""}, {}, program, "", empty_address, false},
        Failure{"macro_run_too_large", {"-s", "1", "-l", "300000000"}, {}, program, "",
                "a list of 300000000 macro variables is too large (at most 268435455)\n", false},
        Failure{"argument_not_utf8", {"--nonserial", "-p", "\xff"}, {}, program, "",
                "an operation returned an error: argument 3 is not valid UTF-8\n", false},
        Failure{"missing_temp_txt", {"--nonserial"}, {}, "-", started,
                "an operation returned an error: temp.txt: No such file or directory\n", true},
        Failure{"temp_txt_not_utf8", {"--nonserial"}, {}, "%\nO1234\n\xc0\xaf\n%", started,
                "an operation returned an error: temp.txt: not valid UTF-8 at line 3, column 1 (byte 0xc0)\n", true},
        Failure{"refused", {"--nonserial", "--cncip", "10.9.9.9"}, {{"FOCAS_SIM_REFUSE", "10.9.9.9"}}, program, started,
                "an operation returned an error: \"CNC connect ...... Fail. ip=10.9.9.9, port=8193, handle=0\"\n",
                true},
        Failure{"library_not_started", {"--nonserial"}, {{"FOCAS_SIM_RC_STARTUPPROCESS", "-15"}}, program, "",
                "an operation returned an error: \"Statup focas proceess fail!\"\n", true},
        Failure{"send_refused",
                {"--nonserial"},
                {{"FOCAS_SIM_RC_DOWNLOAD4", "-16"}, {"FOCAS_SIM_ERR_NO", "12"}, {"FOCAS_SIM_ERR_DTNO", "-1"}},
                program,
                started +
                    "CncAdapter::download_file(): cnc_dwnstart4 ......  success\n"
                    "CncAdapter::download_file(): cnc_download4 ...... left size = 35\n",
                "an operation returned an error: \"CncAdapter::download_file(): cnc_download4 error. err_no=12, "
                "err_dtno=-1\"\n",
                true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(SendOnce, ADuplicateProgramIsRefusedAndKept) {
    write_file(dir_ / "temp.txt", program);
    // An assertion, since the second run has nothing to collide with unless this one stores O1234.
    ASSERT_EQ(run({"--nonserial"}).exit_status, 0);
    // The same program number with another body, so that the last check can tell a kept program
    // from an overwritten one.
    write_file(dir_ / "temp.txt", "%\nO1234 (OTHER)\nM30\n%\n");
    RunResult again = run({"--nonserial"});
    EXPECT_EQ(again.exit_status, 101);
    // The message has two lines, but the line feed between them is shown as an escape inside the
    // quotes, so the diagnostic stays on one line.
    EXPECT_EQ(again.err,
              "an operation returned an error: \"CncAdapter::download_file(): cnc_dwnend4 error. err_no=4, "
              "err_dtno=0\\nCncAdapter::download_file(): cnc_dwnend4 error.The same NC program has already been "
              "registered!\"\n");
    EXPECT_EQ(read_file(dir_ / "memory" / "O1234"), program);
}

TEST_F(SendOnce, ClosedStandardOutputIsASink) {
    write_file(dir_ / "temp.txt", program);
    // The files opened later must not take the free descriptor number and
    // receive the progress lines.
    RunResult r = run({"--nonserial"}, {}, Output::closed);
    // Output that has nowhere to go is no failure here, in contrast to the broken pipe below,
    // which ends in status 101.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_EQ(read_file(dir_ / "memory" / "O1234"), program);
}

TEST_F(SendOnce, BrokenPipeIsAFatalStop) {
    write_file(dir_ / "temp.txt", program);
    RunResult r = run({"--nonserial"}, {}, Output::broken_pipe);
    EXPECT_EQ(r.exit_status, 101);
    // Zero means that the program ended by its own exit and was not killed by SIGPIPE, the default
    // result of writing to a broken pipe.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "failed to write to standard output: Broken pipe\n");
    // The first line already failed, so nothing reached the controller.
    EXPECT_THAT(trace(), Not(HasSubstr("cnc_dwnstart4")));
}

}  // namespace
}  // namespace ncbridge::testing
