// The settings read from the environment.
#include "settings.h"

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
    const Case cases[] = {
        {nullptr, true, ""},
        {"1", true, ""},
        {"0", false, ""},
        {"", true, "NCBRIDGE_IDLE_NOTICE=\"\" is neither 0 nor 1: the \"Found no data!\" lines stay on\n"},
        {"off", true, "NCBRIDGE_IDLE_NOTICE=\"off\" is neither 0 nor 1: the \"Found no data!\" lines stay on\n"},
        {" 0", true, "NCBRIDGE_IDLE_NOTICE=\" 0\" is neither 0 nor 1: the \"Found no data!\" lines stay on\n"},
        {"0\n", true, "NCBRIDGE_IDLE_NOTICE=\"0\\n\" is neither 0 nor 1: the \"Found no data!\" lines stay on\n"},
    };
    testing::CapturedStderr stderr_;
    for (const Case& c : cases) {
        EXPECT_EQ(settings::idle_notices(c.value), c.on) << (c.value ? c.value : "unset");
        EXPECT_EQ(stderr_.take(), c.said);
    }
}

TEST(Settings, MetricsFileIsNamedByANonEmptyValue) {
    EXPECT_EQ(settings::metrics_file(nullptr), std::nullopt);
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
    const Case cases[] = {{nullptr, 1000, false}, {"", 1000, false}, {"0", 0, false},
                          {"25", 25, false},      {"-1", 1000, true}, {"many", 1000, true}};
    testing::CapturedStderr stderr_;
    for (const Case& c : cases) {
        EXPECT_EQ(settings::archive_keep(c.value), c.keep) << (c.value ? c.value : "unset");
        EXPECT_EQ(settings::rejected_keep(c.value), c.keep) << (c.value ? c.value : "unset");
        const std::string said = stderr_.take();
        if (c.said) {
            const std::string value = c.value;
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
    EXPECT_EQ(settings::line_settings("9600 8N1").value(), (serial::LineSettings{9600, 8, serial::Parity::none, 1}));
    const std::string accepted =
        " is not a line setting: write BAUD DATABITS PARITY STOPBITS, such as 9600 8N1 (baud a whole number from 1 to "
        "4294967295, data bits 7 or 8, parity N, E or O, stop bits 1 or 2)";
    const Result<serial::LineSettings> refused = settings::line_settings("9600 9N1");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description(), "NCBRIDGE_LINE_SETTINGS \"9600 9N1\"" + accepted);
    // Nothing in the value can break the line or hide in it.
    const Result<serial::LineSettings> hidden = settings::line_settings("9600 8N1\n\x1b[2J");
    ASSERT_FALSE(hidden.ok());
    EXPECT_EQ(hidden.error().description(), "NCBRIDGE_LINE_SETTINGS \"9600 8N1\\n\\u{1b}[2J\"" + accepted);
}

}  // namespace
}  // namespace ncbridge
