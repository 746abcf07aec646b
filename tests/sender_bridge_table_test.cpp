// Every sender against every bridge setting: 4800 and 9600 baud, 7E2, 7O2,
// 8N1 and 8N2 on each side. The sender's bits go through the software UART
// at the bridge's settings and the input flags the line really sets, into
// the real receiving side. The bridge never delivers a program that differs
// from the one sent, and where the bytes show the sender's format (same
// rate, another character format) its rejection lines name it.
#include "bridge/receiver.h"
#include "software_uart.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace ncbridge::testing {
namespace {

using namespace std::chrono_literals;
using serial::LineSettings;
using serial::Parity;
namespace fs = std::filesystem;
using Outcome = serial::LineRead::Outcome;

// Reads as the driver hands them over, each with the driver's error counters
// at that moment; a quiet wait first (the line is known to be between
// programs) and three after (the silences that end programs pass), then the
// stop.
class ReplayedLine : public ByteSource {
public:
    struct Read {
        std::string bytes;
        serial::LineCounters counted;
    };
    explicit ReplayedLine(std::deque<Read> reads) : reads_(std::move(reads)) {}

    serial::LineRead receive(std::span<char> buffer, std::chrono::milliseconds wait, int wake_fd) override {
        serial::LineRead read;
        if (wake_fd < 0) return read;  // draining at the stop: the driver is empty
        if (quiet_before_ > 0 || (reads_.empty() && quiet_after_ > 0)) {
            --(reads_.empty() ? quiet_after_ : quiet_before_);
            std::this_thread::sleep_for(std::min(wait, 30ms));
            return read;
        }
        if (reads_.empty()) {
            read.outcome = Outcome::woken;
            return read;
        }
        counted_ = reads_.front().counted;
        read.outcome = Outcome::bytes;
        read.size = reads_.front().bytes.copy(buffer.data(), buffer.size());
        reads_.pop_front();
        return read;
    }
    std::optional<serial::LineCounters> counters() const override { return counted_; }

private:
    std::deque<Read> reads_;
    serial::LineCounters counted_;
    int quiet_before_ = 1;
    int quiet_after_ = 3;
};

// Each bridge runs in a thread of its own, with its own console.
thread_local std::string* console = nullptr;
ssize_t capture_console(int fd, const void* data, size_t size) {
    if (fd != STDERR_FILENO || console == nullptr) return ::write(fd, data, size);
    console->append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
}

// Durability is proved elsewhere; here syncs would only cost time.
int no_sync(int) { return 0; }

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Programs as a tape is punched: '%' framed, leader between them, and one
// that ends by silence alone.
const std::vector<std::string> framed = {
    "%\nO1001 (FLANGE 40MM)\nG21 G90 G17\nT1 M6\nS2400 M3\nG0 X12.5 Y-3.\nG1 Z-2. F120\nG2 X20. Y5. R7.5\nM30\n%",
    "%\nO1002\nN10 G0 X0 Y0\nN20 G81 X5. Y5. Z-8. R1. F80\nN30 G80\nM30\n%",
    "%\nO1003 (POCKET)\nG91 G28 Z0\nM99\n%",
};
const std::string unframed = "O1004\nG0 X1.\nG1 Y2. F50\nM30\n";

struct PairResult {
    std::string failure;  // the receiving side could not be set up
    size_t delivered = 0;  // whole, as sent
    std::vector<std::string> wrong;  // delivered, but not as any program sent
    std::map<std::string, size_t> rejected;  // by reason
    std::set<std::string> hints;
};

class SenderAgainstBridge : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-senders-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        os::system_calls.write = capture_console;
        os::system_calls.fsync = no_sync;
    }
    void TearDown() override {
        os::system_calls = os::real_system_calls();
        fs::remove_all(root_);
    }

    // The programs as `sender` puts them on the wire, `damage` done to the
    // levels of the wire.
    static Wire sent(const LineSettings& sender, void (*damage)(Wire&, const LineSettings&) = nullptr) {
        Wire wire{sender.baud, {}};
        wire.idle(20);
        wire.send(framed[0].substr(0, framed[0].find("X12.5") + 1), sender);
        if (damage) damage(wire, sender);
        wire.send(framed[0].substr(framed[0].find("X12.5") + 1) + "\r\n", sender);
        for (size_t i = 1; i < framed.size(); ++i) wire.send(framed[i] + "\r\n", sender);
        wire.send(unframed, sender);
        return wire;
    }

    PairResult run(const LineSettings& sender, const LineSettings& bridge) const {
        return run(sent(sender), bridge, to_string(sender) + " into " + to_string(bridge));
    }

    PairResult run(const Wire& wire, const LineSettings& bridge, const std::string& name) const {
        const std::vector<UartCharacter> received = uart_receive(wire, bridge);
        // The input flags the line really sets for these settings.
        const tcflag_t flags = serial::line_settings(serial::raw_settings(termios{}), bridge).c_iflag;
        // All in one read: no pause the machine makes between reads can be
        // taken for a silence that ends a program.
        std::deque<ReplayedLine::Read> reads = {{line_discipline(received, flags), driver_counts(received)}};

        const fs::path folder = root_ / name;
        ReceiverSettings settings;
        settings.line_path = "/dev/fake";
        settings.line = bridge;
        settings.framing.end_silence = 20ms;
        settings.idle_notices = false;
        settings.sender_hint_interval = 0ms;
        settings.last_program_file = (folder / "temp.txt").string();
        fs::create_directories(folder);
        PairResult result;
        Result<std::unique_ptr<Outbox>> outbox = Outbox::open(folder.string());
        Result<os::Wakeup> wake = os::Wakeup::create();
        if (!outbox || !wake) {
            result.failure = (outbox ? wake.error() : outbox.error()).description();
            return result;
        }
        const ByteSourceOpener never = [] { return Result<std::unique_ptr<ByteSource>>(Error::message("gone")); };
        char buffer[4096];
        BridgeEvents events;
        std::string said;
        console = &said;
        run_receiver(std::make_unique<ReplayedLine>(std::move(reads)), never, buffer, *outbox.value(), wake.value(),
                     settings, events);
        console = nullptr;

        std::vector<std::string> sent = framed;
        sent.push_back(unframed);
        for (const auto& entry : fs::directory_iterator(folder / "outbox")) {
            const std::string text = slurp(entry.path());
            if (std::find(sent.begin(), sent.end(), text) != sent.end()) {
                ++result.delivered;
            } else {
                result.wrong.push_back(text);
            }
        }
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Rejected ", 0) != 0) continue;
            const size_t colon = line.find(": ");
            const size_t semicolon = line.find(';', colon);
            std::string why = line.substr(colon + 2, semicolon - colon - 2);
            why = why.substr(0, why.find(" at line "));
            ++result.rejected[why];
            const size_t hint = line.find(" (", semicolon);
            if (hint != std::string::npos) result.hints.insert(line.substr(hint + 2, line.size() - hint - 3));
        }
        return result;
    }

    fs::path root_;
};

// The format the hint should name for `sender` against `bridge`, where the
// bytes show it.
std::optional<std::string> shown(const LineSettings& sender, const LineSettings& bridge) {
    if (sender.baud != bridge.baud || sender.parity == bridge.parity) return std::nullopt;
    if (bridge.parity == Parity::none) return sender.parity == Parity::even ? "7E2" : "7O2";
    if (sender.parity == Parity::none) return "8N1";
    return sender.parity == Parity::even ? "7E2" : "7O2";
}

TEST_F(SenderAgainstBridge, NoProgramIsDeliveredOtherThanSentAndTheHintNamesTheSendersFormatWhereTheBytesShowIt) {
    std::vector<LineSettings> settings;
    for (const uint32_t baud : {4800u, 9600u}) {
        for (const LineSettings format : {LineSettings{0, 7, Parity::even, 2}, LineSettings{0, 7, Parity::odd, 2},
                                          LineSettings{0, 8, Parity::none, 1}, LineSettings{0, 8, Parity::none, 2}}) {
            settings.push_back(format);
            settings.back().baud = baud;
        }
    }
    // Each bridge setting in a thread of its own: the silences the pairs
    // wait for pass side by side.
    std::vector<std::vector<PairResult>> results(settings.size());
    std::vector<std::thread> bridges;
    for (size_t b = 0; b < settings.size(); ++b) {
        bridges.emplace_back([&, b] {
            for (const LineSettings& sender : settings) results[b].push_back(run(sender, settings[b]));
        });
    }
    for (std::thread& bridge : bridges) bridge.join();

    std::ostringstream table;
    for (size_t b = 0; b < settings.size(); ++b) {
        const LineSettings& bridge = settings[b];
        for (size_t s = 0; s < settings.size(); ++s) {
            const LineSettings& sender = settings[s];
            const PairResult& result = results[b][s];
            const std::string pair = to_string(sender) + " into " + to_string(bridge);
            ASSERT_EQ(result.failure, "") << pair;
            EXPECT_TRUE(result.wrong.empty()) << pair << ": delivered a program not sent: " << result.wrong.front();
            const bool alike = sender.baud == bridge.baud && sender.data_bits == bridge.data_bits &&
                               sender.parity == bridge.parity;
            if (alike) {
                EXPECT_EQ(result.delivered, framed.size() + 1) << pair;
                EXPECT_TRUE(result.rejected.empty()) << pair;
            }
            const std::optional<std::string> format = shown(sender, bridge);
            // Receipts too short to tell get the general hint, or none.
            bool named = false;
            for (const std::string& hint : result.hints) {
                if (hint.find("the sender seems set to") == std::string::npos) continue;
                EXPECT_TRUE(format.has_value()) << pair << ": " << hint;
                named = format && hint.find("\"" + std::to_string(bridge.baud) + " " + *format + "\"") != std::string::npos;
                EXPECT_TRUE(named) << pair << ": " << hint;
            }
            EXPECT_EQ(named, format.has_value()) << pair << ": the sender's format is not named";

            table << pair << ": " << result.delivered << " delivered";
            for (const auto& [why, count] : result.rejected) table << "; " << count << " rejected: " << why;
            for (const std::string& hint : result.hints) table << "; hint: " << hint;
            table << "\n";
        }
    }
    if (std::getenv("NCBRIDGE_PRINT_TABLE") != nullptr) std::cout << table.str();
}

}  // namespace
}  // namespace ncbridge::testing

namespace ncbridge::testing {
namespace {

// Noise turns the '1' of X12.5 into a '9' and its stop bit to space: on every
// setting, parity or none, the framing error is marked and the program kept
// back, never delivered as X92.5; the others arrive whole.
TEST_F(SenderAgainstBridge, ACharacterNoiseDamagedNeverPassesAsGoodTextAtAnySetting) {
    for (const LineSettings& format : {LineSettings{9600, 7, Parity::even, 2}, LineSettings{9600, 7, Parity::odd, 2},
                                       LineSettings{9600, 8, Parity::none, 1}, LineSettings{9600, 8, Parity::none, 2},
                                       LineSettings{9600, 7, Parity::none, 1}}) {
        const Wire noisy = sent(format, [](Wire& wire, const LineSettings& sender) {
            const size_t at = wire.levels.size();
            wire.send("1", sender);
            wire.levels[at + 1 + 3] = true;
            wire.levels[at + 1 + static_cast<size_t>(sender.data_bits) + (sender.parity == Parity::none ? 0 : 1)] = false;
        });
        const PairResult result = run(noisy, format, "noise at " + to_string(format));
        ASSERT_EQ(result.failure, "");
        EXPECT_TRUE(result.wrong.empty()) << to_string(format) << ": delivered " << result.wrong.front();
        EXPECT_EQ(result.delivered, framed.size()) << to_string(format);
        EXPECT_EQ(result.rejected, (std::map<std::string, size_t>{{"a parity or framing error", 1}})) << to_string(format);
    }
}

}  // namespace
}  // namespace ncbridge::testing
