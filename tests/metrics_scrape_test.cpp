// The metrics files of two bridges in one folder, as the real
// prometheus-node-exporter serves them to Prometheus.
#include "service/bridge_stats.h"
#include "service/metrics_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace ncbridge {
namespace {

// Renders the statistics of two bridges into two files in a temporary folder and hands the folder
// to a script that does the scrape. The script's output and exit status decide the result: 77
// skips the test, 0 passes it, and the output must also hold one known series. The second bridge
// is there for its awkward device path.
TEST(MetricsScrape, NodeExporterServesEverySeriesOfEveryBridge) {
    char pattern[] = "/tmp/ncbridge-scrape-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;

    BridgeStats busy;
    busy.line_path = "/dev/ttyUSB0";
    busy.line_up = true;
    busy.controller_address = "192.168.1.20";
    busy.controller_up = true;
    busy.programs_received = 3;
    busy.programs_delivered = 2;
    busy.programs_rejected = {{"duplicate", 1}};
    busy.line_errors = {{"parity", 4}};
    busy.bytes_received = 1234;
    busy.last_program = "O0101";
    busy.last_delivery = std::chrono::system_clock::now();
    // A second bridge whose device path needs every kind of escape.
    BridgeStats odd;
    // Holds double quotes, a backslash, a line break and a byte that is not valid UTF-8.
    odd.line_path = "/dev/serial/by-id/usb-\"lathe\"\\2\n\xff";
    odd.controller_address = "10.0.0.7";

    ASSERT_TRUE(MetricsFile((folder / "ncbridge-ttyUSB0.prom").string()).write(render_metrics(busy, "0.1.0")).ok());
    ASSERT_TRUE(MetricsFile((folder / "ncbridge-serial-by\\x2did-lathe.prom").string())
                    .write(render_metrics(odd, "0.1.0"))
                    .ok());

    // Standard error joins standard output, because popen reads only the latter and a failure
    // should show both.
    const std::string command = "bash '" NCBRIDGE_SOURCE_DIR "/scripts/check-metrics-scrape.sh' '" + folder.string() +
                                "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads until the script closes its output, before pclose waits for it; a script blocked on a
    // full pipe would never end.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    const int status = ::pclose(pipe);
    // Comes before the assertions, which may leave the test early and would then leave the folder
    // behind.
    std::filesystem::remove_all(folder);

    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("ncbridge_programs_rejected_total{line=\"/dev/ttyUSB0\",reason=\"duplicate\"} 1"),
              std::string::npos)
        << output;
}

}  // namespace
}  // namespace ncbridge
