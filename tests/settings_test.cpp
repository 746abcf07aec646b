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

}  // namespace
}  // namespace ncbridge
