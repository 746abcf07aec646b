// Every record in the systemd journal, with the real parts: real bridges on
// two "boxes", each a real systemd-journald in this test's own mount and
// host-name namespace (its own /run, host name and machine id), their
// journal files gathered in one folder as systemd-journal-remote keeps them,
// and read back with the real journalctl and with ncbridge-status --journal.
#include "serial_bridge_fixture.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <random>

namespace ncbridge::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

const char* const journald = "/lib/systemd/systemd-journald";
const char* const journal_remote = "/lib/systemd/systemd-journal-remote";
// The address ncbridge delivers to when --cncip is not given.
const char* const controller = "127.0.0.1";

std::string command_output(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string output;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string status_command(const std::vector<std::string>& arguments) {
    std::string command = NCBRIDGE_STATUS_EMULATOR;
    command += " " + quoted(NCBRIDGE_STATUS_BINARY);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    return command_output(command);
}

std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        Json parsed = Json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

std::string new_machine_id() {
    std::random_device random;
    std::string id;
    for (int i = 0; i < 32; ++i) id += "0123456789abcdef"[random() % 16];
    return id;
}

class JournalBridge : public SerialBridge {
protected:
    void SetUp() override {
        if (::access(journald, X_OK) != 0 || ::access(journal_remote, X_OK) != 0 ||
            command_output("command -v journalctl").empty()) {
            GTEST_SKIP() << "systemd-journald, systemd-journal-remote (package systemd-journal-remote) or journalctl "
                            "is not installed";
        }
        // A namespace of this process alone: the machine's /run, host name
        // and journal are never touched.
        if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("journal-test", "/run", "tmpfs", 0, "mode=0755") != 0) {
            GTEST_SKIP() << "no mount namespace of its own (needs root or CAP_SYS_ADMIN): " << std::strerror(errno);
        }
        std::filesystem::create_directories(gathered());
    }

    void TearDown() override {
        SerialBridge::TearDown();
        stop_journald();
    }

    std::filesystem::path gathered() const { return dir_.path() / "remote"; }

    // The box's journald: its host name and machine id, an empty journal.
    void start_box(const std::string& box) {
        ASSERT_EQ(::sethostname(box.data(), box.size()), 0);
        machine_id_ = new_machine_id();
        const std::filesystem::path id_file = dir_ / ("machine-id-" + box);
        write_file(id_file, machine_id_ + "\n");
        if (bound_machine_id_) ::umount("/etc/machine-id");
        ASSERT_EQ(::mount(id_file.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        bound_machine_id_ = true;
        std::filesystem::remove_all("/run/log");
        std::filesystem::remove_all("/run/systemd");
        journald_ = ::fork();
        ASSERT_GE(journald_, 0);
        if (journald_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(journald, journald, nullptr);
            ::_exit(127);
        }
        const auto deadline = Clock::now() + 30s;
        while (!std::filesystem::exists("/run/systemd/journal/socket")) {
            ASSERT_LT(Clock::now(), deadline) << "journald did not start";
            std::this_thread::sleep_for(20ms);
        }
    }

    // Stops the box's journald and gathers its journal as `box`.journal.
    void gather_box(const std::string& box) {
        stop_journald();
        const std::filesystem::path journal = std::filesystem::path("/run/log/journal") / machine_id_ / "system.journal";
        ASSERT_TRUE(std::filesystem::exists(journal));
        std::filesystem::copy_file(journal, gathered() / (box + ".journal"));
    }

    void stop_journald() {
        if (journald_ <= 0) return;
        ::kill(journald_, SIGTERM);
        int status = 0;
        ::waitpid(journald_, &status, 0);
        journald_ = -1;
    }

    // Waits until transfers.log holds `count` records.
    std::vector<Json> wait_for_records(size_t count) {
        const auto deadline = Clock::now() + 60s;
        std::vector<Json> records;
        while ((records = json_lines(read_file(dir_ / "work" / "transfers.log"))).size() < count &&
               Clock::now() < deadline) {
            watch_for(50ms);
        }
        return records;
    }

    // The bridge's working directory and controller memory moved aside, so
    // the next box begins afresh.
    void set_box_aside(const std::string& box) {
        stop();
        std::filesystem::rename(dir_ / "work", dir_ / ("work-" + box));
        std::filesystem::rename(dir_ / "memory", dir_ / ("memory-" + box));
    }

    void run_bridge() {
        start_and_wait_until_reading();
    }

    pid_t journald_ = -1;
    std::string machine_id_;
    bool bound_machine_id_ = false;
};

std::string field(const Json& entry, const char* name) {
    auto found = entry.find(name);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string("(none)");
}

// What a run of real bridges on two boxes records, in transfers.log and in
// the journal, field by field; the look-up across both boxes' journals; a
// record sent twice shown once.
TEST_F(JournalBridge, EveryRecordOfTwoBoxesIsInTheirJournalsAndOneLookUpFindsThemAcrossBoth) {
    const std::string program = nc_program("O0101", 2);
    start_box("box-a");
    run_bridge();
    pty_.send(program);
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    pty_.send("%\nO3\n(\xc3\x28)\n%");
    pty_.send(program);
    const std::vector<Json> box_a = wait_for_records(3);
    ASSERT_EQ(box_a.size(), 3u) << err_;
    set_box_aside("box-a");
    gather_box("box-a");

    start_box("box-b");
    run_bridge();
    pty_.send(program);
    const std::vector<Json> box_b = wait_for_records(1);
    ASSERT_EQ(box_b.size(), 1u) << err_;
    set_box_aside("box-b");
    gather_box("box-b");

    // Every record, with its fields, in its box's journal, in its order.
    for (const auto& [box, records] : {std::pair{"box-a", box_a}, std::pair{"box-b", box_b}}) {
        const std::string file = (gathered() / (std::string(box) + ".journal")).string();
        const std::vector<Json> entries =
            json_lines(command_output("journalctl --file " + quoted(file) + " SYSLOG_IDENTIFIER=ncbridge -o json"));
        ASSERT_EQ(entries.size(), records.size()) << box;
        for (size_t i = 0; i < records.size(); ++i) {
            const Json& record = records[i];
            const Json& entry = entries[i];
            SCOPED_TRACE(std::string(box) + ": " + record.dump());
            EXPECT_EQ(field(entry, "_HOSTNAME"), box);
            EXPECT_EQ(field(entry, "NCBRIDGE_PROGRAM"), record["program"].get<std::string>());
            EXPECT_EQ(field(entry, "NCBRIDGE_OUTCOME"), record["outcome"].get<std::string>());
            EXPECT_EQ(field(entry, "NCBRIDGE_REASON"), record["reason"].is_null() ? "(none)" : record["reason"]);
            EXPECT_EQ(field(entry, "NCBRIDGE_SHA256"), record["sha256"].get<std::string>());
            EXPECT_EQ(field(entry, "NCBRIDGE_BYTES"), std::to_string(record["bytes"].get<uint64_t>()));
            EXPECT_EQ(field(entry, "NCBRIDGE_KEPT_AS"), record["kept_as"].is_null() ? "(none)" : record["kept_as"]);
            EXPECT_EQ(field(entry, "NCBRIDGE_SOURCE"), "line");
            EXPECT_EQ(field(entry, "NCBRIDGE_TIME"), record["time"].get<std::string>());
            EXPECT_EQ(field(entry, "NCBRIDGE_LINE"), pty_.path);
            EXPECT_EQ(field(entry, "NCBRIDGE_CONTROLLER"), controller);
            EXPECT_EQ(field(entry, "NCBRIDGE_RECORD").size(), 32u);
            const bool delivered = record["outcome"] == "delivered";
            EXPECT_EQ(field(entry, "MESSAGE_ID"),
                      delivered ? "12c100d0faad435988838e14aba549c6" : "88f9062f1662424586218b1c587552c3");
            EXPECT_EQ(field(entry, "PRIORITY"), delivered ? "6" : "4");
            EXPECT_THAT(field(entry, "MESSAGE"), HasSubstr(delivered ? "Delivered program O" : "Rejected program O"));
        }
    }

    // One look-up across both boxes' journals.
    const std::vector<Json> found = json_lines(status_command({"--journal", gathered().string() + "/", "O0101", "--json"}));
    ASSERT_EQ(found.size(), 3u);
    std::multiset<std::string> seen;
    for (const Json& transfer : found) {
        seen.insert(transfer["box"].get<std::string>() + " " + transfer["outcome"].get<std::string>());
        EXPECT_EQ(transfer["line"], pty_.path);
        EXPECT_EQ(transfer["controller"], controller);
        EXPECT_EQ(transfer["bridge"], "work");
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"box-a delivered", "box-a rejected", "box-b delivered"}));
    EXPECT_GE(found[0]["time"].get<std::string>(), found[1]["time"].get<std::string>());
    EXPECT_GE(found[1]["time"].get<std::string>(), found[2]["time"].get<std::string>());

    // Box A's records of O0101 come again, as new entries (as a bridge sends
    // them again after a crash: the same fields, a second later), in a
    // file that systemd-journal-remote writes from the export format: the
    // journal holds them twice, ncbridge-status shows them once.
    const std::string again = (gathered() / "again.journal").string();
    command_output("journalctl --file " + quoted((gathered() / "box-a.journal").string()) +
                   " NCBRIDGE_PROGRAM=O0101 -o export | awk -F= "
                   "'/^__CURSOR=/ { next } /^__(REALTIME|MONOTONIC)_TIMESTAMP=/ { printf \"%s=%.0f\\n\", $1, $2 + 1000000; next } "
                   "{ print }' | " + journal_remote +
                   " --output=" + quoted(again) + " -");
    ASSERT_TRUE(std::filesystem::exists(again));
    EXPECT_EQ(json_lines(command_output("journalctl -D " + quoted(gathered().string()) + " NCBRIDGE_PROGRAM=O0101 -o json"))
                  .size(),
              5u);
    EXPECT_EQ(json_lines(status_command({"--journal", gathered().string() + "/", "O0101", "--json"})).size(), 3u);

    // journalctl -x explains a rejection from the package's message catalog,
    // made the catalog of this namespace alone.
    ASSERT_EQ(::mount("catalog", "/usr/lib/systemd/catalog", "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(::mount("catalog-database", "/var/lib/systemd", "tmpfs", 0, nullptr), 0);
    std::filesystem::copy_file(NCBRIDGE_SOURCE_DIR "/packaging/ncbridge.catalog",
                               "/usr/lib/systemd/catalog/ncbridge.catalog");
    EXPECT_EQ(command_output("journalctl --update-catalog"), "");
    const std::string explained = command_output("journalctl -x --no-pager --file " +
                                                 quoted((gathered() / "box-a.journal").string()) +
                                                 " NCBRIDGE_REASON=duplicate");
    EXPECT_THAT(explained, HasSubstr("Subject: NC program O0101 rejected: duplicate"));
    EXPECT_THAT(explained, HasSubstr("the controller holds a program of this number already"));

    // The rejections, as a table for people: the box, line and controller
    // of each, once.
    const std::string rejected = status_command({"--journal", gathered().string() + "/", "--rejected", "--since", "2000-01-01"});
    EXPECT_THAT(rejected, HasSubstr("BOX"));
    EXPECT_EQ(count_of(rejected, "box-a"), 2u) << rejected;
    EXPECT_EQ(count_of(rejected, "on " + pty_.path + " to " + controller), 2u) << rejected;
    EXPECT_THAT(rejected, HasSubstr("2 rejected since 2000-01-01 00:00"));
    EXPECT_THAT(rejected, HasSubstr("not_utf8"));
    EXPECT_THAT(rejected, HasSubstr("duplicate"));
    // A duplicate's detail names the first delivery on a line of its own.
    EXPECT_THAT(rejected, HasSubstr("err_dtno=0\n  CncAdapter::download_file()")) << rejected;
}

// Outside systemd there is no journal socket: the bridge runs and records
// as before, and says nothing of a journal.
TEST_F(JournalBridge, WithoutAJournalSocketTheBridgeRunsAsBefore) {
    ASSERT_FALSE(std::filesystem::exists("/run/systemd/journal/socket"));
    run_bridge();
    pty_.send(nc_program("O0202", 2));
    ASSERT_TRUE(wait_for(out_, downloaded)) << err_;
    const std::vector<Json> records = wait_for_records(1);
    ASSERT_EQ(records.size(), 1u) << err_;
    EXPECT_EQ(records[0]["outcome"], "delivered");
    stop();
    EXPECT_THAT(err_, ::testing::Not(HasSubstr("journal")));
}

}  // namespace
}  // namespace ncbridge::testing
