// The macro export as a user runs it: ncbridge -s N -l M against the virtual
// controller, checked by its standard output, standard error, exit status
// and macro.txt byte for byte.
#include "e2e_support.h"
#include "macro/macro_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <vector>

namespace ncbridge::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Runs the real program in a temporary folder and compares what it leaves behind with tables of
// expected results. MacroExport writes the controller's variables, starts ncbridge and reads back
// the trace of the calls the virtual controller saw. Two parameterised suites build on it, one for
// exports that succeed and one for runs that stop early; two further tests cover a target that
// cannot be written and a lack of memory. The last test calls macror_to_file directly, because it
// needs exact control of the file's length.
const std::string started = "Statup focas proceess success.\n\n";
const std::string read_done = "CncAdapter::read_macro(): reads the custom macro variables success.\n";
const std::string stop = "an operation returned an error: ";
// The doubled backslash puts a backslash and an "n" into the expected text, not a line break, so
// the diagnostic stays on one line.
const std::string number_refused = "\"Data number error\\nCustom macro variable number(s_no) is wrong.\"\n";

// The size is what is still to be read when a call is made, not what the call brought: three
// variables served two at a time print 3 and then 1.
std::string left(uint32_t size) {
    return "CncAdapter::read_macro(): cnc_rdmacror2 ...... left size = " + std::to_string(size) + "\n";
}

// Standard output of a whole export whose reads were each served in one call.
std::string export_out(uint32_t count, const std::string& list) {
    // With a count of 0 no variable of the list is read, so its left-size line is missing, yet the
    // success line and an empty list still appear. The left(1) after the list belongs to the
    // separate read of variable 503.
    return started + (count == 0 ? "" : left(count)) + read_done + list + "\n" + left(1) + read_done;
}

class MacroExport : public ::testing::Test {
protected:
    RunResult run(std::vector<std::string> arguments, const std::string& variables,
                  const std::map<std::string, std::string>& settings = {}) {
        // Succeeds as well when the folder already exists.
        std::filesystem::create_directories(dir_ / "memory");
        write_file(dir_ / "memory" / "macro_vars.txt", variables);
        RunOptions options;
        options.arguments = std::move(arguments);
        options.environment = virtual_controller(dir_ / "memory", dir_ / "trace");
        // Applied after the defaults of virtual_controller, so a case can replace one of them as
        // well as add to them.
        for (const auto& [name, value] : settings) options.environment[name] = value;
        // The program writes macro.txt into its working directory, so this is what makes
        // macro_txt() point at the right file.
        options.working_directory = dir_.path();
        return run_ncbridge(options);
    }
    // The variable reads the controller saw, as "number count".
    std::vector<std::string> reads() const {
        std::vector<std::string> calls;
        std::istringstream in(read_file(dir_ / "trace"));
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find(" number=");
            // rfind with position 0 matches at the start of the line only, which keeps other calls
            // in the trace out. The kept text starts after the space, as in "number=100 count=3".
            if (line.rfind("cnc_rdmacror2 ", 0) == 0 && at != std::string::npos) calls.push_back(line.substr(at + 1));
        }
        return calls;
    }
    std::filesystem::path macro_txt() const { return dir_ / "macro.txt"; }

    TempDir dir_;
};

// One successful run. The arguments must end with "-s N -l M", since the test counts back from the
// end to find N.
struct Export {
    const char* name;
    std::vector<std::string> arguments;
    std::string variables;  // the controller's macro_vars.txt
    std::map<std::string, std::string> settings;
    std::string existing;  // macro.txt before the run; empty for none
    // Has to equal M in the arguments: it decides which left-size line and which first read are
    // expected.
    uint32_t count;
    // The list on standard output keeps the digits that macro.txt rounds away: -0.1234 stays as it
    // is here but is -0.123 in the file.
    std::string list;
    // One line per value with three decimals, then X with the count and Y with variable 503, which
    // is not cut to three decimals. For 0.0625 and a 503 of 0.1 that is "0.062" and "Y0.1". No
    // line break follows the Y line.
    std::string file;
};

// GoogleTest finds this function through the type's namespace and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const Export& c, std::ostream* os) { *os << c.name; }

class MacroExportRun : public MacroExport, public ::testing::WithParamInterface<Export> {};

TEST_P(MacroExportRun, PrintsTheListAndWritesMacroTxt) {
    const Export& c = GetParam();
    if (!c.existing.empty()) write_file(macro_txt(), c.existing);
    RunResult r = run(c.arguments, c.variables, c.settings);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, export_out(c.count, c.list));
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_EQ(read_file(macro_txt()), c.file);

    std::vector<std::string> expected_reads;
    if (c.count != 0) {
        // Third from the end is N: in "-s 100 -l 3" that is index 4 - 3 = 1, and with --nonserial
        // in front it is index 5 - 3 = 2.
        expected_reads.push_back("number=" + c.arguments[c.arguments.size() - 3] + " count=" + std::to_string(c.count));
    }
    // Variable 503 is read last in every case, even when the list is empty.
    expected_reads.push_back("number=503 count=1");
    EXPECT_THAT(reads(), ElementsAreArray(expected_reads));
}

const std::string basic_variables = "100 1\n101 2.5\n102 -0.1234\n503 7\n";

// Each case's arguments end with "-s N -l M".
INSTANTIATE_TEST_SUITE_P(
    Driver, MacroExportRun,
    ::testing::Values(
        Export{"three_from_100", {"-s", "100", "-l", "3"}, basic_variables, {}, "", 3, "[1.0, 2.5, -0.1234]",
               "1.000\n2.500\n-0.123\nX3\nY7"},
        Export{"three_from_100_nonserial", {"--nonserial", "-s", "100", "-l", "3"}, basic_variables, {}, "", 3,
               "[1.0, 2.5, -0.1234]", "1.000\n2.500\n-0.123\nX3\nY7"},
        // Nothing of the old, longer file may remain at the end.
        Export{"replaces_a_longer_file", {"-s", "1", "-l", "2"}, "1 -1\n2 0.0625\n503 0.1\n", {},
               "old contents\n" + std::string(4000, '9') + "\n", 2, "[-1.0, 0.0625]", "-1.000\n0.062\nX2\nY0.1"},
        Export{"none", {"-s", "100", "-l", "0"}, basic_variables, {}, "1.000\n2.000\nX2\nY3", 0, "[]", "X0\nY7"},
        Export{"magnitudes_and_signs",
               {"-s", "100", "-l", "6"},
               "100 1e16\n101 -1.5e16\n102 1e-5\n103 0.0001\n104 -0\n105 -0.0004\n503 1e20\n",
               {},
               "",
               6,
               "[1e16, -1.5e16, 1e-5, 0.0001, -0.0, -0.0004]",
               "10000000000000000.000\n-15000000000000000.000\n0.000\n0.000\n-0.000\n-0.000\nX6\n"
               "Y100000000000000000000"},
        Export{"not_a_number_and_infinities", {"-s", "7", "-l", "5"}, "7 nan\n8 -nan\n9 inf\n10 -inf\n11 infinity\n503 -nan\n",
               {}, "", 5, "[NaN, NaN, inf, -inf, inf]", "NaN\nNaN\ninf\n-inf\ninf\nX5\nYNaN"},
        Export{"infinite_503", {"-s", "7", "-l", "1"}, "7 -0.5\n503 -inf\n", {}, "", 1, "[-0.5]", "-0.500\nX1\nY-inf"},
        // The run ends on the last 32-bit variable number without wrapping.
        Export{"up_to_the_32_bit_limit", {"-s", "4294967293", "-l", "3"}, "4294967293 1\n4294967295 -2\n503 -0\n",
               {{"FOCAS_SIM_MACRO_LAST", "4294967295"}}, "", 3, "[1.0, 0.0, -2.0]", "1.000\n0.000\n-2.000\nX3\nY-0"}),
    [](const auto& test) { return std::string(test.param.name); });

// One run that must fail. The settings steer the virtual controller; out and err are compared
// whole, so out also tells how far the run came before it stopped.
struct Stop {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> settings;
    std::string out;
    std::string err;
};

void PrintTo(const Stop& c, std::ostream* os) { *os << c.name; }

class MacroExportStop : public MacroExport, public ::testing::WithParamInterface<Stop> {};

TEST_P(MacroExportStop, EndsWithOneDiagnosticAndLeavesMacroTxtAlone) {
    const Stop& c = GetParam();
    const std::string old = "1.000\n2.000\nX2\nY3";
    // Written before the run, so that a file which is truncated or replaced too early is noticed.
    write_file(macro_txt(), old);
    RunResult r = run(c.arguments, basic_variables, c.settings);
    EXPECT_EQ(r.exit_status, 101);
    // The program must end by itself with its own status, not be killed by a signal.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(macro_txt()), old);
    // No case answers "call again": every read shows as one left-size line.
    size_t left_lines = 0;
    // Stepping at past the start of each match lets the next find move on; the loop ends when find
    // returns npos.
    for (size_t at = 0; (at = r.out.find("left size = ", at)) != std::string::npos; ++at) ++left_lines;
    EXPECT_EQ(reads().size(), left_lines);
}

// The read limits can be traced by hand. From 999998 with two variables per call, the first call
// brings 999998 and 999999, and the second, with one left, asks for 1000000 and is refused; hence
// left(3) and left(1). For the list size, 268435456 is the first count over the limit named in the
// message.
INSTANTIATE_TEST_SUITE_P(
    Driver, MacroExportStop,
    ::testing::Values(
        Stop{"variable_0", {"-s", "0", "-l", "2"}, {}, started + left(2), stop + number_refused},
        Stop{"past_the_last_variable", {"-s", "999998", "-l", "3"}, {{"FOCAS_SIM_MACRO_CHUNK", "2"}},
             started + left(3) + left(1), stop + number_refused},
        // The run would need a variable beyond 4294967295: refused before a
        // library that serves one variable per call is asked for variable 0.
        Stop{"past_the_32_bit_limit", {"-s", "4294967295", "-l", "2"},
             {{"FOCAS_SIM_MACRO_LAST", "4294967295"}, {"FOCAS_SIM_MACRO_CHUNK", "1"}}, started,
             stop + number_refused},
        Stop{"no_custom_macro_option", {"-s", "100", "-l", "3"}, {{"FOCAS_SIM_RC_RDMACROR2", "6"}}, started + left(3),
             stop + "\"CncAdapter::read_macro(): cnc_rdmacror2 error.\\nCncAdapter::read_macro(): No custom macro "
                    "option\"\n"},
        Stop{"length_refused", {"-s", "100", "-l", "3"}, {{"FOCAS_SIM_RC_RDMACROR2", "2"}}, started + left(3),
             stop + "\"Data block length error\\nThe number of custom macro variables(*num) is 0 or less.\"\n"},
        Stop{"other_code",
             {"--nonserial", "-s", "100", "-l", "3"},
             {{"FOCAS_SIM_RC_RDMACROR2", "-16"}, {"FOCAS_SIM_ERR_NO", "5"}, {"FOCAS_SIM_ERR_DTNO", "-3"}},
             started + left(3),
             stop + "\"CncAdapter::read_macro(): cnc_rdmacror2 error. err_no=5, err_dtno=-3\"\n"},
        Stop{"variable_503_refused", {"-s", "100", "-l", "3"}, {{"FOCAS_SIM_MACRO_LAST", "502"}},
             started + left(3) + read_done + "[1.0, 2.5, -0.1234]\n" + left(1), stop + number_refused},
        Stop{"variable_503_refused_after_none", {"-s", "100", "-l", "0"}, {{"FOCAS_SIM_MACRO_LAST", "502"}},
             started + read_done + "[]\n" + left(1), stop + number_refused},
        // Known before the library starts: no start-up line.
        Stop{"list_too_large", {"-s", "100", "-l", "268435456"}, {}, "",
             "a list of 268435456 macro variables is too large (at most 268435455)\n"},
        Stop{"largest_count", {"-s", "4294967295", "-l", "4294967295"}, {}, "",
             "a list of 4294967295 macro variables is too large (at most 268435455)\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// A directory in the file's place makes it impossible to open for writing. Standard output is
// complete all the same, so the file is written only after both the list and variable 503 have
// been read.
TEST_F(MacroExport, AMacroTxtThatCannotBeWrittenIsAFatalStop) {
    std::filesystem::create_directory(macro_txt());
    RunResult r = run({"-s", "100", "-l", "3"}, basic_variables);
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.out, export_out(3, "[1.0, 2.5, -0.1234]"));
    EXPECT_EQ(r.err, stop + "macro.txt: Is a directory\n");
}

TEST_F(MacroExport, RunningOutOfMemoryIsAFatalStop) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
    // Sets the run up by hand because run() has no way to pass an address space limit.
    std::filesystem::create_directories(dir_ / "memory");
    RunOptions options;
    // 200000000 is below the limit of 268435455, so the run passes the size check and fails at the
    // allocation itself.
    options.arguments = {"-s", "1", "-l", "200000000"};  // a list of 1.6 GB
    options.environment = virtual_controller(dir_ / "memory", dir_ / "trace");
    options.working_directory = dir_.path();
    options.address_space_limit = 1000000000;
    RunResult r = run_ncbridge(options);
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.signal, 0);
    // No left-size line follows the start-up line, so memory runs out before the first read is
    // announced.
    EXPECT_EQ(r.out, started);
    EXPECT_EQ(r.err, "out of memory\n");
    EXPECT_FALSE(std::filesystem::exists(macro_txt()));
}

// The file goes out through a fixed buffer; the X line and a Y line of the
// longest plain form must fit however full the buffer already is. The first
// line's length moves the end of the value lines across the last bytes of a
// 64 KiB buffer.
TEST(MacrorToFile, TheLastLinesFitWhereverTheBufferStands) {
    TempDir dir;
    const std::string file = (dir / "macro.txt").string();
    const double longest_plain = -2.2250738585072014e-308;
    const std::string y_line = "Y-0." + std::string(307, '0') + "22250738585072014";
    for (int digits = 0; digits <= 8; ++digits) {
        // The count is chosen for the buffer's edge. The first line has 6 + digits bytes and the
        // other 10865 have 6 each, 65196 + digits in all. With the 12 bytes of the X line and the
        // 328 of the Y line, the file is exactly 65536 bytes for digits 0 and 8 bytes longer for
        // digits 8.
        std::vector<double> values(10866, 0.0);
        values[0] = std::stod("1e" + std::to_string(digits));
        std::string expected = "1" + std::string(static_cast<size_t>(digits), '0') + ".000\n";
        for (size_t i = 1; i < values.size(); ++i) expected += "0.000\n";
        expected += "X4294967295\n" + y_line;

        // The count passed here need not match the number of values; the largest 32-bit number
        // gives the longest X line.
        ASSERT_TRUE(macror_to_file(file.c_str(), values, 4294967295u, longest_plain).ok());
        EXPECT_EQ(read_file(file), expected) << "first line with " << digits << " zeros";
    }
}

}  // namespace
}  // namespace ncbridge::testing
