// The receiving side over a fake line that can do what a pseudo-terminal
// cannot: mark parity errors and breaks, count overruns, fail on demand.
#include "receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ncbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Outcome = serial::LineRead::Outcome;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One scripted read: bytes, or another outcome; optionally new counters.
struct Step {
    Outcome outcome;
    std::string bytes;
    std::optional<serial::LineCounters> counters = std::nullopt;
};

class FakeLine : public ByteSource {
public:
    FakeLine(std::deque<Step> steps, std::optional<serial::LineCounters> counters)
        : steps_(std::move(steps)), counters_(counters) {}
    serial::LineRead receive(std::span<char> buffer, std::chrono::milliseconds, int) override {
        serial::LineRead read;
        if (steps_.empty()) {
            read.outcome = Outcome::woken;  // the script is over: stop
            return read;
        }
        Step step = steps_.front();
        steps_.pop_front();
        read.outcome = step.outcome;
        if (step.counters) counters_ = step.counters;
        if (step.outcome == Outcome::bytes) {
            read.size = step.bytes.copy(buffer.data(), buffer.size());
        } else if (step.outcome == Outcome::lost) {
            read.error = Error::of_kind(Error::Kind::os, "reading the line: Input/output error");
        }
        return read;
    }
    std::optional<serial::LineCounters> counters() const override { return counters_; }

private:
    std::deque<Step> steps_;
    std::optional<serial::LineCounters> counters_;
};

struct Recorder : BridgeEvents {
    void line_state(bool open) override { lines.push_back(open); }
    void line_errors(LineErrorKind kind, uint64_t count) override {
        errors += std::string(name_of(kind)) + "=" + std::to_string(count) + " ";
    }
    void program_queued(const std::optional<std::string>& program, size_t, size_t) override {
        queued.push_back(program.value_or("?"));
    }
    void outcome(const TransferOutcome& transfer, size_t) override {
        rejected.push_back(std::string(reason_code(transfer.reason)) + " " + transfer.kept_as);
    }
    std::vector<bool> lines;
    std::string errors;
    std::vector<std::string> queued, rejected;
};

std::string* captured_err = nullptr;
ssize_t capture_err(int fd, const void* data, size_t size) {
    if (fd != STDERR_FILENO) return ::write(fd, data, size);
    captured_err->append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
}

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-receiver-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        captured_err = &err_;
        os::system_calls.write = capture_err;
        settings_.line_path = "/dev/fake";
        settings_.reopen_interval = 10ms;
        settings_.last_program_file = (root_ / "temp.txt").string();
    }
    void TearDown() override {
        os::system_calls = os::real_system_calls();
        captured_err = nullptr;
        fs::remove_all(root_);
    }

    // Runs the receiver over `steps`; a lost line is opened again as `after`.
    void run(std::deque<Step> steps, std::optional<serial::LineCounters> counters = std::nullopt,
             std::deque<Step> after = {}) {
        Result<std::unique_ptr<Outbox>> outbox = Outbox::open(root_.string());
        ASSERT_TRUE(outbox.ok());
        Result<os::Wakeup> wake = os::Wakeup::create();
        ASSERT_TRUE(wake.ok());
        int reopened = 0;
        const ByteSourceOpener reopen = [&]() -> Result<std::unique_ptr<ByteSource>> {
            if (reopened++ == 0) return Error::of_kind(Error::Kind::os, "No such file or directory");
            return std::unique_ptr<ByteSource>(std::make_unique<FakeLine>(after, std::nullopt));
        };
        char buffer[64];
        run_receiver(std::make_unique<FakeLine>(std::move(steps), counters), reopen, buffer, *outbox.value(),
                     wake.value(), settings_, events_);
    }

    fs::path root_;
    std::string err_;
    ReceiverSettings settings_;
    Recorder events_;
};

const std::string parity_mark("\xff\0", 2);

TEST_F(ReceiverTest, DamagedReceiptsAreKeptApartAndSaidWhereTheyAreDamaged) {
    run({{Outcome::bytes, "%\nO1\nG0"}, {Outcome::bytes, parity_mark + "X1\n%"}, {Outcome::bytes, "\n%\nO2\n%\n"}});
    EXPECT_EQ(err_,
              "Rejected program O1: a parity or framing error at line 3, column 3; kept as "
              "rejected/0000000001-O1.raw\n");
    EXPECT_EQ(slurp(root_ / "rejected/0000000001-O1.raw"), "%\nO1\nG0" + parity_mark + "X1\n%");
    EXPECT_EQ(slurp(root_ / "outbox/0000000002-O2.nc"), "%\nO2\n%");
    EXPECT_EQ(slurp(root_ / "temp.txt"), "%\nO2\n%") << "the last program received";
    EXPECT_EQ(events_.queued, std::vector<std::string>{"O2"});
    EXPECT_EQ(events_.rejected, std::vector<std::string>{"damaged rejected/0000000001-O1.raw"});
    EXPECT_EQ(events_.errors, "parity=1 ");
}

TEST_F(ReceiverTest, AnOverrunCountedByTheDriverDamagesTheProgram) {
    run({{Outcome::bytes, "%\nO1\n"}, {Outcome::bytes, "G0\n%", serial::LineCounters{0, 1, 0, 2}}},
        serial::LineCounters{});
    EXPECT_THAT(err_, HasSubstr("Rejected program O1: bytes lost to an overrun of the line's receive buffer"));
    EXPECT_EQ(events_.errors, "framing=1 overrun=2 ");
    EXPECT_TRUE(fs::is_empty(root_ / "outbox"));
}

TEST_F(ReceiverTest, ALostLineCutsTheProgramAndIsOpenedAgain) {
    run({{Outcome::bytes, "%\nO5\nG0 X1\n"}, {Outcome::lost, ""}}, std::nullopt, {{Outcome::bytes, "%\nO6\n%"}});
    EXPECT_EQ(err_,
              "Lost the line /dev/fake: reading the line: Input/output error; opening it again every 10 ms\n"
              "Rejected program O5: the line was lost before the program was complete (reading the line: "
              "Input/output error); kept as rejected/0000000001-O5.raw\n"
              "The line /dev/fake is open again\n");
    EXPECT_EQ(slurp(root_ / "outbox/0000000002-O6.nc"), "%\nO6\n%");
    EXPECT_EQ(events_.lines, (std::vector<bool>{true, false, true}));
}

TEST_F(ReceiverTest, IdleNoticesOnlyForAQuietLineWithNothingInProgressAndOnlyWhenWanted) {
    run({{Outcome::quiet, ""}, {Outcome::bytes, "%\nO7\n"}, {Outcome::quiet, ""}, {Outcome::quiet, ""}});
    EXPECT_EQ(err_,
              "Found no data!\n"
              "Rejected program O7: the bridge stopped before the program was complete; kept as "
              "rejected/0000000001-O7.raw\n");
    err_.clear();
    settings_.idle_notices = false;
    run({{Outcome::quiet, ""}, {Outcome::quiet, ""}});
    EXPECT_EQ(err_, "");
}

}  // namespace
}  // namespace ncbridge
