// The fleet page as a person sees it: three real bridges on
// pseudo-terminals (one delivering, one whose controller is away, one whose
// line is lost and which is stopped later) write their metrics files, beside
// made-up files for states a real bridge reaches only in minutes (a full
// disk, a controller that has declined downloads for 12 minutes, a mark that
// cannot be written); the real
// prometheus-node-exporter serves them, a real Prometheus scrapes it and
// serves consoles/ncbridge.html, and headless Chromium loads the page.
// Everything listens on the loopback only and is stopped at the end.
// Skipped where prometheus, prometheus-node-exporter or chromium is not
// installed.
#include "e2e_support.h"
#include "pseudo_terminal.h"
#include "service/bridge_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ncbridge::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const char* const chromium = "/usr/bin/chromium";

// The first of `names` found on the PATH; "" when none is.
std::string program_on_path(std::initializer_list<const char*> names) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (const char* name : names) {
        size_t start = 0;
        for (;;) {
            const size_t end = folders.find(':', start);
            const std::string candidate = folders.substr(start, end - start) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return "";
}

// A program the test started, in a process group of its own with
// everything it starts, its output in files.
class Process {
public:
    Process(const std::vector<std::string>& arguments, const std::filesystem::path& out,
            const std::filesystem::path& err) {
        std::vector<std::string> argv_text = arguments;
        std::vector<char*> argv;
        for (std::string& argument : argv_text) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ > 0) ::setpgid(pid_, pid_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
    }

    // Waits for the program to end by itself, for at most `timeout`; then
    // it is stopped. Its exit status, or -1 when it had to be stopped.
    int finish(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (running() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
        if (!running()) return exit_status_;
        stop();
        return -1;
    }

    // SIGTERM to the whole group, SIGKILL to what is left after 10 s.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        const auto deadline = Clock::now() + 10s;
        while (running() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
        ::kill(-pid_, SIGKILL);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

// A port on the loopback that nothing listens on now.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string url_encoded(const std::string& text) {
    std::string encoded;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += c;
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            encoded += escape;
        }
    }
    return encoded;
}

// The body of an HTTP GET on the loopback when the answer is 200 OK.
std::optional<std::string> http_get(int port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[8192];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    if (answer.rfind("HTTP/1.0 200", 0) != 0 && answer.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(250ms);
    }
    return true;
}

// The metrics file's name the packaged unit gives the bridge on `line`:
// the path below /dev, escaped as systemd escapes an instance name.
std::string metrics_file_name(const std::string& line) {
    std::string instance;
    for (char c : line.substr(std::string("/dev/").size())) {
        if (c == '-') instance += "\\x2d";
        else if (c == '/') instance += '-';
        else instance += c;
    }
    return "ncbridge-" + instance + ".prom";
}

// One bridge on its own pseudo-terminal, with its own working directory,
// virtual controller and metrics file.
class Bridge {
public:
    Bridge(const std::filesystem::path& root, const std::string& name, const std::filesystem::path& metrics,
           std::map<std::string, std::string> extra = {})
        : folder_(root / name) {
        std::filesystem::create_directories(folder_ / "work");
        options_.arguments = {"-p", pty.path};
        options_.environment = virtual_controller(folder_ / "memory", folder_ / "trace");
        options_.environment["NCBRIDGE_METRICS_FILE"] = (metrics / metrics_file_name(pty.path)).string();
        options_.environment["NCBRIDGE_IDLE_NOTICE"] = "0";
        for (auto& [key, value] : extra) options_.environment[key] = value;
        options_.working_directory = folder_ / "work";
        start();
    }
    // Starts it (again, after stop(), as the service manager restarts it).
    void start() {
        const int out = ::open((folder_ / "out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int err = ::open((folder_ / "err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        pid_ = spawn_ncbridge(options_, out, err);
        ::close(out);
        ::close(err);
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge() { stop(); }

    // As the service manager stops it; killed when it takes longer than 15 s.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 15s;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        pid_ = -1;
    }
    std::string output() const { return read_file(folder_ / "out") + read_file(folder_ / "err"); }

    PseudoTerminal pty;

private:
    std::filesystem::path folder_;
    RunOptions options_;
    pid_t pid_ = -1;
};

// The metrics file a running bridge on `line` writes in `state`, rendered
// as the bridge renders it.
std::string made_up_metrics(const std::string& line, BridgeStats state) {
    state.line_path = line;
    state.line_up = true;
    state.controller_address = "10.0.0.9";
    state.controller_up = true;
    state.controller_since = std::chrono::system_clock::now() - 1h;
    return render_metrics(state, "0.1.0");
}

// `metrics` with delivery waiting for a delivered program's mark to be
// written, whether or not this build's bridge names that reason itself.
std::string waiting_for_mark(std::string metrics, const std::string& line) {
    const std::string series = "ncbridge_delivery_waiting{line=\"" + line + "\",reason=";
    const size_t mark = metrics.find(series + "\"mark\"} 0\n");
    if (mark != std::string::npos) return metrics.replace(mark + series.size() + 8, 1, "1");
    const size_t refused = metrics.find(series + "\"refused\"} 0\n");
    return metrics.insert(refused, series + "\"mark\"} 1\n");
}

// A day of history for the made-up bridges, in OpenMetrics text for
// promtool's backfill: a sample a minute up to `end`, as node_exporter on
// `instance` would have served them. Deliveries come in the working hours;
// only `rejecting` had rejections.
std::string day_of_history(const std::vector<std::string>& lines, const std::string& rejecting,
                           const std::string& instance, std::time_t end) {
    std::string text;
    size_t bridge = 0;
    for (const std::string& line : lines) {
        const std::string labels = "{instance=\"" + instance + "\",job=\"node\",line=\"" + line + "\"}";
        std::string delivered, rejected, line_up;
        double delivered_count = 0, rejected_count = 0;
        for (std::time_t at = end - 24 * 3600; at <= end; at += 60) {
            const int minute_of_day = static_cast<int>((at / 60) % (24 * 60));
            const bool working = minute_of_day >= 6 * 60 && minute_of_day < 22 * 60;
            if (working && (minute_of_day + static_cast<int>(bridge) * 7) % 23 == 0) ++delivered_count;
            if (working && line == rejecting && minute_of_day % 347 == 0) ++rejected_count;
            const std::string when = " " + std::to_string(at) + "\n";
            delivered += "ncbridge_programs_delivered_total" + labels + " " + std::to_string(delivered_count) + when;
            rejected += "ncbridge_programs_rejected_total" + labels.substr(0, labels.size() - 1) +
                        ",reason=\"damaged\"} " + std::to_string(rejected_count) + when;
            line_up += "ncbridge_line_up" + labels + " 1" + when;
        }
        text += delivered + rejected + line_up;
        ++bridge;
    }
    return text + "# EOF\n";
}

// A page beside the fleet page that opens it at 1280x800 and writes where
// each row's attention cell is, and whether the page is wider than its
// window: "LINE left right top bottom" per row, in the order shown, then
// "window WIDTH HEIGHT SCROLLWIDTH".
const char* const layout_probe = R"(<!doctype html>
<html><body style="margin:0">
<iframe id="page" src="ncbridge.html" style="width:1280px;height:800px;border:0"></iframe>
<pre id="layout">not measured</pre>
<script>
document.getElementById("page").addEventListener("load", function () {
  var doc = this.contentDocument, win = this.contentWindow, lines = [];
  doc.querySelectorAll("tr.bridge").forEach(function (row) {
    var cell = row.querySelector("td.attention-reasons").getBoundingClientRect();
    lines.push(row.getAttribute("data-line") + " " + Math.round(cell.left) + " " + Math.round(cell.right) + " " +
               Math.round(cell.top) + " " + Math.round(cell.bottom));
  });
  lines.push("window " + win.innerWidth + " " + win.innerHeight + " " + doc.documentElement.scrollWidth);
  document.getElementById("layout").textContent = lines.join("\n");
});
</script>
</body></html>
)";

// The rows of the bridges table in the page, by the line they show.
std::map<std::string, std::string> rows_by_line(const std::string& page) {
    std::map<std::string, std::string> rows;
    for (size_t at = page.find("<tr class=\"bridge"); at != std::string::npos;
         at = page.find("<tr class=\"bridge", at + 1)) {
        const std::string row = page.substr(at, page.find("</tr>", at) - at);
        const size_t line = row.find("data-line=\"");
        if (line == std::string::npos) continue;
        const size_t start = line + std::string("data-line=\"").size();
        rows[row.substr(start, row.find('"', start) - start)] = row;
    }
    return rows;
}

std::string nc_program(const std::string& number) { return "%\n" + number + " (FLEET)\nG00 X0 Y0\nM30\n%"; }

TEST(FleetPage, ShowsEveryBridgeItsStateAndWhichNeedAttention) {
    const std::string prometheus = program_on_path({"prometheus"});
    const std::string promtool = program_on_path({"promtool"});
    const std::string exporter = program_on_path({"prometheus-node-exporter", "node_exporter"});
    if (prometheus.empty() || promtool.empty() || exporter.empty() || ::access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "the fleet page test needs prometheus, prometheus-node-exporter and " << chromium
                     << " (Debian packages prometheus, prometheus-node-exporter, chromium); not tried";
    }
    const TempDir dir;
    const std::filesystem::path metrics = dir / "metrics";
    std::filesystem::create_directories(metrics);
    std::filesystem::create_directories(dir / "console-libraries");
    // Installed as the README says: linked into the server's console folder.
    std::filesystem::create_directories(dir / "consoles");
    std::filesystem::create_symlink(NCBRIDGE_SOURCE_DIR "/consoles/ncbridge.html", dir / "consoles" / "ncbridge.html");
    write_file(dir / "consoles" / "fleet-layout.html", layout_probe);

    // Three bridges on one computer: one delivering, one whose controller is
    // switched off, one whose line will be lost.
    const std::filesystem::path controller_off = dir / "controller-off";
    write_file(controller_off, "");
    Bridge lathe(dir.path(), "lathe", metrics);
    Bridge mill(dir.path(), "mill", metrics, {{"FOCAS_SIM_OFFLINE", controller_off.string()}});
    Bridge saw(dir.path(), "saw", metrics);
    for (const Bridge* bridge : {&lathe, &mill, &saw}) {
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(metrics / metrics_file_name(bridge->pty.path)); }))
            << bridge->output();
    }

    const int exporter_port = free_loopback_port();
    const int prometheus_port = free_loopback_port();
    ASSERT_GT(exporter_port, 0);
    ASSERT_GT(prometheus_port, 0);
    write_file(dir / "prometheus.yml", "global:\n  scrape_interval: 1s\n"
                                       "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                                       "      - targets: ['127.0.0.1:" + std::to_string(exporter_port) + "']\n");
    // Made-up bridges; their box's /var, which holds /var/lib/ncbridge,
    // has 4 KiB free.
    const std::string by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    std::vector<std::string> healthy;
    for (int i = 70; i < 85; ++i) healthy.push_back("/dev/ttyS" + std::to_string(i));
    const auto make_up = [&](const std::string& line, const BridgeStats& state) {
        write_file(metrics / metrics_file_name(line), made_up_metrics(line, state));
    };
    const auto make_up_all = [&] {
        const auto now = std::chrono::system_clock::now();
        BridgeStats disk_full;
        disk_full.storage_failing = true;
        disk_full.held_programs = 2;
        disk_full.held_bytes = 600;
        disk_full.outbox_programs = 1;
        disk_full.oldest_waiting = now - 12min - 30s;
        disk_full.delivery_waiting = DeliveryWait::declined;
        make_up("/dev/ttyS90", disk_full);
        BridgeStats mark;
        mark.outbox_programs = 1;
        mark.oldest_waiting = now - 1min;
        write_file(metrics / metrics_file_name("/dev/ttyS91"),
                   waiting_for_mark(made_up_metrics("/dev/ttyS91", mark), "/dev/ttyS91"));
        // A bridge on a line named by id, as the README recommends: a long
        // name, on a disk that is full.
        make_up(by_id, disk_full);
        // One whose start failed, and fifteen that are fine.
        write_file(metrics / metrics_file_name("/dev/ttyS92"),
                   render_start_failure("/dev/ttyS92", "0.1.0", "Failed to open port /dev/ttyS92: No such file or directory",
                                        now));
        for (size_t i = 0; i < healthy.size(); ++i) {
            BridgeStats fine;
            fine.programs_delivered = 3;
            fine.last_delivery = now - std::chrono::minutes(4 + 7 * i);
            fine.last_program = "O" + std::to_string(2000 + 17 * i);
            make_up(healthy[i], fine);
        }
        // What the exporter's systemd collector says of two services that do
        // not start: one whose bridge never ran, and the one whose start
        // failed (which its own row shows already).
        write_file(metrics / "systemd.prom",
                   "node_systemd_unit_state{name=\"ncbridge@ttyS93.service\",state=\"activating\",type=\"notify\"} 1\n"
                   "node_systemd_unit_state{name=\"ncbridge@ttyS92.service\",state=\"activating\",type=\"notify\"} 1\n"
                   "node_systemd_unit_state{name=\"ncbridge@ttyS70.service\",state=\"activating\",type=\"notify\"} 0\n");
        write_file(metrics / "filesystems.prom",
                   "node_filesystem_avail_bytes{device=\"/dev/sda1\",fstype=\"ext4\",mountpoint=\"/\"} 5e+10\n"
                   "node_filesystem_avail_bytes{device=\"/dev/sda2\",fstype=\"ext4\",mountpoint=\"/var\"} 4096\n");
    };
    make_up_all();

    // A day of history for the made-up bridges that are fine and the one
    // named by id, backfilled as promtool does, up to a quarter of an hour
    // ago.
    {
        std::vector<std::string> with_history = healthy;
        with_history.push_back(by_id);
        write_file(dir / "history.om", day_of_history(with_history, by_id, "127.0.0.1:" + std::to_string(exporter_port),
                                                      std::time(nullptr) - 15 * 60));
        Process backfill({promtool, "tsdb", "create-blocks-from", "openmetrics", (dir / "history.om").string(),
                          (dir / "prometheus-data").string()},
                         dir / "backfill.out", dir / "backfill.err");
        ASSERT_EQ(backfill.finish(120s), 0) << read_file(dir / "backfill.err");
    }

    Process node_exporter({exporter, "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port),
                           "--collector.disable-defaults", "--collector.textfile",
                           "--collector.textfile.directory=" + metrics.string()},
                          dir / "exporter.out", dir / "exporter.err");
    Process server({prometheus, "--config.file=" + (dir / "prometheus.yml").string(),
                    "--storage.tsdb.path=" + (dir / "prometheus-data").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port),
                    "--web.console.templates=" + (dir / "consoles").string(),
                    "--web.console.libraries=" + (dir / "console-libraries").string(), "--log.level=warn"},
                   dir / "prometheus.out", dir / "prometheus.err");
    const auto logs = [&] {
        return "prometheus: " + read_file(dir / "prometheus.err") + "\nexporter: " + read_file(dir / "exporter.err");
    };
    // The first value of a query's answer.
    const auto value_of = [&](const std::string& query) -> std::optional<double> {
        const std::optional<std::string> answer =
            http_get(prometheus_port, "/api/v1/query?query=" + url_encoded(query));
        if (!answer) return std::nullopt;
        const size_t value = answer->find("\"value\":[");
        if (value == std::string::npos) return std::nullopt;
        const size_t quote = answer->find('"', answer->find(',', value));
        return std::strtod(answer->c_str() + quote + 1, nullptr);
    };
    const auto line_of = [](const Bridge& bridge) { return "{line=\"" + bridge.pty.path + "\"}"; };

    // Each bridge scraped a few times before anything happens, so that the
    // counters' increases are seen.
    ASSERT_TRUE(eventually([&] { return value_of("count(count_over_time(ncbridge_line_up[1m]) >= 3)") == 21; }))
        << logs();

    lathe.pty.send(nc_program("O1001"));
    mill.pty.send("%\nO3\n(\xc3\x28)\n%");  // not UTF-8: rejected without the controller
    mill.pty.send(nc_program("O2002"));     // waits for the controller
    saw.pty.hang_up();
    ASSERT_TRUE(eventually([&] {
        return value_of("round(sum(increase(ncbridge_programs_delivered_total" + line_of(lathe) + "[24h])))") == 1 &&
               value_of("round(sum(increase(ncbridge_programs_rejected_total" + line_of(mill) + "[24h])))") == 1 &&
               value_of("ncbridge_outbox_programs" + line_of(mill)) == 1 &&
               value_of("ncbridge_line_up" + line_of(saw)) == 0 &&
               value_of("count(ncbridge_last_program_info" + line_of(lathe) + ")") == 1;
    })) << logs() << "\nlathe: " << lathe.output() << "\nmill: " << mill.output() << "\nsaw: " << saw.output();

    const std::string consoles = "http://127.0.0.1:" + std::to_string(prometheus_port) + "/consoles/";
    const auto browse = [&](const std::string& what, const std::vector<std::string>& extra,
                            const std::string& page_name = "ncbridge.html") {
        std::vector<std::string> arguments = {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                              "--no-first-run", "--disable-background-networking",
                                              "--disable-component-update", "--disable-sync",
                                              "--user-data-dir=" + (dir / ("chromium-" + what)).string(),
                                              // The graphs' data arrives before the page is taken.
                                              "--virtual-time-budget=10000"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(consoles + page_name);
        std::filesystem::create_directories(dir / ("chromium-" + what));
        Process browser(arguments, dir / (what + ".out"), dir / (what + ".err"));
        return browser.finish(90s);
    };
    // The made-up files as fresh as a running bridge keeps its own.
    make_up_all();
    ASSERT_TRUE(eventually([&] {
        return value_of("time() - max(node_textfile_mtime_seconds{file=~\".*/ncbridge-(ttyS9[012]|serial-.*).prom\"})") < 30;
    })) << logs();
    ASSERT_EQ(browse("dom", {"--dump-dom"}), 0) << read_file(dir / "dom.err");
    const std::string page = read_file(dir / "dom.out");
    std::filesystem::remove(NCBRIDGE_FLEET_PAGE_PNG);
    EXPECT_EQ(browse("screenshot", {"--hide-scrollbars", "--window-size=1280,1440",
                                    "--screenshot=" NCBRIDGE_FLEET_PAGE_PNG}),
              0)
        << read_file(dir / "screenshot.err");
    EXPECT_EQ(read_file(NCBRIDGE_FLEET_PAGE_PNG).substr(0, 8), "\x89PNG\r\n\x1a\n") << "the screenshot is a PNG";

    const std::map<std::string, std::string> rows = rows_by_line(page);
    ASSERT_EQ(rows.size(), 23u) << page;
    // Those that need attention first.
    bool others_began = false;
    for (size_t at = page.find("<tr class=\"bridge"); at != std::string::npos; at = page.find("<tr class=\"bridge", at + 1)) {
        const bool attention = page.compare(at, 27, "<tr class=\"bridge attention") == 0;
        EXPECT_FALSE(attention && others_began) << "a row needing attention below one that does not:\n" << page.substr(at, 300);
        others_began = others_began || !attention;
    }
    for (const auto& [line, row] : rows) {
        EXPECT_THAT(row, Not(::testing::ContainsRegex("[0-9][.][0-9]+m?s|[0-9]m [0-9]"))) << "times as ncbridge-status shows them";
    }
    const std::string& delivering = rows.at(lathe.pty.path);
    EXPECT_THAT(delivering, ::testing::StartsWith("<tr class=\"bridge\" ")) << "no attention";
    EXPECT_THAT(delivering, HasSubstr("<td class=\"line-state good\">up</td>"));
    EXPECT_THAT(delivering, HasSubstr("<td class=\"controller good\" title=\"127.0.0.1\">up</td>"));
    EXPECT_THAT(delivering, ::testing::ContainsRegex("<td class=\"waiting number\">0</td>"));
    EXPECT_THAT(delivering, ::testing::ContainsRegex("<span class=\"program\">O1001</span> <span class=\"when muted\">"
                                                     "[0-9]+[sm] ago</span>"));
    EXPECT_THAT(delivering, ::testing::ContainsRegex("<td class=\"delivered number\"><a [^>]*>1</a></td>"));
    EXPECT_THAT(delivering, ::testing::ContainsRegex("<td class=\"rejected number\"><a [^>]*>0</a></td>"));
    EXPECT_THAT(delivering, HasSubstr("<td class=\"attention-reasons bad\"></td>"));

    const std::string& away = rows.at(mill.pty.path);
    EXPECT_THAT(away, ::testing::StartsWith("<tr class=\"bridge attention\" "));
    EXPECT_THAT(away, HasSubstr("<td class=\"line-state good\">up</td>"));
    EXPECT_THAT(away, ::testing::ContainsRegex("<td class=\"controller warning\" title=\"127.0.0.1\">away <span "
                                               "class=\"since\">[0-9]+[sm]</span></td>"));
    EXPECT_THAT(away, ::testing::ContainsRegex("<td class=\"waiting number warning\">1 <span class=\"since\">"));
    EXPECT_THAT(away, HasSubstr("<td class=\"last-delivered\">-</td>"));
    EXPECT_THAT(away, ::testing::ContainsRegex("<td class=\"rejected number bad\"><a [^>]*>1</a></td>"));
    EXPECT_THAT(away, HasSubstr("<span class=\"attention-mark\" title=\"needs attention\">!</span>1 rejected in 24 h"));

    const std::string& lost = rows.at(saw.pty.path);
    EXPECT_THAT(lost, ::testing::StartsWith("<tr class=\"bridge attention\" "));
    EXPECT_THAT(lost, HasSubstr("<td class=\"line-state bad\">lost</td>"));
    EXPECT_THAT(lost, HasSubstr("<td class=\"controller good\" title=\"127.0.0.1\">up</td>"));
    EXPECT_THAT(lost, HasSubstr("<span class=\"attention-mark\" title=\"needs attention\">!</span>line lost</td>"));

    const std::string& disk_full = rows.at("/dev/ttyS90");
    EXPECT_THAT(disk_full, ::testing::StartsWith("<tr class=\"bridge attention\" "));
    EXPECT_THAT(disk_full, HasSubstr("!</span>disk full: 2 programs held in memory, controller declines downloads for "
                                     "12m</td>"));
    EXPECT_THAT(rows.at("/dev/ttyS91"), HasSubstr("!</span>mark cannot be written: delivery paused</td>"));
    const std::string& long_name = rows.at(by_id);
    EXPECT_THAT(long_name, HasSubstr("<td class=\"line\" title=\"" + by_id + "\">/dev/serial/by\xE2\x80\xA6" "5BI-if00-port0</td>"))
        << "shortened in the middle, whole on hover";
    EXPECT_THAT(long_name, HasSubstr("!</span>disk full: 2 programs held in memory"));
    const std::string& failed = rows.at("/dev/ttyS92");
    EXPECT_THAT(failed, ::testing::StartsWith("<tr class=\"bridge attention\" "));
    EXPECT_THAT(failed, HasSubstr("!</span>start failed: Failed to open port /dev/ttyS92: No such file or directory</td>"));
    EXPECT_THAT(failed, Not(HasSubstr("stopped")));
    size_t failed_rows = 0;
    for (size_t at = page.find("data-line=\"/dev/ttyS92\""); at != std::string::npos;
         at = page.find("data-line=\"/dev/ttyS92\"", at + 1)) {
        ++failed_rows;
    }
    EXPECT_EQ(failed_rows, 1u) << "its service not starting is no second row";
    EXPECT_THAT(rows.at("/dev/ttyS93"),
                HasSubstr("!</span>never reported: ncbridge@ttyS93.service activating for 5m</td>"));

    EXPECT_THAT(page, ::testing::ContainsRegex("<p class=\"summary bad\">23 bridges:\\s+7 need attention</p>"));

    // At 1280x800 the page is no wider than its window, and the attention
    // cell of the bridge named by id is in view.
    ASSERT_EQ(browse("layout", {"--dump-dom", "--window-size=1400,1000"}, "fleet-layout.html"), 0)
        << read_file(dir / "layout.err");
    const std::string layout_dom = read_file(dir / "layout.out");
    const size_t layout_at = layout_dom.find("<pre id=\"layout\">");
    ASSERT_NE(layout_at, std::string::npos) << layout_dom;
    std::istringstream layout(layout_dom.substr(layout_at + 17, layout_dom.find("</pre>", layout_at) - layout_at - 17));
    std::map<std::string, std::vector<int>> cells;
    for (std::string name; layout >> name;) {
        std::vector<int> numbers(name == "window" ? 3 : 4);
        for (int& number : numbers) layout >> number;
        cells[name] = numbers;
    }
    ASSERT_EQ(cells.count("window"), 1u) << layout_dom;
    EXPECT_EQ(cells["window"][0], 1280);
    EXPECT_LE(cells["window"][2], 1280) << "the page is wider than its window";
    ASSERT_EQ(cells.count(by_id), 1u) << layout_dom;
    EXPECT_GE(cells[by_id][0], 0);
    EXPECT_LE(cells[by_id][1], 1280);
    EXPECT_LE(cells[by_id][3], 800) << "the attention cell of " << by_id << " is below the view";
    // Both graphs were drawn, a curve for each bridge.
    size_t legends = 0;
    for (size_t at = page.find("class=\"rickshaw_legend"); at != std::string::npos;
         at = page.find("class=\"rickshaw_legend", at + 1)) {
        ++legends;
    }
    EXPECT_EQ(legends, 2u) << page;
    EXPECT_THAT(page, Not(HasSubstr("No timeseries returned")));
    EXPECT_THAT(page, Not(HasSubstr("Error loading data")));

    // A restart: the bridge has delivered nothing since, and the page still
    // names its last delivery.
    lathe.stop();
    lathe.start();
    ASSERT_TRUE(eventually([&] {
        return value_of("ncbridge_stopped" + line_of(lathe)) == 0 &&
               value_of("count(ncbridge_last_program_info" + line_of(lathe) + ")") == std::nullopt;
    })) << logs() << lathe.output();
    ASSERT_EQ(browse("dom-restarted", {"--dump-dom"}), 0) << read_file(dir / "dom-restarted.err");
    EXPECT_THAT(rows_by_line(read_file(dir / "dom-restarted.out"))[lathe.pty.path],
                ::testing::ContainsRegex("<span class=\"program\">O1001</span> <span class=\"when muted\">[0-9]+[sm] ago</span>"));

    // The bridge on the lost line stops, and its last file, which says so,
    // is five minutes old: the exporter still serves it, the page says
    // since when it is stopped, not that its line is lost.
    saw.stop();
    const std::filesystem::path saw_file = metrics / metrics_file_name(saw.pty.path);
    const std::time_t five_minutes_ago = std::time(nullptr) - 300;
    const timespec times[2] = {{five_minutes_ago, 0}, {five_minutes_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, saw_file.c_str(), times, 0), 0);
    ASSERT_TRUE(eventually([&] {
        return value_of("time() - max(node_textfile_mtime_seconds{file=~\".*/" + saw_file.filename().string() +
                        "\"})") > 240;
    })) << logs();
    ASSERT_EQ(browse("dom-stale", {"--dump-dom"}), 0) << read_file(dir / "dom-stale.err");
    const std::string stale = rows_by_line(read_file(dir / "dom-stale.out"))[saw.pty.path];
    EXPECT_THAT(stale, ::testing::StartsWith("<tr class=\"bridge attention\" "));
    EXPECT_THAT(stale, HasSubstr("<td class=\"line-state muted\">-</td>"));
    EXPECT_THAT(stale, ::testing::ContainsRegex("<span class=\"attention-mark\" title=\"needs attention\">!</span>"
                                                "stopped for 5m</td>"));
}

}  // namespace
}  // namespace ncbridge::testing
