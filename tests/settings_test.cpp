// The settings read from the environment.
#include "settings.h"

#include "captured_stderr.h"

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

}  // namespace
}  // namespace ncbridge
