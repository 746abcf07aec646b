// The settings read from the environment.
#include "ncbridge/settings.h"

#include "captured_stderr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ncbridge {
namespace {

TEST(Settings, IdleNoticesAreOffOnlyForZero) {
    struct Case {
        const char* value;
        bool on;
        const char* said;
    };
    // The match is exact: a space before or a newline after the 0 makes it an unknown value, which
    // leaves the notices on and is reported. The newline is shown as \n, so the report stays on
    // one line.
    const Case cases[] = {
        {nullptr, true, ""},
        {"1", true, ""},
        {"0", false, ""},
        {"", true, "NCBRIDGE_IDLE_NOTICE=\"\" is neither 0 nor 1: the \"Found no data!\" lines stay on\n"},
        {"off", true, "NCBRIDGE_IDLE_NOTICE=\"off\" is neither 0 nor 1: the \"Found no data!\" lines stay on\n"},
        {" 0", true, "NCBRIDGE_IDLE_NOTICE=\" 0\" is neither 0 nor 1: the \"Found no data!\" lines stay on\n"},
        {"0\n", true, "NCBRIDGE_IDLE_NOTICE=\"0\\n\" is neither 0 nor 1: the \"Found no data!\" lines stay on\n"},
    };
    // The capture has to exist before the first call, or that call's output would miss it.
    testing::CapturedStderr stderr_;
    for (const Case& c : cases) {
        EXPECT_EQ(settings::idle_notices(c.value), c.on) << (c.value ? c.value : "unset");
        // Taking the output in each round empties it, so a row is compared with its own line and
        // not with those of earlier rows.
        EXPECT_EQ(stderr_.take(), c.said);
    }
}

TEST(Settings, MetricsFileIsNamedByANonEmptyValue) {
    EXPECT_EQ(settings::metrics_file(nullptr), std::nullopt);
    // An empty value means the same as an unset one, no metrics file, rather than a file with an
    // empty name.
    EXPECT_EQ(settings::metrics_file(""), std::nullopt);
    EXPECT_EQ(settings::metrics_file("/var/lib/prometheus/node-exporter/ncbridge-ttyUSB0.prom"),
              "/var/lib/prometheus/node-exporter/ncbridge-ttyUSB0.prom");
}

TEST(Settings, FolderRetentionsAreNumbersOfProgramsWithADefault) {
    struct Case {
        const char* value;
        size_t keep;
        bool said;
    };
    // An empty value gives the default silently, as if unset. "0" is a number in its own right and
    // keeps 0 programs, while "-1" and "many" fall back to 1000 with a report.
    const Case cases[] = {{nullptr, 1000, false}, {"", 1000, false}, {"0", 0, false},
                          {"25", 25, false},      {"-1", 1000, true}, {"many", 1000, true}};
    testing::CapturedStderr stderr_;
    for (const Case& c : cases) {
        // Both settings go through the same table. The archive call comes first because the
        // expected text below has its line first.
        EXPECT_EQ(settings::archive_keep(c.value), c.keep) << (c.value ? c.value : "unset");
        EXPECT_EQ(settings::rejected_keep(c.value), c.keep) << (c.value ? c.value : "unset");
        const std::string said = stderr_.take();
        if (c.said) {
            // A row that expects a report needs a non-null value, since a std::string cannot be
            // built from a null pointer.
            const std::string value = c.value;
            // The regex has to match the whole output, so exactly these two lines may appear, with
            // whatever reason stands in the parentheses. The value goes into the pattern
            // unescaped, so a new row with regex characters in it would need escaping.
            EXPECT_THAT(said, ::testing::MatchesRegex("NCBRIDGE_ARCHIVE_KEEP=\"" + value +
                                                      "\" is not a number of programs \\(.*\\): archive/ keeps 1000\n"
                                                      "NCBRIDGE_REJECTED_KEEP=\"" + value +
                                                      "\" is not a number of programs \\(.*\\): rejected/ keeps 1000\n"));
        } else {
            EXPECT_EQ(said, "");
        }
    }
}

TEST(Settings, LineSettingsAreTheDefaultUnlessSetAndAnUnusableValueIsOneLineToStopWith) {
    EXPECT_EQ(settings::line_settings(nullptr).value(), serial::LineSettings{});
    EXPECT_EQ(settings::line_settings("").value(), serial::LineSettings{});
    // The extra parentheses keep the commas within the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(settings::line_settings("9600 8N1").value(), (serial::LineSettings{9600, 8, serial::Parity::none, 1}));
    const std::string accepted =
        " is not a line setting: write BAUD DATABITS PARITY STOPBITS, such as 9600 8N1 (baud a whole number from 1 to "
        "4294967295, data bits 7 or 8, parity N, E or O, stop bits 1 or 2)";
    // Nine data bits lie outside the 7 or 8 allowed. Unlike the notices and retentions above, a
    // bad value here gives an error instead of falling back to the default.
    const Result<serial::LineSettings> refused = settings::line_settings("9600 9N1");
    // This has to stop the test on failure, because the next line reads an error that exists only
    // in a refused result.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description(), "NCBRIDGE_LINE_SETTINGS \"9600 9N1\"" + accepted);
    // Nothing in the value can break the line or hide in it.
    const Result<serial::LineSettings> hidden = settings::line_settings("9600 8N1\n\x1b[2J");
    ASSERT_FALSE(hidden.ok());
    EXPECT_EQ(hidden.error().description(), "NCBRIDGE_LINE_SETTINGS \"9600 8N1\\n\\u{1b}[2J\"" + accepted);
}

TEST(Settings, TheParityCheckIsTheBridgeOrTheLineAndAnUnusableValueIsOneLineToStopWith) {
    using serial::ParityChecker;
    // Unset and empty both give automatic, the choice that depends on the kind of device, as the
    // refusal text below describes.
    EXPECT_EQ(settings::parity_checker(nullptr).value(), ParityChecker::automatic);
    EXPECT_EQ(settings::parity_checker("").value(), ParityChecker::automatic);
    EXPECT_EQ(settings::parity_checker("bridge").value(), ParityChecker::bridge);
    EXPECT_EQ(settings::parity_checker("line").value(), ParityChecker::line);
    // Case and spaces count here: "Bridge" and " line" are refused, though the silences below
    // accept spaces around their numbers.
    for (const char* value : {"Bridge", " line", "uart", "0"}) {
        const Result<ParityChecker> refused = settings::parity_checker(value);
        ASSERT_FALSE(refused.ok()) << value;
        EXPECT_EQ(refused.error().description(),
                  "NCBRIDGE_PARITY_CHECK \"" + std::string(value) +
                      "\" is not a parity check: write bridge or line, or leave it empty for the bridge on a serial "
                      "port and the line on a pseudo-terminal");
    }
}

TEST(Settings, SilencesAreTheDefaultsUnlessSetAndAnUnusableValueIsOneLineToStopWith) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // The limits named in these texts are tried from both sides below: 100 and 60000 are taken, 99
    // and 60001 refused, and likewise 1 and 3600 against 0 and 3601.
    const std::string end_refused =
        " is not a silence: write a whole number of milliseconds from 100 to 60000";
    const std::string incomplete_refused = " is not a silence: write a whole number of seconds from 1 to 3600";
    struct Case {
        const char* end;
        const char* incomplete;
        // Rows that are refused leave both silences as {}, since they are compared only when the
        // values are taken.
        milliseconds end_silence;  // when taken
        seconds incomplete_silence;
        std::string refused;  // the line to stop with; "" when taken
    };
    // The two silences are checked together. An unset incomplete silence is 10 s, or the end
    // silence rounded up to whole seconds if that is longer: 12001 ms gives 13 s. A set one may
    // equal the end silence, as 1000 ms and 1 s do, but 1 s against 1500 ms is refused with 2 as
    // the smallest value. When both are unusable, the end silence is the one reported.
    const Case cases[] = {
        {nullptr, nullptr, milliseconds(500), seconds(10), ""},
        {"", "", milliseconds(500), seconds(10), ""},
        {"3000", nullptr, milliseconds(3000), seconds(10), ""},
        {"100", "1", milliseconds(100), seconds(1), ""},
        {"60000", "3600", milliseconds(60000), seconds(3600), ""},
        {" 750\t", " 20 ", milliseconds(750), seconds(20), ""},
        {"1000", "1", milliseconds(1000), seconds(1), ""},
        // Unset, the incomplete silence is never shorter than the end silence.
        {"30000", nullptr, milliseconds(30000), seconds(30), ""},
        {"12001", "", milliseconds(12001), seconds(13), ""},
        {"99", nullptr, {}, {}, "NCBRIDGE_END_SILENCE_MS \"99\"" + end_refused},
        {"60001", nullptr, {}, {}, "NCBRIDGE_END_SILENCE_MS \"60001\"" + end_refused},
        {"-500", nullptr, {}, {}, "NCBRIDGE_END_SILENCE_MS \"-500\"" + end_refused},
        {"+500", nullptr, {}, {}, "NCBRIDGE_END_SILENCE_MS \"+500\"" + end_refused},
        {"500ms", nullptr, {}, {}, "NCBRIDGE_END_SILENCE_MS \"500ms\"" + end_refused},
        {"0.5", nullptr, {}, {}, "NCBRIDGE_END_SILENCE_MS \"0.5\"" + end_refused},
        {"99999999999", nullptr, {}, {}, "NCBRIDGE_END_SILENCE_MS \"99999999999\"" + end_refused},
        {" ", nullptr, {}, {}, "NCBRIDGE_END_SILENCE_MS \" \"" + end_refused},
        {"5\n00", nullptr, {}, {}, "NCBRIDGE_END_SILENCE_MS \"5\\n00\"" + end_refused},
        {nullptr, "0", {}, {}, "NCBRIDGE_INCOMPLETE_SILENCE_S \"0\"" + incomplete_refused},
        {nullptr, "3601", {}, {}, "NCBRIDGE_INCOMPLETE_SILENCE_S \"3601\"" + incomplete_refused},
        {nullptr, "10s", {}, {}, "NCBRIDGE_INCOMPLETE_SILENCE_S \"10s\"" + incomplete_refused},
        {"bad", "bad", {}, {}, "NCBRIDGE_END_SILENCE_MS \"bad\"" + end_refused},
        {"3000", "2", {}, {},
         "NCBRIDGE_INCOMPLETE_SILENCE_S \"2\" is shorter than NCBRIDGE_END_SILENCE_MS (3000 ms): write a whole "
         "number of seconds from 3 to 3600"},
        {"1500", "1", {}, {},
         "NCBRIDGE_INCOMPLETE_SILENCE_S \"1\" is shorter than NCBRIDGE_END_SILENCE_MS (1500 ms): write a whole "
         "number of seconds from 2 to 3600"},
    };
    for (const Case& c : cases) {
        // Null pointers are replaced by "unset" before joining, because a std::string cannot be
        // made from them.
        const std::string what = std::string(c.end ? c.end : "unset") + " / " + (c.incomplete ? c.incomplete : "unset");
        const Result<FramerTimes> times = settings::framer_times(c.end, c.incomplete);
        // The refusal text doubles as the switch: an empty one marks a row whose values are taken.
        if (c.refused.empty()) {
            // The error is read only if the assertion fails, as the streamed message is not
            // evaluated otherwise.
            ASSERT_TRUE(times.ok()) << what << ": " << times.error().description();
            EXPECT_EQ(times.value().end_silence, c.end_silence) << what;
            EXPECT_EQ(times.value().incomplete_silence, c.incomplete_silence) << what;
        } else {
            ASSERT_FALSE(times.ok()) << what;
            EXPECT_EQ(times.error().description(), c.refused) << what;
        }
    }
}

}  // namespace
}  // namespace ncbridge
