// ncbridge-status run as a user runs it, over folders laid out as the
// packaged services leave them: metrics files of chosen ages, written as the
// bridge writes them, and transfer logs live, rotated and compressed.
#include "service/bridge_stats.h"
#include "e2e_support.h"
#include "serial_bridge_fixture.h"
#include "service/transfer_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

// These tests start the built ncbridge-status as a child process and check its output, its error
// text and its exit status. Most of them first lay out a temporary metrics folder and state
// folder, with files made by the bridge's own formatting functions and then aged or spoilt, and
// pass both folders on the command line. The others run a real bridge against a virtual controller
// and look at what it leaves while running, stopped, failing to start or on a full disk. Output
// meant for scripts goes through a small JSON reader kept here. Expected times are computed in
// UTC, as the child is given that time zone.
extern char** environ;

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::system_clock;
using Seconds = std::chrono::seconds;

// --- running the program -----------------------------------------------------

struct Outcome {
    // Everything the program wrote to standard output, byte for byte; through a terminal the line
    // ends arrive as "\r\n".
    std::string out;
    std::string err;
    // Stays -1 when the program did not exit by itself, for example when it was killed at the
    // deadline, so it matches no status the tests expect.
    int exit_status = -1;
};

// Names to set for the run; nullopt removes a name. Times are read in UTC,
// as the expectations below compute them.
using Environment = std::map<std::string, std::optional<std::string>>;

// Decides what the child gets as descriptor 1. Standard error is a pipe in both cases, so the two
// texts can be checked apart.
enum class Stdout { pipe, terminal };

// Who runs it: the test's own user, or nobody (uid and gid 65534, no
// supplementary groups), who may read only what everyone may.
enum class User { test, nobody };

// Runs the program once and waits for its end. Arguments and environment are prepared first, then
// the child is forked with its output on a pipe or pseudo-terminal, and the parent reads both
// outputs until they close before it collects the exit status. Trouble in between is recorded as a
// test failure rather than thrown. `columns` matters for a terminal only.
Outcome run_status(const std::vector<std::string>& arguments, Stdout stdout_kind = Stdout::pipe,
                   Environment changes = {}, User user = User::test, unsigned short columns = 80) {
    std::vector<std::string> argv_text;
    // setpriv changes the user and then executes the rest of the list in its own place, so it must
    // stand before the emulator and the program. The full path is needed because execve does not
    // search PATH.
    if (user == User::nobody) argv_text = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::string emulator = NCBRIDGE_STATUS_EMULATOR;
    // An emulator takes the program as its first argument, so it goes in just before the binary;
    // without one the binary itself is what is executed.
    if (!emulator.empty()) argv_text.push_back(emulator);
    argv_text.push_back(NCBRIDGE_STATUS_BINARY);
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());

    // The test's own environment is the base and the changes are laid over it. A map keeps one
    // value for each name, so a change replaces a value instead of adding a second entry.
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Split at the first '=', since a value may hold more of them: "A=b=c" becomes the name A
        // with the value "b=c". An entry without '=' is left out.
        const size_t equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // try_emplace leaves a name alone that the caller has already set. TZ and NO_COLOR therefore
    // get these defaults only when a test says nothing about them, and the result does not hang on
    // the settings of whoever runs the tests.
    changes.try_emplace("TZ", "UTC");
    changes.try_emplace("NO_COLOR", std::nullopt);
    for (const auto& [name, value] : changes) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    // The pointers lead into the strings of argv_text and env_text, so both lists must be complete
    // by now: a later push_back could move the strings and leave the pointers dangling. It is all
    // done before the fork, so the child has nothing to allocate.
    std::vector<char*> argv, envp;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    // The parent reads from out_read and err_ends[0]; the child writes to out_write and
    // err_ends[1].
    int out_read = -1, out_write = -1, err_ends[2];
    if (stdout_kind == Stdout::terminal) {
        winsize size{};
        // The size is set while the terminal is opened, so it is in place before the child can ask
        // for it. A test that passes 70 columns gets a terminal 70 wide.
        size.ws_row = 24;
        size.ws_col = columns;
        if (::openpty(&out_read, &out_write, nullptr, nullptr, &size) != 0) ADD_FAILURE() << "openpty failed";
        ::fcntl(out_read, F_SETFD, FD_CLOEXEC);
        ::fcntl(out_write, F_SETFD, FD_CLOEXEC);
    } else {
        int ends[2];
        // Close-on-exec keeps these descriptors out of the program. The copies that dup2 makes as
        // 1 and 2 do not carry the flag and stay open, so the program holds just its standard
        // streams.
        if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
        out_read = ends[0];
        out_write = ends[1];
    }
    if (::pipe2(err_ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";

    const pid_t child = ::fork();
    // From here to execve the child makes plain system calls only. If execve fails it leaves
    // through _exit with 127, which neither flushes the output buffers copied from the test nor
    // runs its exit handlers.
    if (child == 0) {
        // With /dev/null as input, a read from standard input ends at once instead of waiting on
        // the terminal of whoever runs the tests.
        const int null_input = ::open("/dev/null", O_RDONLY);
        ::dup2(null_input, 0);
        ::dup2(out_write, 1);
        ::dup2(err_ends[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_write);
    ::close(err_ends[1]);

    Outcome outcome;
    // Each open end is paired with the text it feeds. Both are read in one loop: reading one to
    // its end first could leave the child blocked on the other once that pipe is full. The end of
    // file can arrive because the parent has just closed its own copies of the writing ends.
    std::vector<std::pair<int, std::string*>> open_ends = {{out_read, &outcome.out}, {err_ends[0], &outcome.err}};
    // One limit for the whole run, not for each wait. The steady clock is used so that setting the
    // system time cannot stretch or cut it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!open_ends.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // After the limit the child is killed and the loop left with ends still open; they are
        // closed and the child is reaped below as in a normal run. What was read so far stays in
        // the outcome for the failure message.
        if (left <= 0ms) {
            ADD_FAILURE() << "ncbridge-status did not end";
            ::kill(child, SIGKILL);
            break;
        }
        std::vector<pollfd> waits;
        // Built anew in each round, so that index i means the same end in `waits` as in
        // `open_ends`, also after one was removed.
        for (const auto& [fd, sink] : open_ends) waits.push_back({fd, POLLIN, 0});
        if (::poll(waits.data(), waits.size(), static_cast<int>(left.count())) < 0 && errno == EINTR) continue;
        // Goes backwards because an end may be erased on the way: erasing index 1 leaves index 0
        // in its place, while going forwards would shift the ends not yet looked at.
        for (size_t i = waits.size(); i-- > 0;) {
            // Any event counts, not only POLLIN: a closed writing side may show as POLLHUP alone,
            // and just the read that follows tells that the end has come.
            if (waits[i].revents == 0) continue;
            char buffer[4096];
            // One read for each event, at most 4096 bytes; what is left makes the next poll return
            // at once. A read broken off by a signal leaves the end in the list to be tried again.
            const ssize_t got = ::read(waits[i].fd, buffer, sizeof buffer);
            // A terminal whose other side has closed reads EIO: the end.
            if (got > 0) open_ends[i].second->append(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR) open_ends.erase(open_ends.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    ::close(out_read);
    ::close(err_ends[0]);
    int status = 0;
    // A signal may interrupt the wait. Without the retry the child would stay unreaped and its
    // status unknown.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    return outcome;
}

// Counts occurrences that do not overlap: "aa" is found once in "aaa", because the search goes on
// behind each find. `part` must not be empty, or the search would not advance.
size_t count_of_text(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The line ends are cut off, and one at the very end of the text makes no further line: "a\nb\n"
// gives two lines. The tests count on this when they compare the number of lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The row of the table that starts with `first_cell`, with the lines of
// reasons under it joined to it by a space.
std::string row_of(const std::string& table, const std::string& first_cell) {
    std::string row;
    for (const std::string& line : lines_of(table)) {
        // Only lines indented by two spaces belong to the row above them, and only once the row
        // has been found, so the reasons under another bridge's row are passed over.
        if (!row.empty() && line.rfind("  ", 0) == 0) {
            row += " " + line.substr(line.find_first_not_of(' '));
        } else if (!row.empty()) {
            // The next line that is not indented is another row or the summary, so this row is
            // complete.
            break;
        } else if (line.rfind(first_cell + " ", 0) == 0) {
            // The space after the cell is part of the match: looking for "b" must not find the row
            // of "bravo".
            row = line;
        }
    }
    // A missing row gives a text that fits none of the expected patterns and says in the failure
    // message what was looked for.
    return row.empty() ? "(no row for " + first_cell + ")" : row;
}

// --- fixtures ---------------------------------------------------------------

Clock::time_point now_in_seconds() { return std::chrono::floor<Seconds>(Clock::now()); }

// Whole days since the epoch begin at midnight UTC, so rounding down to days is enough. It agrees
// with the program's own idea of today only because run_status sets TZ to UTC.
Clock::time_point utc_midnight(Clock::time_point now) {
    const auto days = std::chrono::floor<std::chrono::days>(now);
    return Clock::time_point(days);
}

// Uses gmtime_r, so the time zone of the test process plays no part. The result must fit into 64
// bytes with its terminator; strftime returns 0 for a longer one, which gives an empty string.
std::string utc_text(Clock::time_point time, const char* format) {
    std::time_t seconds = Clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

// What Machine::add_bridge writes for one bridge. The defaults describe a healthy one that
// reported just now, so a case names only what differs from that. Ages are given as distances
// before the `now` passed to add_bridge.
struct BridgeFixture {
    // Names the metrics file and the working directory, and the line as /dev/ followed by it; the
    // program is expected to show it in the first column.
    std::string instance;
    bool line_up = true;
    bool controller_up = true;
    // How long the controller has been in its state, as a newer bridge
    // writes it; nullopt for a bridge that does not.
    std::optional<Seconds> controller_for = 1h;
    uint64_t waiting = 0;
    // Without a value the series for the oldest waiting program is left out of the file
    // altogether, which is how "since when unknown" is made.
    std::optional<Seconds> oldest_waiting_for = std::nullopt;
    // Age of the metrics file.
    Seconds metrics_age = 0s;
    bool storage_failing = false;
    uint64_t held = 0;
    // Why the delivery of the waiting programs does not go ahead; nullopt when there is no such
    // reason.
    std::optional<DeliveryWait> delivery_waiting = std::nullopt;
    std::map<std::string, uint64_t> line_errors = {};
    // Lines added to the file as the bridge writes it, such as series of a
    // newer bridge.
    std::string more_series = "";
};

// Makes one record of a log. The reason alone decides what it is: without one the transfer was
// delivered, with one it was rejected, and the hash and the place where the file is kept follow
// from that.
TransferRecord transfer(Clock::time_point time, std::string program, std::optional<std::string> reason = std::nullopt,
                        uint32_t tries = 1, uint64_t bytes = 120) {
    TransferRecord record;
    record.time = time;
    record.program = std::move(program);
    record.bytes = bytes;
    // 12 characters and 52 more make 64, the length of a SHA-256 in hex. Delivered and rejected
    // records share the first 12, which is what the tables show, and differ only after them.
    record.sha256 = "3f2a9c0d11aa" + std::string(52, reason ? 'b' : 'a');
    record.outcome = reason ? TransferRecord::Outcome::rejected : TransferRecord::Outcome::delivered;
    // `reason` is moved from here, so the lines above may still ask it, while the line for
    // `kept_as` has to ask the record.
    record.reason = std::move(reason);
    record.tries = tries;
    record.kept_as = record.reason ? "rejected/x.nc" : "archive/x.nc";
    return record;
}

// A machine's metrics folder and state folder.
class Machine {
public:
    // Only the two top folders are made. A machine without any bridge is a case of its own, and
    // the folders of single bridges come from add_bridge and add_log.
    Machine() {
        std::filesystem::create_directory(metrics_dir());
        std::filesystem::create_directory(state_dir());
    }
    std::filesystem::path metrics_dir() const { return root_ / "metrics"; }
    std::filesystem::path state_dir() const { return root_ / "state"; }
    // The options that point the program at this machine. Without them it would look at its
    // default folders on the host, so tests add their own arguments to these by with().
    std::vector<std::string> folders() const {
        return {"--metrics-dir", metrics_dir().string(), "--state-dir", state_dir().string()};
    }

    // Writes the metrics file of one bridge through render_metrics, adjusts its text to what an
    // older or newer bridge would write, ages the file and makes the working directory. A transfer
    // log is not made here; that is left to add_log.
    void add_bridge(const BridgeFixture& bridge, Clock::time_point now) const {
        BridgeStats stats;
        stats.line_path = "/dev/" + bridge.instance;
        stats.line_up = bridge.line_up;
        stats.controller_address = "192.168.1.20";
        stats.controller_up = bridge.controller_up;
        stats.outbox_programs = bridge.waiting;
        // The added quarter of a second makes the controller's state slightly younger than stated:
        // 25min is 24 min 59.75 s at `now`. This is why the expected rows allow "2[45]m" and not
        // just 25.
        if (bridge.controller_for) stats.controller_since = now - *bridge.controller_for + 250ms;
        if (bridge.oldest_waiting_for) stats.oldest_waiting = now - *bridge.oldest_waiting_for;
        stats.storage_failing = bridge.storage_failing;
        stats.held_programs = bridge.held;
        stats.delivery_waiting = bridge.delivery_waiting;
        stats.line_errors = bridge.line_errors;
        std::string text = render_metrics(stats, "test");
        // A series given by hand stands for the whole of its family, as an
        // older or a newer bridge writes it.
        for (size_t at = 0; at < bridge.more_series.size();) {
            // The name of a metric ends at its labels or, without labels, at the space before its
            // value: `ncbridge_stopped{line="/dev/b"} 1` gives "ncbridge_stopped". When several
            // lines name the same metric, the later removals find nothing more to remove.
            const size_t end = bridge.more_series.find_first_of("{ ", at);
            text = without_family(text, bridge.more_series.substr(at, end - at));
            at = bridge.more_series.find('\n', at);
            if (at != std::string::npos) ++at;
        }
        // Added only after all removals. Were it added earlier, a second line of the same metric,
        // as in the parity check cases, would make the loop remove the series given by hand as
        // well.
        text += bridge.more_series;
        // An older bridge writes neither time.
        if (!bridge.controller_for) text = without_family(text, "ncbridge_controller_state_since_timestamp_seconds");
        if (!bridge.oldest_waiting_for) text = without_family(text, "ncbridge_oldest_waiting_timestamp_seconds");
        // The name between "ncbridge-" and ".prom" is the same as that of the working directory
        // made below; it is what ties the two to one bridge.
        const std::filesystem::path file = metrics_dir() / ("ncbridge-" + bridge.instance + ".prom");
        testing::write_file(file, text);
        // Must come after the writing, which sets the modification time to the present.
        age(file, now - bridge.metrics_age);
        // Every bridge added here has a working directory, even an empty one, because a missing
        // one is itself a reason for attention. A test that wants it missing removes it again.
        std::filesystem::create_directories(state_dir() / bridge.instance);
    }

    // Gives the file `modified` as its modification time.
    static void age(const std::filesystem::path& file, Clock::time_point modified) {
        // The first entry is the access time, the second the modification time. Both are set to
        // whole seconds.
        const timespec times[2] = {{epoch_time(modified), 0}, {epoch_time(modified), 0}};
        // A failing ASSERT returns from this function only; the test that called it goes on with
        // the failure recorded.
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    std::filesystem::path root() const { return root_.path(); }

    // A transfer log of `instance` named `file`; a name ending in ".gz" is
    // compressed with gzip, as logrotate does.
    void add_log(const std::string& instance, const std::string& file, const std::vector<TransferRecord>& records) const {
        // A log may belong to a bridge without a metrics file, as in the look-ups of a program, so
        // the folder may not be there yet.
        std::filesystem::create_directories(state_dir() / instance);
        std::string text;
        for (const TransferRecord& record : records) text += format_transfer_record(record);
        std::filesystem::path path = state_dir() / instance / file;
        const bool compress = path.extension() == ".gz";
        // The plain file gets the name without ".gz", since gzip adds that itself:
        // "transfers.log.1.gz" is written as "transfers.log.1", compressed, and the plain file is
        // removed by gzip.
        if (compress) path.replace_extension();
        testing::write_file(path, text);
        if (compress) {
            // The quotes keep the path in one piece for the shell. With -n gzip leaves the file's
            // name and time out of the header.
            ASSERT_EQ(std::system(("gzip -n '" + path.string() + "'").c_str()), 0);
        }
    }

private:
    static std::time_t epoch_time(Clock::time_point time) { return Clock::to_time_t(time); }
    // `text` without the lines of the metric `name`: its help, type and samples.
    static std::string without_family(const std::string& text, const std::string& name) {
        std::istringstream lines(text);
        std::string kept;
        for (std::string line; std::getline(lines, line);) {
            // The character after the name is compared too, the brace of a sample or the space in
            // the help and type lines. A metric whose name merely begins with `name` is therefore
            // kept. Samples are recognised only when they carry labels.
            const bool of_family = line.rfind(name + "{", 0) == 0 || line.rfind("# HELP " + name + " ", 0) == 0 ||
                                   line.rfind("# TYPE " + name + " ", 0) == 0;
            if (!of_family) kept += line + "\n";
        }
        return kept;
    }

    // The metrics and state folders both lie under this one folder. It is created before the body
    // of the constructor runs, which needs it.
    testing::TempDir root_;
};

// Takes the first list by value and so leaves the caller's alone; machine.folders() can be
// extended anew for each run.
std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// --- the bridges --------------------------------------------------------------

struct AttentionCase {
    // Handed to SCOPED_TRACE, so a failure says which case it belongs to.
    const char* what;
    BridgeFixture bridge;
    // Transfers of the bridge's live log, by their distance before now, or
    // (when negative) after the last midnight.
    std::vector<std::pair<Seconds, std::optional<std::string>>> transfers;
    const char* row;  // the whole row, as a regular expression
    int exit_status;
};

// Each case gets a fresh machine with the single bridge "b", and its whole row and the exit status
// are compared. Where time matters, one case lies beyond the threshold and one before it: a
// controller away for 25 and 2 minutes, programs waiting for 15 and 1, metrics 1 hour and 20
// seconds old. The cases show that a threshold lies between the two values, not where.
TEST(StatusBridges, EachReasonForAttentionAndItsThreshold) {
    // The cells of a row are bridge, line, controller, waiting, last delivered, delivered today
    // and the reasons. Ranges such as "1h0[01]m" or "[56]s" leave room for the time that passes
    // between writing the files and reading them.
    const AttentionCase cases[] = {
        {"healthy", {.instance = "b"}, {{0s, std::nullopt}}, R"(b +up +up +0 +O1234 \d\d:\d\d +1)", 0},
        {"line lost", {.instance = "b", .line_up = false}, {}, R"(b +lost +up +0 +- +0 +line lost)", 1},
        {"controller away 25 minutes", {.instance = "b", .controller_up = false, .controller_for = 25min}, {}, R"(b +up +away +0 +- +0 +controller away 2[45]m)", 1},
        {"controller away 2 minutes", {.instance = "b", .controller_up = false, .controller_for = 2min}, {}, R"(b +up +away +0 +- +0)", 0},
        {"controller away, since when unknown", {.instance = "b", .controller_up = false, .controller_for = std::nullopt}, {}, R"(b +up +away +0 +- +0)", 0},
        {"programs waiting 15 minutes", {.instance = "b", .waiting = 2, .oldest_waiting_for = 15min}, {}, R"(b +up +up +2 +- +0 +programs waiting 1[56]m)", 1},
        {"programs waiting 1 minute", {.instance = "b", .waiting = 2, .oldest_waiting_for = 1min}, {}, R"(b +up +up +2 +- +0)", 0},
        {"programs waiting, since when unknown", {.instance = "b", .waiting = 2}, {}, R"(b +up +up +2 +- +0)", 0},
        {"metrics file an hour old", {.instance = "b", .metrics_age = 1h}, {}, R"(b +- +- +0 +- +0 +not running for 1h0[01]m)", 1},
        {"metrics file 20 s old", {.instance = "b", .metrics_age = 20s}, {}, R"(b +up +up +0 +- +0)", 0},
        {"rejected today", {.instance = "b"}, {{0s, "duplicate"}}, R"(b +up +up +0 +- +0 +1 rejected today)", 1},
        {"rejected yesterday",
         {.instance = "b"},
         {{-1s, "damaged"}, {0s, std::nullopt}},
         R"(b +up +up +0 +O1234 \d\d:\d\d +1)",
         0},
        {"lost today is no rejection", {.instance = "b"}, {{0s, "lost"}}, R"(b +up +up +0 +- +0 +1 lost today)", 1},
        {"storage failing, programs held",
         {.instance = "b", .storage_failing = true, .held = 3},
         {},
         R"(b +up +up +0 +- +0 +outbox/ cannot be written: 3 programs held in memory)",
         1},
        {"controller declines downloads",
         {.instance = "b", .waiting = 2, .oldest_waiting_for = 12min, .delivery_waiting = DeliveryWait::declined},
         {},
         R"(b +up +up +2 +- +0 +controller declines downloads for 1[23]m)",
         1},
        {"downloads stall",
         {.instance = "b", .waiting = 1, .oldest_waiting_for = 12min, .delivery_waiting = DeliveryWait::stalled},
         {},
         R"(b +up +up +1 +- +0 +downloads stall for 1[23]m)",
         1},
        {"controller fails downloads",
         {.instance = "b", .waiting = 1, .oldest_waiting_for = 12min, .delivery_waiting = DeliveryWait::refused},
         {},
         R"(b +up +up +1 +- +0 +controller fails downloads for 1[23]m)",
         1},
        {"declined a minute ago",
         {.instance = "b", .waiting = 1, .oldest_waiting_for = 1min, .delivery_waiting = DeliveryWait::declined},
         {},
         R"(b +up +up +1 +- +0)",
         0},
        {"a delivered program's mark cannot be written",
         {.instance = "b", .waiting = 1, .oldest_waiting_for = 1min,
          .more_series = "ncbridge_delivery_waiting{line=\"/dev/b\",reason=\"mark\"} 1\n"},
         {},
         R"(b +up +up +1 +- +0 +mark cannot be written: delivery paused)",
         1},
        {"line errors", {.instance = "b", .line_errors = {{"parity", 3}, {"overrun", 1}}}, {}, R"(b +up +up +0 +- +0 +line errors: 1 overrun, 3 parity)", 1},
        {"an adapter that reports no errors, and who checks parity",
         {.instance = "b",
          .more_series = "ncbridge_line_reports_errors{line=\"/dev/b\"} 0\n"
                         "ncbridge_line_parity_check{line=\"/dev/b\",check=\"line\"} 0\n"
                         "ncbridge_line_parity_check{line=\"/dev/b\",check=\"bridge\"} 1\n"},
         {},
         R"(b +up +up +0 +- +0 +adapter reports no errors, parity checked by the bridge)",
         1},
        {"an adapter that reports no errors on a line without parity",
         {.instance = "b", .more_series = "ncbridge_line_reports_errors{line=\"/dev/b\"} 0\n"},
         {},
         R"(b +up +up +0 +- +0 +adapter reports no errors, no parity)",
         1},
        {"stopped: its last write says so, and the line closed at the stop is no line lost",
         {.instance = "b", .line_up = false, .metrics_age = 5s, .more_series = "ncbridge_stopped{line=\"/dev/b\"} 1\n"},
         {},
         R"(b +- +- +0 +- +0 +stopped for [56]s)",
         1},
        {"still running: a stopped series at 0",
         {.instance = "b", .more_series = "ncbridge_stopped{line=\"/dev/b\"} 0\n"},
         {},
         R"(b +up +up +0 +- +0)",
         0},
    };
    for (const AttentionCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Machine machine;
        // Taken once for each case and used for the metrics and the log alike, so that their ages
        // agree with each other.
        const Clock::time_point now = now_in_seconds();
        machine.add_bridge(c.bridge, now);
        std::vector<TransferRecord> records;
        // The transfers are written in the order given, which is from old to new as a growing log
        // has them: in "rejected yesterday" the one at 23:59:59 comes before the one of now.
        for (const auto& [before, reason] : c.transfers) {
            // -1 s: the last second of yesterday.
            const Clock::time_point time = before < 0s ? utc_midnight(now) + before : now - before;
            records.push_back(transfer(time, "O1234", reason));
        }
        // A case without transfers gets no log file at all, so these cases also show that a
        // missing log is not an error and counts as nothing delivered today.
        if (!records.empty()) machine.add_log("b", "transfers.log", records);

        const Outcome run = run_status(machine.folders());
        EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
        // regex_match must cover the whole row, including the reasons that row_of joined to it. A
        // healthy bridge that shows an unexpected reason fails here as well.
        EXPECT_TRUE(std::regex_match(row_of(run.out, "b"), std::regex(c.row))) << run.out;
        // A reason for attention belongs to the table. Standard error stays empty as long as every
        // file could be read.
        EXPECT_EQ(run.err, "");
    }
}

TEST(StatusBridges, AttentionRowsFirstThenTheOthersAndASummary) {
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    // alpha comes first by name but is the only bridge without a reason, so it has to end up last.
    // bravo has lost its line, charlie its controller, delta is stale and echo has a rejection:
    // four need attention.
    machine.add_bridge({.instance = "alpha"}, now);
    machine.add_bridge({.instance = "bravo", .line_up = false}, now);
    machine.add_bridge({.instance = "charlie", .controller_up = false, .controller_for = 25min}, now);
    machine.add_bridge({.instance = "delta", .metrics_age = 1h}, now);
    machine.add_bridge({.instance = "echo"}, now);
    machine.add_log("alpha", "transfers.log", {transfer(now - 5s, "O0101")});
    machine.add_log("echo", "transfers.log", {transfer(now, "O0202", "refused", 5)});

    const Outcome run = run_status(machine.folders());
    EXPECT_EQ(run.exit_status, 1);
    const std::vector<std::string> lines = lines_of(run.out);
    // A heading, five rows and the summary. The number also shows that no reason was broken onto a
    // line of its own at this width.
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_THAT(lines[0], ::testing::StartsWith("BRIDGE   LINE  CNC   WAITING  LAST DELIVERED  TODAY  ATTENTION"));
    const char* order[] = {"bravo", "charlie", "delta", "echo", "alpha"};
    // The order among the four rows that need attention is that of their names.
    for (size_t i = 0; i < 5; ++i) EXPECT_THAT(lines[i + 1], ::testing::StartsWith(std::string(order[i]) + " "));
    EXPECT_EQ(lines[6], "5 bridges: 4 need attention");
    // Left-aligned columns start where their heading does; nothing is wider
    // than a terminal.
    for (const char* heading : {"LINE", "CNC", "LAST DELIVERED", "ATTENTION"}) {
        // The columns are as wide as their longest cell: "charlie" has 7 characters against 6 in
        // the heading, and with two spaces LINE begins at column 9, counted from 0.
        const size_t column = lines[0].find(heading);
        // Stops after the fourth row because the fifth is alpha, which has nothing in the last
        // column.
        for (size_t i = 1; i <= 4; ++i) {
            SCOPED_TRACE(lines[i]);
            // An ASSERT, since the two checks after it index into the line and need it to be
            // longer than the column.
            ASSERT_GT(lines[i].size(), column);
            EXPECT_EQ(lines[i][column - 1], ' ');
            EXPECT_NE(lines[i][column], ' ');
        }
    }
    for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
}

TEST(StatusBridges, AllHealthyIsExitZero) {
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    machine.add_bridge({.instance = "ttyUSB0"}, now);
    machine.add_bridge({.instance = "ttyUSB1"}, now);
    const Outcome run = run_status(machine.folders());
    EXPECT_EQ(run.exit_status, 0);
    // The line break in front makes sure that the summary is a line of its own and not the tail of
    // another.
    EXPECT_THAT(run.out, ::testing::EndsWith("\n2 bridges: none needs attention\n"));
}

TEST(StatusBridges, TodayCountsReachIntoTheRotatedLogUntilMidnight) {
    // Rotated this morning: part of today, and the last delivery, are in the
    // compressed log.
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    const Clock::time_point midnight = utc_midnight(now);
    // The metrics are fresh and say nothing of transfers, so the counts and the last delivery in
    // the row must come from the logs.
    machine.add_bridge({.instance = "b"}, now);
    machine.add_log("b", "transfers.log", {transfer(now, "O3", "duplicate")});
    // Midnight itself already belongs to today. Of the two records there one is delivered, which
    // gives 1, and one is rejected, which with the duplicate in the live log gives 2. O1, two
    // hours earlier, counts in neither but has to be stepped over in the same file.
    machine.add_log("b", "transfers.log.1.gz",
                    {transfer(midnight - 2h, "O1"), transfer(midnight, "O2"), transfer(midnight, "O2", "damaged")});
    const Outcome run = run_status(machine.folders());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(std::regex_match(row_of(run.out, "b"), std::regex(R"(b +up +up +0 +O2 00:00 +1 +2 rejected today)")))
        << run.out;
}

// The lock of the working directory tells whether a bridge runs, whatever
// the age of its metrics file: here a lock the test holds as a bridge does.
TEST(StatusBridges, RunningIsJudgedByTheWorkingDirectorysLock) {
    struct Case {
        const char* what;
        // Whether the lock file exists at all. Without it there is nothing to judge by, and the
        // age of the metrics decides.
        bool lock_file;
        // Whether the test holds the lock during the run. It has meaning only when `lock_file` is
        // set.
        bool locked;
        Seconds metrics_age;
        const char* row;
        int exit_status;
    };
    const Case cases[] = {
        {"locked, metrics an hour old: running, its metrics not written", true, true, 1h,
         R"(b +\? +\? +0 +- +0 +running, metrics not written for 1h0[01]m)", 1},
        {"locked, metrics fresh", true, true, 0s, R"(b +up +up +0 +- +0)", 0},
        {"unlocked, metrics fresh: ended a moment ago", true, false, 0s, R"(b +- +- +0 +- +0 +not running for [01]s)", 1},
        {"no lock file: the metrics' age decides", false, false, 0s, R"(b +up +up +0 +- +0)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Machine machine;
        const Clock::time_point now = now_in_seconds();
        machine.add_bridge({.instance = "b", .metrics_age = c.metrics_age}, now);
        int lock = -1;
        if (c.lock_file) {
            // Opened for close-on-exec, so the program does not inherit this descriptor. A lock by
            // flock belongs to the opened file, and the program has to find it held through an
            // opening of its own.
            lock = ::open((machine.state_dir() / "b" / ".ncbridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(lock, 0);
            if (c.locked) {
                // LOCK_NB makes the call fail instead of wait if someone else should hold the
                // lock.
                ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
            }
        }
        // The lock has to be held over the whole run; closing the descriptor afterwards gives it
        // up.
        const Outcome run = run_status(machine.folders());
        if (lock >= 0) {
            ::close(lock);
        }
        EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
        EXPECT_TRUE(std::regex_match(row_of(run.out, "b"), std::regex(c.row))) << run.out;
    }
}

// Every working directory is a bridge, whether or not it ever wrote its
// metrics file; only a machine with neither has none.
TEST(StatusBridges, AWorkingDirectoryWithoutMetricsIsABridgeThatNeverReported) {
    const Machine machine;
    // First with both folders empty: having no bridges is nothing to attend to, so the status is 0
    // and the text names both places that were searched.
    const Outcome none = run_status(machine.folders());
    EXPECT_EQ(none.exit_status, 0);
    EXPECT_EQ(none.out, "no bridges: no metrics file ncbridge-*.prom in " + machine.metrics_dir().string() +
                            " and no working directory in " + machine.state_dir().string() + "\n");

    machine.add_bridge({.instance = "b"}, now_in_seconds());
    // "a" has neither metrics nor a lock file and so never reported; "c" gets a held lock below
    // and so is running without metrics. Together with "b", which is healthy, these are the three
    // bridges.
    std::filesystem::create_directories(machine.state_dir() / "a");
    std::filesystem::create_directories(machine.state_dir() / "c");
    // A plain file and a folder whose name starts with a dot are no working directories. If either
    // were taken for one, the summary below would not say 3 bridges.
    testing::write_file(machine.state_dir() / "not-a-bridge.txt", "");
    testing::write_file(machine.state_dir() / ".hidden-folder" / "x", "");
    const int lock = ::open((machine.state_dir() / "c" / ".ncbridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const Outcome run = run_status(machine.folders());
    // Run before the lock is closed, so that "c" is running in both outputs.
    const Outcome json = run_status(with(machine.folders(), {"--json"}));
    ::close(lock);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_TRUE(std::regex_match(row_of(run.out, "a"), std::regex(R"(a +- +- +\? +- +0 +never reported)"))) << run.out;
    EXPECT_TRUE(std::regex_match(row_of(run.out, "c"), std::regex(R"(c +\? +\? +\? +- +0 +running, but no metrics file)")))
        << run.out;
    EXPECT_THAT(run.out, HasSubstr("3 bridges: 2 need attention"));
    // One line for each of the three bridges and no summary, so that a script can take every line
    // as an object.
    EXPECT_EQ(count_of_text(json.out, "\n"), 3u) << json.out;
    EXPECT_THAT(json.out, ::testing::StartsWith("{\"bridge\":\"a\","));
    EXPECT_THAT(json.out, HasSubstr("\"attention\":[\"never_reported\"]"));

    // A failed start's file is fresh, and no lock file tells more: it is
    // still no running bridge.
    testing::write_file(machine.metrics_dir() / "ncbridge-a.prom",
                        render_start_failure("/dev/a", "test", "Failed to open port /dev/a: No such file or directory",
                                             Clock::now()));
    const Outcome failed = run_status(with(machine.folders(), {"--json"}));
    // The failure's file gives "a" a line, which it had not before, while `running` stays false
    // although the file was written a moment ago.
    EXPECT_THAT(failed.out, ::testing::StartsWith("{\"bridge\":\"a\",\"line\":\"/dev/a\",\"running\":false,"));
    EXPECT_THAT(failed.out, HasSubstr("\"attention\":[\"start_failed\"]"));
}

// What cannot be read is said on the row and counts: never "none needs
// attention" over files that tell nothing.
TEST(StatusBridges, NothingUnreadablePassesForHealthy) {
    struct Case {
        const char* what;
        // Applied to a machine whose bridge "b" is healthy, so the one thing it damages is the
        // only cause of what the row shows.
        std::function<void(const Machine&)> spoil;
        const char* reason;  // on the row or under it
        const char* error;   // on standard error, "" for none
    };
    // The plain text of 2000 records. The last case compresses it and then cuts the compressed
    // file.
    const std::string truncated_gzip = [] {
        std::string text;
        for (int i = 0; i < 2000; ++i) text += format_transfer_record(transfer(now_in_seconds(), "O" + std::to_string(i)));
        return text;
    }();
    const Case cases[] = {
        {"empty metrics file", [](const Machine& m) { testing::write_file(m.metrics_dir() / "ncbridge-b.prom", ""); },
         "metrics file holds no series of a bridge", ""},
        {"garbage metrics file",
         [](const Machine& m) { testing::write_file(m.metrics_dir() / "ncbridge-b.prom", "\x01\x02 not metrics\n{}\n"); },
         "metrics file holds no series of a bridge", ""},
        {"metrics file is a folder",
         [](const Machine& m) {
             // write_file has nothing to do with this case: the file that add_bridge made must go
             // first, or a folder of the same name could not be created.
             std::filesystem::remove(m.metrics_dir() / "ncbridge-b.prom");
             std::filesystem::create_directory(m.metrics_dir() / "ncbridge-b.prom");
         },
         "metrics file ncbridge-b.prom: not a regular file", "ncbridge-b.prom: not a regular file"},
        {"no working directory", [](const Machine& m) { std::filesystem::remove_all(m.state_dir() / "b"); },
         "no working directory", "/state/b: no working directory"},
        {"no state folder", [](const Machine& m) { std::filesystem::remove_all(m.state_dir()); }, "no state folder",
         "/state: no state folder"},
        {"a compressed log cut short",
         [&](const Machine& m) {
             // This call leaves the bridge a compressed log without records; the steps below
             // replace it with a large one.
             m.add_log("b", "transfers.log.1.gz", {});
             const std::filesystem::path plain = m.state_dir() / "b" / "transfers.log.1";
             testing::write_file(plain, truncated_gzip);
             // -f is needed since the ".gz" of the step above is already there and gzip would
             // otherwise not overwrite it.
             ASSERT_EQ(std::system(("gzip -nf '" + plain.string() + "'").c_str()), 0);
             const std::filesystem::path gz = plain.string() + ".gz";
             // Half of the file is enough for a whole header and a beginning of the data, but not
             // for the end that gzip expects.
             std::filesystem::resize_file(gz, std::filesystem::file_size(gz) / 2);
         },
         "transfers.log.1.gz: unexpected end of file", "/state/b/transfers.log.1.gz: unexpected end of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Machine machine;
        machine.add_bridge({.instance = "b"}, now_in_seconds());
        c.spoil(machine);
        const Outcome run = run_status(machine.folders());
        EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr(c.reason));
        // Checked in every case: whatever was damaged, the one bridge is counted as needing
        // attention and never as healthy.
        EXPECT_THAT(run.out, HasSubstr("1 bridge: 1 needs attention"));
        // An empty `error` means that the case asks nothing of standard error.
        if (*c.error != '\0') {
            EXPECT_THAT(run.err, HasSubstr(c.error));
        }
        // The reasons can be longer than the rest of an 80 column line; they must be wrapped, not
        // run over it.
        for (const std::string& line : lines_of(run.out)) EXPECT_LE(line.size(), 80u) << line;
    }
}

// Folders at 0750 as the package makes them: whoever is not in the group
// is told which group gives access, and nothing passes for healthy.
TEST(StatusBridges, WithoutReadAccessOneLineNamesTheGroup) {
    // Both the change of user by setpriv and the chown below need root.
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    machine.add_bridge({.instance = "b"}, now);
    machine.add_bridge({.instance = "c"}, now);
    machine.add_log("b", "transfers.log", {transfer(now, "O0077", "duplicate")});
    // Unreadable for nobody, while the folder it lies in stays open. This gives the row of "c" its
    // own reason.
    std::filesystem::permissions(machine.metrics_dir() / "ncbridge-c.prom", std::filesystem::perms(0600));
    // Every folder on the way has to be passable for nobody. The only refusals left are then the
    // metrics file of "c" and the working directory of "b"; otherwise an error further up would
    // hide both.
    std::filesystem::permissions(machine.root(), std::filesystem::perms(0755));
    std::filesystem::permissions(machine.metrics_dir(), std::filesystem::perms(0755));
    std::filesystem::permissions(machine.metrics_dir() / "ncbridge-b.prom", std::filesystem::perms(0644));
    std::filesystem::permissions(machine.state_dir(), std::filesystem::perms(0755));
    // Others get no access here, and the group does. That is what makes the advice to join the
    // group a true one.
    std::filesystem::permissions(machine.state_dir() / "b", std::filesystem::perms(0750));
    // The message gives the group by its name, so the expectation below needs group 4 to be called
    // adm on the host.
    ASSERT_EQ(::chown((machine.state_dir() / "b").c_str(), 0, 4), 0);  // group adm, as an example

    const Outcome overview = run_status(machine.folders(), Stdout::pipe, {}, User::nobody);
    EXPECT_EQ(overview.exit_status, 1) << overview.out << overview.err;
    // The metrics of "b" can be read, so its line and controller are shown, but its log cannot:
    // the count for today is "?" and not 0.
    EXPECT_TRUE(std::regex_search(row_of(overview.out, "b"), std::regex(R"(b +up +up +0 +- +\? +working directory: Permission denied)")))
        << overview.out;
    EXPECT_TRUE(std::regex_search(row_of(overview.out, "c"), std::regex(R"(c +- +- +\? +- +0 +metrics file ncbridge-c\.prom: Permission denied)")))
        << overview.out;
    const std::string group_line =
        "ncbridge-status: no read access to " + (machine.state_dir() / "b").string() + ": run as root or as a member of group adm\n";
    // Two things are refused in this run, yet the advice appears once.
    EXPECT_EQ(count_of_text(overview.err, "no read access"), 1u) << overview.err;
    EXPECT_THAT(overview.err, HasSubstr(group_line));

    const Outcome lookup = run_status(with(machine.folders(), {"O0077"}), Stdout::pipe, {}, User::nobody);
    EXPECT_EQ(lookup.exit_status, 1);
    // The ending "in what could be read" keeps the answer honest: the log does hold O0077. When
    // every log was read, the sentence ends at "found", as NoneFoundIsExitOne expects.
    EXPECT_EQ(lookup.out, "no transfer of O0077 found in what could be read\n");
    EXPECT_THAT(lookup.err, HasSubstr(group_line));

    // Its rejection cannot be read: that is no "nothing rejected".
    const Outcome rejected = run_status(with(machine.folders(), {"--rejected"}), Stdout::pipe, {}, User::nobody);
    // Without a rejection the status would normally be 0; it is 1 because a log could not be read.
    EXPECT_EQ(rejected.exit_status, 1);
    EXPECT_THAT(rejected.out, ::testing::MatchesRegex("nothing rejected since .* in what could be read\n"));
    EXPECT_THAT(rejected.err, HasSubstr(group_line));
}

TEST(StatusBridges, RowsFitTheTerminalLongNamesShortenedInTheMiddleWholeInJson) {
    // The doubled backslash puts a real one into the name, followed by x2d, which is how systemd
    // escapes a '-' in the name of an instance.
    const std::string by_id = "serial-by\\x2did-usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    // Several reasons at once make the row long, so that it has to be wrapped in the narrower
    // widths.
    machine.add_bridge({.instance = "cnc-lathe1", .line_up = false, .controller_up = false, .controller_for = 25min,
                        .waiting = 2, .oldest_waiting_for = 25min},
                       now);
    machine.add_bridge({.instance = by_id, .line_up = false}, now);
    machine.add_log(by_id, "transfers.log", {transfer(now, "O1234567890123456789", "duplicate")});
    // For the pipe, 80 is the width the program is expected to keep to by itself. The two
    // terminals are really opened with 70 and 132 columns.
    for (const auto& [stdout_kind, columns] : {std::pair{Stdout::pipe, 80}, {Stdout::terminal, 70}, {Stdout::terminal, 132}}) {
        SCOPED_TRACE(columns);
        // Without colour, as the bytes of colour sequences would be counted into the width of the
        // lines.
        const Outcome run = run_status(machine.folders(), stdout_kind, {{"NO_COLOR", "1"}}, User::test,
                                       static_cast<unsigned short>(columns));
        EXPECT_EQ(run.exit_status, 1);
        // A terminal turns every "\n" into "\r\n" on the way out. The added characters would make
        // the lines one longer and spoil the patterns.
        const std::string out = std::regex_replace(run.out, std::regex("\r"), "");
        for (const std::string& line : lines_of(out)) {
            // Counts characters and not bytes, by leaving out the continuation bytes of UTF-8,
            // which are 10xxxxxx in binary. The ellipsis is three bytes, E2 80 A6, and only the
            // first is counted.
            EXPECT_LE(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }), columns) << out;
        }
        EXPECT_THAT(out, ::testing::ContainsRegex("controller away 2[45]m")) << out;
        EXPECT_THAT(out, HasSubstr("1 rejected today")) << out;
        // At 70 and 80 columns the name keeps its beginning and its end around an ellipsis, "ser"
        // and "t0" at the least, because the end is what tells two adapters apart. At 132 there is
        // room for all of it.
        if (columns < 132) {
            EXPECT_THAT(out, ::testing::ContainsRegex("\nser.*\xE2\x80\xA6.*t0 ")) << out;
        } else {
            EXPECT_THAT(out, HasSubstr("\n" + by_id + " ")) << out;
        }
    }
    const Outcome json = run_status(with(machine.folders(), {"--json"}));
    // JSON doubles the backslash of the name, and the C++ string doubles both again, hence the
    // four.
    EXPECT_THAT(json.out, HasSubstr("{\"bridge\":\"serial-by\\\\x2did-usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\","));
}

// --- one program ----------------------------------------------------------------

TEST(StatusProgram, EveryTransferInLiveRotatedAndCompressedLogsNewestFirst) {
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    // No metrics are written in this test: a look-up works from the logs alone.
    machine.add_log("ttyUSB0", "transfers.log", {transfer(now - 60s, "O1234"), transfer(now - 30s, "O5555")});
    machine.add_log("ttyUSB0", "transfers.log.1", {transfer(now - 48h, "O1234", "duplicate", 1, 118)});
    machine.add_log("ttyUSB0", "transfers.log.2.gz", {transfer(now - 40 * 24h, "O1234", std::nullopt, 3, 99)});
    // O5555 stands in both bridges' logs, and never in the result, which must hold O1234 only.
    machine.add_log("ttyUSB1", "transfers.log", {transfer(now - 10s, "O5555")});
    machine.add_log("ttyUSB1", "transfers.log.1.gz", {transfer(now - 10 * 24h, "O1234")});

    const Outcome run = run_status(with(machine.folders(), {"O1234"}));
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = lines_of(run.out);
    // The heading, four transfers and the line with their number.
    ASSERT_EQ(lines.size(), 6u) << run.out;
    EXPECT_EQ(lines[0], "TIME                 BRIDGE   OUTCOME    REASON     TRIES  BYTES  SHA-256");
    // Gives a whole row: the time in 19 characters, two spaces, then the rest as it is written in
    // the expectation.
    auto expected = [&](Seconds before, const char* rest) {
        return utc_text(now - before, "%Y-%m-%d %H:%M:%S") + "  " + rest;
    };
    EXPECT_EQ(lines[1], expected(60s, "ttyUSB0  delivered  -              1    120  3f2a9c0d11aa"));
    EXPECT_EQ(lines[2], expected(48h, "ttyUSB0  rejected   duplicate      1    118  3f2a9c0d11aa"));
    // The order is by time across the bridges: ttyUSB1's transfer of 10 days ago stands between
    // ttyUSB0's of 2 and 40 days ago, although the logs are separate files.
    EXPECT_EQ(lines[3], expected(10 * 24h, "ttyUSB1  delivered  -              1    120  3f2a9c0d11aa"));
    EXPECT_EQ(lines[4], expected(40 * 24h, "ttyUSB0  delivered  -              3     99  3f2a9c0d11aa"));
    EXPECT_EQ(lines[5], "4 transfers of O1234");
}

TEST(StatusProgram, NoneFoundIsExitOne) {
    const Machine machine;
    machine.add_log("ttyUSB0", "transfers.log", {transfer(now_in_seconds(), "O1234")});
    const Outcome run = run_status(with(machine.folders(), {"O9999"}));
    // All logs could be read, so 1 means here just that the program is not in them.
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "no transfer of O9999 found\n");
}

TEST(StatusProgram, ALogThatIsNoGzipDataIsAnErrorButTheRestIsShown) {
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    machine.add_log("ttyUSB0", "transfers.log", {transfer(now, "O1234")});
    // Written directly and not by add_log, which would compress it into valid data.
    testing::write_file(machine.state_dir() / "ttyUSB0" / "transfers.log.2.gz", "not compressed at all\n");
    const Outcome run = run_status(with(machine.folders(), {"O1234"}));
    // O1234 is found, yet the status is 1, because there may be more transfers in the log that
    // could not be read.
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.err, HasSubstr("transfers.log.2.gz: not in gzip format\n"));
    EXPECT_THAT(run.out, HasSubstr("1 transfer of O1234"));
}

// --- JSON Lines ---------------------------------------------------------------

// Just enough of a JSON reader to check what scripts get: any value, with
// objects as maps. Independent of the program's own reader.
struct Json {
    // Numbers are held as double, so tests compare counts through as<double>.
    std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>, std::map<std::string, Json>> value;
    // A missing member, and a member of something that is no object, both give null. Absent and
    // null therefore look alike to a test; where it matters, the test checks the raw text. The
    // static value keeps the returned reference valid.
    const Json& operator[](const std::string& name) const {
        static const Json none{nullptr};
        const auto* object = std::get_if<std::map<std::string, Json>>(&value);
        if (object == nullptr || object->count(name) == 0) return none;
        return object->at(name);
    }
};

// Reads by recursive descent: document() asks for one value, value() looks at the next character
// to choose a kind and calls itself for members and items. All of them share the position at_,
// which only moves forwards. A nullopt from any depth is handed up and makes the whole text
// unreadable, so there is no need to go back.
class JsonReader {
public:
    // Keeps a reference and makes no copy, so the text must live as long as the reader. In
    // json_lines it is the loop's own line, which does.
    explicit JsonReader(const std::string& text) : text_(text) {}
    std::optional<Json> document() {
        std::optional<Json> json = value();
        space();
        // Anything but white space after the value makes the text invalid, so two objects on one
        // line are not accepted as one.
        if (at_ != text_.size()) return std::nullopt;
        return json;
    }

private:
    void space() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // Skips white space first, then consumes the character only if it is `c`. A false leaves the
    // position at the next character, so the caller can try another one.
    bool take(char c) {
        space();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (at_ < text_.size() && text_[at_] != '"') {
            // JSON allows no raw control characters inside a string. If the program let one
            // through unescaped, the line would not read and the test would fail.
            if (static_cast<unsigned char>(text_[at_]) < 0x20) return std::nullopt;
            if (text_[at_] == '\\') {
                ++at_;
                if (at_ >= text_.size()) return std::nullopt;
                const char escape = text_[at_];
                if (escape == 'u') {
                    // at_ stands on the 'u' and all four digits must be there. The 4 added below
                    // lead to the last digit, and the step shared by all escapes leads behind it.
                    if (at_ + 4 >= text_.size()) return std::nullopt;
                    out += '?';
                    at_ += 4;
                } else if (std::string("\"\\/bfnrt").find(escape) == std::string::npos) {
                    return std::nullopt;
                } else {
                    out += escape;
                }
                ++at_;
            } else {
                out += text_[at_++];
            }
        }
        // The text ended before the closing quote.
        if (at_ >= text_.size()) return std::nullopt;
        ++at_;
        return out;
    }
    std::optional<Json> value() {
        space();
        if (at_ >= text_.size()) return std::nullopt;
        if (text_[at_] == '"') {
            std::optional<std::string> text = string();
            if (!text) return std::nullopt;
            return Json{*text};
        }
        if (take('{')) {
            std::map<std::string, Json> members;
            // The empty object is dealt with first because the loop demands a member after the
            // brace and after each comma. `{"a":1,}` is refused for that reason, and the same
            // holds for arrays below.
            if (take('}')) return Json{members};
            do {
                std::optional<std::string> name = string();
                if (!name || !take(':')) return std::nullopt;
                std::optional<Json> member = value();
                if (!member) return std::nullopt;
                // If a name comes twice, the later value replaces the earlier.
                members[*name] = *member;
            } while (take(','));
            if (!take('}')) return std::nullopt;
            return Json{members};
        }
        if (take('[')) {
            std::vector<Json> items;
            if (take(']')) return Json{items};
            do {
                std::optional<Json> item = value();
                if (!item) return std::nullopt;
                items.push_back(*item);
            } while (take(','));
            if (!take(']')) return std::nullopt;
            return Json{items};
        }
        for (const auto& [word, json] : {std::pair<std::string, Json>{"null", Json{nullptr}}, {"true", Json{true}},
                                         {"false", Json{false}}}) {
            // Compares just the length of the word. What follows is judged by the caller, which
            // wants a comma, a closing bracket or the end: "nullx" fails there.
            if (text_.compare(at_, word.size(), word) == 0) {
                at_ += word.size();
                return json;
            }
        }
        size_t used = 0;
        try {
            // `used` tells how many characters the number took, and the position moves on by that.
            // For text that is no number stod throws, which ends as an unreadable value like the
            // other errors.
            const double number = std::stod(text_.substr(at_), &used);
            at_ += used;
            return Json{number};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    const std::string& text_;
    size_t at_ = 0;
};

// Each line has to be an object of its own. A line that is not fails the test but does not stop
// the reading, so the callers still check how many objects came back before they index into them.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> objects;
    for (const std::string& line : lines_of(text)) {
        std::optional<Json> json = JsonReader(line).document();
        const bool object = json && std::holds_alternative<std::map<std::string, Json>>(json->value);
        EXPECT_TRUE(object) << line;
        if (json) objects.push_back(*json);
    }
    return objects;
}

// Takes a value out as the type the test expects. A wrong type is recorded as a failure and gives
// an empty value instead of an exception, so the remaining checks still run.
template <class T>
T as(const Json& json) {
    if (const T* value = std::get_if<T>(&json.value)) return *value;
    ADD_FAILURE() << "not of the expected type";
    return T{};
}

TEST(StatusJson, OneObjectPerBridgeInTheOrderOfTheirNames) {
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    // Added in the reverse order of the names, and both with a reason for attention, so the order
    // found below can only come from sorting by name.
    machine.add_bridge({.instance = "ttyUSB1", .line_up = false}, now);
    machine.add_bridge({.instance = "ttyUSB0"}, now);
    machine.add_log("ttyUSB0", "transfers.log", {transfer(now, "O1234"), transfer(now, "O1234", "duplicate")});

    const Outcome run = run_status(with(machine.folders(), {"--json"}));
    // The status follows the same rule as for the table: 1 when a bridge needs attention.
    EXPECT_EQ(run.exit_status, 1);
    const std::vector<Json> bridges = json_lines(run.out);
    ASSERT_EQ(bridges.size(), 2u) << run.out;
    EXPECT_EQ(as<std::string>(bridges[0]["bridge"]), "ttyUSB0");
    EXPECT_EQ(as<std::string>(bridges[0]["line"]), "/dev/ttyUSB0");
    EXPECT_EQ(as<std::string>(bridges[0]["last_program"]), "O1234");
    // JSON gives the time in UTC with a Z, unlike the table, which shows local time without a
    // zone.
    EXPECT_EQ(as<std::string>(bridges[0]["last_delivery"]), utc_text(now, "%Y-%m-%dT%H:%M:%SZ"));
    EXPECT_EQ(as<double>(bridges[0]["delivered_today"]), 1);
    EXPECT_EQ(as<double>(bridges[0]["rejected_today"]), 1);
    // at(0) throws if the list is empty, which ends the test as failed instead of reading past the
    // end.
    EXPECT_EQ(as<std::string>(as<std::vector<Json>>(bridges[0]["attention"]).at(0)), "rejected_today");
    EXPECT_EQ(as<std::string>(bridges[1]["bridge"]), "ttyUSB1");
    EXPECT_EQ(as<bool>(bridges[1]["line_up"]), false);
    // A lost line does not mean a bridge that has stopped: its metrics are fresh, so it is
    // running.
    EXPECT_EQ(as<bool>(bridges[1]["running"]), true);
    EXPECT_EQ(as<std::string>(bridges[1]["controller"]), "192.168.1.20");
    EXPECT_EQ(as<std::string>(as<std::vector<Json>>(bridges[1]["attention"]).at(0)), "line_lost");
}

TEST(StatusJson, OneObjectPerTransferNewestFirst) {
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    machine.add_log("ttyUSB0", "transfers.log", {transfer(now, "O1234")});
    machine.add_log("ttyUSB0", "transfers.log.1.gz", {transfer(now - 24h, "O1234", "refused", 5)});

    const Outcome run = run_status(with(machine.folders(), {"--json", "O1234"}));
    // A look-up that finds something is a success even if one of the transfers was rejected.
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<Json> transfers = json_lines(run.out);
    ASSERT_EQ(transfers.size(), 2u) << run.out;
    EXPECT_EQ(as<std::string>(transfers[0]["outcome"]), "delivered");
    // The whole hash of 64 characters, where the table shows the first 12.
    EXPECT_EQ(as<std::string>(transfers[0]["sha256"]).size(), 64u);
    EXPECT_EQ(as<std::string>(transfers[1]["reason"]), "refused");
    EXPECT_EQ(as<double>(transfers[1]["tries"]), 5);
    // The path names the file the record came from, also when that is a compressed one.
    EXPECT_THAT(as<std::string>(transfers[1]["log"]), ::testing::EndsWith("/ttyUSB0/transfers.log.1.gz"));
}

// --- where programs are ----------------------------------------------------------

// The first step when a program did not arrive: where is it? Waiting in
// outbox/, held in memory, rejected with the failure's own words.
TEST(StatusProgram, FoundWhereverItIsWithWhyItWaitsAndWhyItWasRejected) {
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    machine.add_bridge({.instance = "ttyUSB0", .waiting = 1, .oldest_waiting_for = 12min,
                        .delivery_waiting = DeliveryWait::declined},
                       now);
    machine.add_bridge({.instance = "ttyUSB1", .storage_failing = true, .held = 2}, now);
    std::filesystem::create_directories(machine.state_dir() / "ttyUSB0" / "outbox");
    // A program in outbox/ is named by a ten digit number, a dash and its own name; the look-up
    // has to take "O1234" out of that.
    const std::filesystem::path waiting = machine.state_dir() / "ttyUSB0" / "outbox" / "0000000007-O1234.nc";
    // 13 bytes in all: 2 for the first line, 6 for the second, 4 for the third and 1 for the last
    // sign. The row below expects that number.
    testing::write_file(waiting, "%\nO1234\nM30\n%");
    // The modification time of the file is where "since" comes from.
    Machine::age(waiting, now - 12min);
    // Not its file: another program, one being settled, one not yet claimed.
    for (const char* other : {"0000000008-O12345.nc", "0000000006-O1234.nc.delivered", "O1234.nc"}) {
        // "O12345" guards against comparing only the beginning of the name, and ".delivered"
        // against comparing only the part before the extension.
        testing::write_file(machine.state_dir() / "ttyUSB0" / "outbox" / other, "x");
    }
    TransferRecord refused = transfer(now - 1h, "O1234", "refused", 5);
    refused.detail = "the controller answered 5 (EW_DATA) to cnc_download4";
    refused.queued_as = "outbox/0000000003-O1234.nc";
    refused.source = TransferRecord::Source::folder;
    machine.add_log("ttyUSB0", "transfers.log", {refused});

    const Outcome run = run_status(with(machine.folders(), {"O1234"}));
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = lines_of(run.out);
    // The heading, the waiting program with a line on why it waits, the rejected one with a line
    // of detail, the total, and two lines about what ttyUSB1 holds.
    ASSERT_EQ(lines.size(), 8u) << run.out;
    // A waiting program has no record yet, so its tries and its hash are "-". Its size comes from
    // the file.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(.{19}  ttyUSB0  waiting +declined +- +13  -)"))) << run.out;
    // Received 12 minutes ago: the time of day, or the date when that was
    // before midnight.
    EXPECT_TRUE(std::regex_match(
        lines[2],
        std::regex(R"(  in outbox/0000000007-O1234\.nc since (\d\d:\d\d|\d\d-\d\d): controller declines downloads)")))
        << run.out;
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(.{19}  ttyUSB0  rejected +refused +5 +120  3f2a9c0d11aa)"))) << run.out;
    EXPECT_EQ(lines[4], "  the controller answered 5 (EW_DATA) to cnc_download4");
    EXPECT_EQ(lines[5], "2 transfers of O1234");
    // The sentence is too long for 80 columns and is wrapped; joining the two lines makes the
    // check independent of where it breaks.
    EXPECT_EQ(lines[6] + " " + lines[7],
              "ttyUSB1 holds 2 programs in memory that outbox/ cannot take; names are known once stored");

    const std::vector<Json> objects = json_lines(run_status(with(machine.folders(), {"--json", "O1234"})).out);
    // The held programs make an object of their own even though their names are unknown: they
    // might include the one asked for.
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(as<std::string>(objects[0]["outcome"]), "waiting");
    EXPECT_EQ(as<std::string>(objects[0]["queued_as"]), "outbox/0000000007-O1234.nc");
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(objects[0]["sha256"].value)) << "the files do not tell";
    EXPECT_EQ(as<std::string>(objects[1]["detail"]), *refused.detail);
    EXPECT_EQ(as<std::string>(objects[1]["source"]), "folder");
    EXPECT_EQ(as<std::string>(objects[1]["queued_as"]), "outbox/0000000003-O1234.nc");
    EXPECT_EQ(as<std::string>(objects[2]["outcome"]), "held");
    EXPECT_EQ(as<double>(objects[2]["held_programs"]), 2);
}

// Records as other writers or later versions make them: members nested,
// reordered or missing are read, what is missing is null; a date or hour
// that does not exist is no record.
TEST(StatusProgram, RecordsAreReadByWhatTheySayNotByTheirShape) {
    const Machine machine;
    std::filesystem::create_directories(machine.state_dir() / "b");
    // Five records, of which two are valid. 31 February, the hour -1 and 29 February 2026 do not
    // exist, while 2028 is a leap year and has that day. The first record has its members in
    // another order and holds one that is unknown and nested.
    testing::write_file(
        machine.state_dir() / "b" / "transfers.log",
        R"({"outcome":"delivered","time":"2026-03-01T10:00:00Z","program":"O7","later":{"a":[1,{"b":null}]},"tries":2})"
        "\n"
        R"({"time":"2026-02-31T10:00:00Z","program":"O7","outcome":"delivered"})"
        "\n"
        R"({"time":"2026-03-01T-1:00:00Z","program":"O7","outcome":"delivered"})"
        "\n"
        R"({"time":"2026-02-29T10:00:00Z","program":"O7","outcome":"delivered"})"
        "\n"
        R"({"time":"2028-02-29T10:00:00Z","program":"O7","outcome":"rejected","reason":"duplicate","bytes":-3})"
        "\n");
    const Outcome run = run_status(with(machine.folders(), {"--json", "O7"}));
    // Lines that are no records are reported on standard error but do not make the look-up fail.
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<Json> found = json_lines(run.out);
    ASSERT_EQ(found.size(), 2u) << run.out;
    // Newest first, although it is the last line of the file.
    EXPECT_EQ(as<std::string>(found[0]["time"]), "2028-02-29T10:00:00Z");
    // A size of -3 cannot be, so the member is null; the rest of the record is still used.
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(found[0]["bytes"].value));
    EXPECT_EQ(as<std::string>(found[1]["time"]), "2026-03-01T10:00:00Z");
    EXPECT_EQ(as<double>(found[1]["tries"]), 2);
    for (const char* member : {"bytes", "sha256", "kept_as", "queued_as", "source", "detail", "reason"}) {
        EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(found[1][member].value)) << member;
    }
    EXPECT_EQ(run.err, "ncbridge-status: " + (machine.state_dir() / "b" / "transfers.log").string() +
                           ": 3 lines are no transfer records\n");
}

// A compressed log cut short, as a disk or a copy may leave it: every
// record before the break is found, and the error says what broke.
TEST(StatusProgram, ACompressedLogCutShortKeepsEveryRecordBeforeTheBreak) {
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    std::vector<TransferRecord> records;
    // One record a second, oldest first: i = 0 lies 20000 seconds before now and i = 19999 one
    // second before it.
    for (int i = 0; i < 20000; ++i) records.push_back(transfer(now - Seconds(20000 - i), "O1"));
    machine.add_log("b", "transfers.log.2.gz", records);
    const std::filesystem::path gz = machine.state_dir() / "b" / "transfers.log.2.gz";
    // Cuts off the last quarter of the compressed file and with it the end that gzip checks.
    std::filesystem::resize_file(gz, std::filesystem::file_size(gz) * 3 / 4);

    const Outcome run = run_status(with(machine.folders(), {"--json", "O1"}));
    // Thousands of records were found, and still the status is 1, since the log was not read to
    // its end.
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "ncbridge-status: " + gz.string() + ": unexpected end of file\n");
    const size_t found = lines_of(run.out).size();
    // The bounds are wide because three quarters of the compressed bytes need not hold three
    // quarters of the records.
    EXPECT_GT(found, 10000u) << "the records before the break";
    EXPECT_LT(found, 20000u);
}

TEST(StatusRejected, ListsTodaysRejectionsWithReasonAndDetailOrThoseSinceADate) {
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    const Clock::time_point midnight = utc_midnight(now);
    TransferRecord damaged = transfer(midnight + 1s, "O2", "damaged");
    damaged.detail = "a parity or framing error at line 4, column 1";
    // O3 was delivered and must not be listed. It stands behind O2 in the log, so the list has to
    // choose by outcome.
    machine.add_log("ttyUSB0", "transfers.log", {damaged, transfer(midnight + 2s, "O3")});
    machine.add_log("ttyUSB0", "transfers.log.1.gz", {transfer(midnight - 50h, "O1", "duplicate")});
    // The reason has 9 characters, which still fit under the heading's column; O4 is the latest
    // rejection, so it comes first although its bridge is the second by name.
    machine.add_log("ttyUSB1", "transfers.log", {transfer(midnight + 3s, "O4", "too_large")});

    const Outcome today = run_status(with(machine.folders(), {"--rejected"}));
    // For this listing 1 means that there are rejections, as the run at the end with none gives 0.
    EXPECT_EQ(today.exit_status, 1);
    const std::vector<std::string> lines = lines_of(today.out);
    // The heading, O4, O2 with its detail on a line of its own, and the total. O1 is from an
    // earlier day.
    ASSERT_EQ(lines.size(), 5u) << today.out;
    EXPECT_EQ(lines[0], "TIME                 BRIDGE   PROGRAM  REASON     KEPT AS");
    EXPECT_THAT(lines[1], ::testing::EndsWith("  ttyUSB1  O4       too_large  rejected/x.nc"));
    EXPECT_THAT(lines[2], ::testing::EndsWith("  ttyUSB0  O2       damaged    rejected/x.nc"));
    EXPECT_EQ(lines[3], "  a parity or framing error at line 4, column 1");
    EXPECT_EQ(lines[4], "2 rejected since " + utc_text(midnight, "%Y-%m-%d %H:%M"));

    // Three days before midnight are 72 hours, so O1 at 50 hours before it is now included, as the
    // oldest and so the last.
    const std::string three_days_ago = utc_text(midnight - 72h, "%Y-%m-%d");
    const Outcome since = run_status(with(machine.folders(), {"--rejected", "--since", three_days_ago, "--json"}));
    EXPECT_EQ(since.exit_status, 1);
    const std::vector<Json> rejected = json_lines(since.out);
    ASSERT_EQ(rejected.size(), 3u) << since.out;
    EXPECT_EQ(as<std::string>(rejected[2]["program"]), "O1");
    EXPECT_EQ(as<std::string>(rejected[1]["detail"]), *damaged.detail);

    // A date in the future is accepted; nothing can have been rejected since then.
    const Outcome none = run_status(with(machine.folders(), {"--rejected", "--since", utc_text(now + 24h, "%Y-%m-%d")}));
    EXPECT_EQ(none.exit_status, 0);
    EXPECT_THAT(none.out, ::testing::StartsWith("nothing rejected since "));
}

// The manual page's examples of a look-up and of the rejections are what
// the program prints for the records they show.
TEST(StatusManual, TheExamplesOfALookUpAndOfTheRejectionsAreItsOwnOutput) {
    const std::string page = testing::read_file(std::filesystem::path(NCBRIDGE_SOURCE_DIR) / "doc/ncbridge-status.1");
    // The example blocks, with the page's escapes undone.
    auto example_holding = [&](const std::string& part) {
        for (size_t at = page.find(".EX\n"); at != std::string::npos; at = page.find(".EX\n", at + 1)) {
            const size_t end = page.find(".EE\n", at);
            std::string block = page.substr(at + 4, end - at - 4);
            block = std::regex_replace(block, std::regex(R"(\\-)"), "-");
            if (block.find(part) != std::string::npos) return block;
        }
        return std::string("(no example holds " + part + ")");
    };
    const Machine machine;
    // The page prints fixed times, so the records need a fixed day and not the present one.
    // Whoever changes the example in the page has to change the times here, and the other way
    // round.
    const Clock::time_point day = Clock::from_time_t(1797379200);  // 2026-12-16 00:00:00 UTC
    TransferRecord duplicate = transfer(day + 9h + 58min + 41s, "O1234", "duplicate");
    duplicate.detail =
        "CncAdapter::download_file(): cnc_dwnend4 error. err_no=4, err_dtno=0\n"
        "CncAdapter::download_file(): cnc_dwnend4 error.The same NC program has already been registered!";
    machine.add_log("ttyUSB0", "transfers.log", {transfer(day + 10h + 32min + 5s, "O1234")});
    machine.add_log("ttyUSB1", "transfers.log", {duplicate});
    TransferRecord damaged = transfer(day + 10h + 12min + 40s, "O0042", "damaged");
    damaged.detail = "a parity or framing error at line 4, column 1";
    damaged.kept_as = "rejected/0000000012-O0042.raw";
    // Its program is O0042, so it belongs to the listing of rejections and must not appear in the
    // look-up of O1234.
    machine.add_log("ttyUSB2", "transfers.log", {damaged});

    const Outcome lookup = run_status(with(machine.folders(), {"O1234"}));
    // The whole output is compared, spaces included: any change to the layout of the table has to
    // be made in the manual page too.
    EXPECT_EQ(lookup.out, example_holding("2 transfers of O1234"));
    // The limit lies between the two rejections. The duplicate of 09:58:41 is before 10:00 and
    // left out, the damaged one of 10:12:40 remains, which makes "1 rejected".
    const Outcome rejected = run_status(with(machine.folders(), {"--rejected", "--since", "2026-12-16 10:00:00"}));
    EXPECT_EQ(rejected.out, example_holding("1 rejected since"));
    // The detail of a duplicate is two lines, each of its own, never joined.
    EXPECT_THAT(lookup.out, Not(HasSubstr("?")));
}

// --- colour ------------------------------------------------------------------

TEST(StatusColour, OnlyOnATerminalAndNotWithNoColor) {
    struct Case {
        const char* what;
        Stdout stdout_kind;
        // nullopt takes the name out of the environment. Set but empty is a case of its own and
        // counts as not set.
        std::optional<std::string> no_color;
        bool coloured;
    };
    const Case cases[] = {
        {"pipe", Stdout::pipe, std::nullopt, false},
        {"terminal", Stdout::terminal, std::nullopt, true},
        {"terminal, NO_COLOR=1", Stdout::terminal, "1", false},
        {"terminal, NO_COLOR empty", Stdout::terminal, "", true},
    };
    const Machine machine;
    const Clock::time_point now = now_in_seconds();
    // The lost line gives the overview something to colour.
    machine.add_bridge({.instance = "ttyUSB0", .line_up = false}, now);
    machine.add_log("ttyUSB0", "transfers.log", {transfer(now, "O1234")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The overview and the look-up both have to follow the rule.
        for (const std::vector<std::string>& arguments : {machine.folders(), with(machine.folders(), {"O1234"})}) {
            const Outcome run = run_status(arguments, c.stdout_kind, {{"NO_COLOR", c.no_color}});
            EXPECT_THAT(run.out, HasSubstr("ttyUSB0"));
            // Every colour sequence begins with the escape character, so looking for that one byte
            // finds any of them.
            EXPECT_EQ(run.out.find('\x1b') != std::string::npos, c.coloured) << run.out;
        }
    }
}

TEST(StatusColour, ControlCharactersFromTheFilesNeverReachTheTerminal) {
    const Machine machine;
    machine.add_log("ttyUSB0", "transfers.log", {transfer(now_in_seconds(), "O1\x1b]0;owned\x07")});
    // The same characters come in by the log and by the argument, and both are printed back.
    // Colour is off, so an escape character in the output could only come from these texts.
    const Outcome run = run_status(with(machine.folders(), {"O1\x1b]0;owned\x07"}), Stdout::terminal,
                                   {{"NO_COLOR", "1"}});
    EXPECT_EQ(run.exit_status, 0);
    // Each control character is replaced by one '?', and the printable rest stays as it was.
    EXPECT_THAT(run.out, HasSubstr("of O1?]0;owned?"));
    EXPECT_THAT(run.out, Not(HasSubstr("\x1b")));
}

// --- real bridges ---------------------------------------------------------------

// ncbridge-status over what a running bridge (against the virtual
// controller) and a stopped one leave: the layout of the packaged service,
// the working directory "work" in the state folder, its metrics file
// ncbridge-work.prom.
class StatusOfARealBridge : public testing::SerialBridge {
protected:
    // Inside the working directory, so on a disk that fills up the metrics cannot be written
    // either. The test on the full disk relies on that.
    std::filesystem::path metrics_dir() const { return dir_ / "work" / "metrics"; }
    std::filesystem::path metrics_file() const { return metrics_dir() / "ncbridge-work.prom"; }
    // The state folder is the fixture's whole directory; "work" in it is then found as the one
    // bridge.
    std::vector<std::string> folders() const {
        return {"--metrics-dir", metrics_dir().string(), "--state-dir", dir_.path().string()};
    }
    // The metrics folder is made first, and the two settings replace whatever the caller passed
    // under these names. What the caller sets beyond them, such as an answer of the virtual
    // controller, goes through unchanged.
    void start_service(std::map<std::string, std::string> environment = {}) {
        std::filesystem::create_directories(metrics_dir());
        environment["NCBRIDGE_METRICS_FILE"] = metrics_file().string();
        environment["NCBRIDGE_IDLE_NOTICE"] = "0";
        start(environment);
    }
    // Waits (reading the bridge's output meanwhile) until the metrics file
    // holds `part`.
    bool wait_for_metrics(const std::string& part) {
        const auto deadline = testing::Clock::now() + 60s;
        while (testing::Clock::now() < deadline) {
            // The form with an error code does not throw, so a file that is not there yet just
            // means another round.
            std::error_code ignored;
            if (std::filesystem::exists(metrics_file(), ignored) &&
                testing::read_file(metrics_file()).find(part) != std::string::npos) {
                return true;
            }
            watch_for(100ms);
        }
        return false;
    }
};

TEST_F(StatusOfARealBridge, AProgramADecliningControllerKeepsWaitingIsFoundAndTheStoppedBridgeIsNotRunning) {
    start_service({{"FOCAS_SIM_RC_DWNSTART4", "5"}});
    pty_.send(testing::nc_program("O42", 2));
    // The look-up must not start before the bridge has tried and been declined, or the row would
    // show another state.
    ASSERT_TRUE(wait_for_metrics("ncbridge_delivery_waiting{line=\"" + pty_.path + "\",reason=\"declined\"} 1")) << err_;

    const Outcome found = run_status(with(folders(), {"O42"}));
    EXPECT_EQ(found.exit_status, 0) << found.err;
    // The tries so far stand on the row of a program waiting.
    EXPECT_THAT(found.out, ::testing::ContainsRegex("  work +waiting +declined +[1-9][0-9]* +[0-9]+  -\n"
                                                    "  in outbox/[0-9]+-O42\\.nc since [0-9:-]+: controller declines "
                                                    "downloads\n1 transfer of O42\n"))
        << found.out;
    const Outcome running = run_status(with(folders(), {"--json"}));
    const std::vector<Json> bridges = json_lines(running.out);
    ASSERT_EQ(bridges.size(), 1u) << running.out;
    EXPECT_EQ(as<bool>(bridges[0]["running"]), true);
    // The lock of a running bridge is reported as such, beside the judgement `running` that is
    // made from it.
    EXPECT_EQ(as<std::string>(bridges[0]["lock"]), "held");
    EXPECT_EQ(as<std::string>(bridges[0]["delivery_waiting"]), "declined");

    // From here the metrics file is the last one the bridge wrote; the status view has to see that
    // nobody stands behind it any more.
    stop();
    const Outcome stopped = run_status(folders());
    EXPECT_EQ(stopped.exit_status, 1);
    // The line and the controller are "-" for a bridge that does not run, but the program still
    // waiting is counted.
    EXPECT_TRUE(std::regex_match(row_of(stopped.out, "work"), std::regex(R"(work +- +- +1 +- +0 +(not running|stopped) for \d+s)")))
        << stopped.out;
    EXPECT_THAT(stopped.out, Not(HasSubstr("line lost")));
    // It is still in outbox/, for the next start.
    const Outcome still = run_status(with(folders(), {"O42"}));
    EXPECT_EQ(still.exit_status, 0);
    EXPECT_THAT(still.out, ::testing::ContainsRegex("  work +waiting +"));
    std::smatch tries_before;
    // The tries made before the stop are kept for the comparison after the restart. They are read
    // after stop(), when no further try can be added.
    ASSERT_TRUE(std::regex_search(still.out, tries_before, std::regex("waiting +declined +([0-9]+) "))) << still.out;

    // Its tries count on across the restart, into its record.
    start_service();
    // This time the controller is not told to decline, so the program goes through, and the series
    // names it as soon as it has.
    ASSERT_TRUE(wait_for_metrics("ncbridge_last_program_info{line=\"" + pty_.path + "\",program=\"O42\"} 1")) << err_;
    const std::vector<Json> records = json_lines(run_status(with(folders(), {"--json", "O42"})).out);
    // One object only: the program has left outbox/, so it is not found a second time as waiting.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(as<std::string>(records[0]["outcome"]), "delivered");
    // The delivery that succeeded is one try more than those before the restart; with 3 declined
    // tries the record says 4.
    EXPECT_EQ(as<double>(records[0]["tries"]), std::stod(tries_before[1].str()) + 1);
}

// A bridge on a full disk cannot rewrite its metrics file but still runs
// and holds what it received: it must never look stopped, which would invite
// the restart that loses what it holds.
TEST_F(StatusOfARealBridge, OnAFullDiskItIsRunningWithStaleMetricsAndTheDiskIsNamed) {
    std::filesystem::create_directories(dir_ / "work");
    // A file system of 1 MiB of its own, so that filling it harms nothing else. Mounting needs
    // privileges, and without them the test is skipped.
    if (::mount("tmpfs", (dir_ / "work").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno) << "); a full disk needs one";
    }
    // Unmounts when the test leaves this scope, also through a failed ASSERT. A file system in use
    // cannot be unmounted, so the bridge is stopped before the scope ends.
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { EXPECT_EQ(::umount(at.c_str()), 0) << std::strerror(errno); }
    } unmount{dir_ / "work"};
    start_service();
    // The metrics must have been written once before the disk fills up, otherwise there would be
    // no stale file to judge.
    ASSERT_TRUE(wait_for_metrics("ncbridge_line_up")) << err_;
    {
        const int fd = ::open((dir_ / "work" / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(64 * 1024, 'x');
        // Writes until the file system takes no more. A block that fits in part returns a smaller
        // number, still above 0, and the next write then fails.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    pty_.send(testing::nc_program("O1", 2));
    // Shows that the bridge has met the full disk and kept the program in memory; only then is
    // there something to lose by a restart.
    ASSERT_TRUE(wait_for(err_, "it is held in memory")) << err_;

    // Judged stale after 2 s; asked until the file is that old.
    Outcome run;
    const auto deadline = testing::Clock::now() + 60s;
    do {
        watch_for(500ms);
        // With a limit of 2 seconds the test does not have to wait for the default one, under
        // which metrics of 20 seconds still count as fresh.
        run = run_status(with(folders(), {"--stale", "2"}));
    } while (run.out.find("metrics not written") == std::string::npos && testing::Clock::now() < deadline);
    EXPECT_EQ(run.exit_status, 1);
    // The line and the controller are "?" and not "-": the bridge runs, but what it last wrote
    // about them is too old to repeat.
    EXPECT_TRUE(std::regex_match(row_of(run.out, "work"),
                                 std::regex(R"(work +\? +\? +0 +- +0 +running, metrics not written for \d+s: disk full \(\d+ (B|KiB) free\))")))
        << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("not running")));

    // Gives the bridge room again before it is stopped.
    std::filesystem::remove(dir_ / "work" / "filler");
    stop();
}

// A start that fails says why where the status view reads it, and is never
// taken for the clean stop before it.
TEST_F(StatusOfARealBridge, AStartThatFailsIsShownWithWhyNeverAsStopped) {
    start_service();
    ASSERT_TRUE(wait_for_metrics("ncbridge_line_up")) << err_;
    stop();
    // Makes sure that a clean stop stands in the file. Each failed start below has to replace it,
    // or the row would go on saying "stopped".
    ASSERT_THAT(testing::read_file(metrics_file()), HasSubstr("ncbridge_stopped{line=\"" + pty_.path + "\"} 1"));

    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        std::string line;
        std::string reason;  // as a regular expression
    };
    const Case cases[] = {
        {"a bad setting", {{"NCBRIDGE_LINE_SETTINGS", "9600 9N1"}}, pty_.path,
         "start failed: NCBRIDGE_LINE_SETTINGS \"9600 9N1\" is not a line setting"},
        {"a line that cannot be opened", {}, (dir_ / "no-such-line").string(),
         "start failed: Failed to open port " + (dir_ / "no-such-line").string() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::RunOptions options;
        options.arguments = {"-p", c.line};
        options.environment = testing::virtual_controller(dir_ / "memory", dir_ / "trace");
        options.environment["NCBRIDGE_METRICS_FILE"] = metrics_file().string();
        // Applied last, so the settings of a case win over those of the virtual controller.
        for (const auto& [name, value] : c.environment) options.environment[name] = value;
        options.working_directory = dir_ / "work";
        const testing::RunResult failed = testing::run_ncbridge(options);
        // A failed start is told by this exit status; any other would mean that the case did not
        // fail in the way it is meant to.
        ASSERT_EQ(failed.exit_status, 101) << failed.err;

        const Outcome run = run_status(folders());
        EXPECT_EQ(run.exit_status, 1);
        const std::string row = row_of(run.out, "work");
        // Searched from the beginning of the row with its end left open, because the system's own
        // words for the error follow the reason.
        EXPECT_TRUE(std::regex_search(row, std::regex("^work +- +- +\\? +- +0 +" + c.reason))) << run.out;
        EXPECT_THAT(run.out, Not(HasSubstr("stopped"))) << run.out;
        const std::vector<Json> bridges = json_lines(run_status(with(folders(), {"--json"})).out);
        ASSERT_EQ(bridges.size(), 1u);
        EXPECT_EQ(as<bool>(bridges[0]["running"]), false);
        // The text in JSON is the bridge's own message; the first 20 characters of its error
        // output are enough to recognise it.
        EXPECT_THAT(as<std::string>(bridges[0]["start_failed"]), HasSubstr(failed.err.substr(0, 20)));
    }

    // A second bridge in the working directory of one that runs: its
    // failed start is shown until the running one writes again.
    start_service();
    // The running bridge has replaced the file of the failed start with its own, in which
    // "stopped" is 0. From here it holds the lock of the directory.
    ASSERT_TRUE(wait_for_metrics("ncbridge_stopped{line=\"" + pty_.path + "\"} 0")) << err_;
    // A line of its own for the second bridge, so that the shared working directory is the only
    // thing that can stop it.
    testing::PseudoTerminal other_line;
    testing::RunOptions second;
    second.arguments = {"-p", other_line.path};
    second.environment = testing::virtual_controller(dir_ / "memory", dir_ / "trace");
    second.environment["NCBRIDGE_METRICS_FILE"] = metrics_file().string();
    second.working_directory = dir_ / "work";
    const testing::RunResult refused = testing::run_ncbridge(second);
    ASSERT_EQ(refused.exit_status, 101) << refused.err;
    const Outcome run = run_status(folders());
    // The second bridge wrote its failure into the same metrics file, and the row shows it
    // although the first bridge still runs.
    EXPECT_THAT(row_of(run.out, "work"), HasSubstr("start failed: an operation returned an error: " +
                                                   (dir_ / "work").string() +
                                                   ": another bridge uses this working directory"))
        << run.out;
}

// Stopped on a full disk, a bridge keeps what it held in its runtime
// directory for the next start; without one, what it held is lost. Either
// way nothing is "in memory" once it has stopped.
TEST_F(StatusOfARealBridge, StoppedOnAFullDiskItSaysWhatItKeptOrLost) {
    // Both rounds are the same but for the runtime directory. Each mounts its own file system and
    // unmounts it at the end of the round.
    for (const bool with_runtime_directory : {true, false}) {
        SCOPED_TRACE(with_runtime_directory ? "with a runtime directory" : "without one");
        std::filesystem::create_directories(dir_ / "work");
        if (::mount("tmpfs", (dir_ / "work").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
            GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno) << "); a full disk needs one";
        }
        struct Unmount {
            std::filesystem::path at;
            ~Unmount() { EXPECT_EQ(::umount(at.c_str()), 0) << std::strerror(errno); }
        } unmount{dir_ / "work"};
        // The metrics and the runtime directory on other file systems, as
        // /var/lib/prometheus and /run may be.
        const testing::TempDir elsewhere;
        const std::filesystem::path runtime = elsewhere.path() / "run";
        const std::filesystem::path metrics = elsewhere.path() / "metrics" / "ncbridge-work.prom";
        // The runtime folder has one directory for each bridge, named as in the state folder.
        std::filesystem::create_directories(runtime / "work");
        std::filesystem::create_directories(metrics.parent_path());
        std::map<std::string, std::string> environment = {{"NCBRIDGE_METRICS_FILE", metrics.string()},
                                                          {"NCBRIDGE_IDLE_NOTICE", "0"}};
        // systemd hands a service its runtime directory in this variable. In the second round the
        // variable is not set here.
        if (with_runtime_directory) environment["RUNTIME_DIRECTORY"] = (runtime / "work").string();
        start(environment);
        // wait_for_metrics cannot be used, as it looks at the file inside the working directory.
        for (const auto deadline = testing::Clock::now() + 60s;
             !std::filesystem::exists(metrics) && testing::Clock::now() < deadline;) {
            watch_for(100ms);
        }
        {
            const int fd = ::open((dir_ / "work" / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const std::string block(64 * 1024, 'x');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::close(fd);
        }
        pty_.send(testing::nc_program("O1001", 2));
        ASSERT_TRUE(wait_for(err_, "it is held in memory")) << err_;
        // Stopped while the disk is still full, so the program cannot go to outbox/ at the last
        // moment.
        stop();

        // The option takes the folder above the bridges' runtime directories. It is passed in both
        // rounds, so that only what the bridge left there makes the difference.
        const std::vector<std::string> arguments = {"--metrics-dir", metrics.parent_path().string(), "--state-dir",
                                                    dir_.path().string(), "--runtime-dir", runtime.string()};
        const Outcome overview = run_status(arguments);
        // Asked as a person may type it: found under its number.
        const Outcome lookup = run_status(with(arguments, {"o1001"}));
        EXPECT_EQ(overview.exit_status, 1);
        // The phrase belongs to the note about programs a running bridge holds. Neither output may
        // use it once the bridge has stopped.
        EXPECT_THAT(overview.out + lookup.out, Not(HasSubstr("in memory that"))) << overview.out << lookup.out;
        const std::string row = row_of(overview.out, "work");
        if (with_runtime_directory) {
            // The parentheses of the message are escaped because the pattern is a regular
            // expression; the path between the two raw strings is taken as it is.
            EXPECT_TRUE(std::regex_match(row, std::regex(R"(work +- +- +0 +- +0 +stopped for \d+s, 1 program kept in )" +
                                                         (runtime / "work").string() +
                                                         R"( for its next start \(lost at a reboot\))")))
                << overview.out;
            EXPECT_EQ(lookup.exit_status, 0) << lookup.err;
            // The kept file has a number and no program name, so O1001 must be found by what is in
            // it. The size is that of the program as sent. The ending says that the spelling asked
            // for, o1001, itself matched nothing.
            EXPECT_TRUE(std::regex_search(lookup.out, std::regex("  work +kept +stopped +- +" +
                                                             std::to_string(testing::nc_program("O1001", 2).size()) +
                                                             " +-\n  in " + (runtime / "work").string() +
                                                             R"(/held-0000000001\.nc since [0-9:]+ for its\s+next start )"
                                                             R"(\(lost at a reboot\)\n1 transfer of O1001 \(none named )"
                                                             R"(o1001\)\n$)")))
                << lookup.out;
        } else {
            EXPECT_TRUE(std::regex_match(row, std::regex(R"(work +- +- +0 +- +0 +stopped for \d+s, 1 program held in memory lost at the stop)")))
                << overview.out;
            EXPECT_EQ(lookup.exit_status, 1);
            // Both spellings are named as searched for, and the note on the lost program explains
            // why the answer may be incomplete.
            EXPECT_EQ(lookup.out, "no transfer of o1001 nor of O1001 found\n"
                                  "work lost 1 program held in memory at its stop (nowhere to keep them); names are\n"
                                  "in its journal\n");
        }
        std::filesystem::remove(dir_ / "work" / "filler");
    }
}

// --- the command line ------------------------------------------------------------

TEST(StatusCommandLine, UsageErrorsAreExitTwo) {
    // Options that do not exist, lack their value or were given one they do not take, numbers out
    // of range, and combinations that exclude each other. The dates either do not exist, such as
    // 31 February and 24:00, or lack a digit, such as 2026-3-1 and 10:30:5; they must be refused
    // and not rounded to a neighbouring time.
    const std::vector<std::vector<std::string>> wrong = {
        {"--bogus"}, {"--stale"}, {"--stale", "0"}, {"--stale", "1m"}, {"--json=yes"}, {"O1", "O2"}, {"--metrics-dir="},
        {"--rejected", "--since", "2026-02-31"}, {"--rejected", "--since", "2026-03-01 -1:00"},
        {"--rejected", "--since", "2026-03-01 24:00"}, {"--rejected", "--since", "2026-3-1"}, {"--since", "2026-03-01"},
        {"--rejected", "--since", "2026-03-01 10:30:60"}, {"--rejected", "--since", "2026-03-01 10:30:5"},
        {"--rejected", "O1"},
    };
    for (const std::vector<std::string>& arguments : wrong) {
        const Outcome run = run_status(arguments);
        SCOPED_TRACE(arguments.front());
        EXPECT_EQ(run.exit_status, 2);
        // Nothing goes to standard output, so a script that reads it does not take an error for a
        // result.
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, ::testing::StartsWith("ncbridge-status: "));
        EXPECT_THAT(run.err, ::testing::EndsWith("\nTry 'ncbridge-status --help'.\n"));
    }
}

TEST(StatusCommandLine, MissingFoldersAreReadErrorsNotUsageErrors) {
    const Machine machine;
    // Never created, so the system reports it as missing.
    const std::string nowhere = (machine.metrics_dir() / "nowhere").string();
    // The overview is tried with a missing metrics folder, the look-up of a program with a missing
    // state folder.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--metrics-dir", nowhere}, {"--state-dir", nowhere, "O1234"}}) {
        const Outcome run = run_status(arguments);
        EXPECT_EQ(run.exit_status, 1);
        // Compared as a whole: one line with the path, and without the hint at --help that a usage
        // error has.
        EXPECT_EQ(run.err, "ncbridge-status: " + nowhere + ": No such file or directory\n");
    }
}

TEST(StatusCommandLine, HelpAndVersion) {
    const Outcome help = run_status({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.out, ::testing::StartsWith("usage: ncbridge-status [OPTION]... [PROGRAM]\n"));
    for (const std::string& line : lines_of(help.out)) EXPECT_LE(line.size(), 80u) << line;
    const Outcome version = run_status({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    // Only the form is checked, three numbers with dots between them, so a new version does not
    // need a change here.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("ncbridge-status \\d+\\.\\d+\\.\\d+\n"))) << version.out;
}

}  // namespace
}  // namespace ncbridge
