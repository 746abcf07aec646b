// Every sender against every bridge setting, through every kind of adapter
// driver: 4800 and 9600 baud, 7E2, 7O2, 8N1 and 8N2 on each side, parity
// on 7-bit lines checked by the bridge and by the line. The sender's bits go
// through the software UART at the settings the line really gives it, and
// the driver profile's reads, into the real receiving side. Where the bridge
// checks parity, or the driver shows every damaged character, the bridge
// never delivers a program that differs from the one sent; where the driver
// shows none, the bridge takes the adapter for one that reports no errors.
// Where the bytes show the sender's format (same rate, another character
// format) its rejection lines name it.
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
    ReplayedLine(std::vector<DriverRead> reads, bool keeps_counters, std::optional<Parity> checked_parity)
        : reads_(reads.begin(), reads.end()), checked_parity_(checked_parity) {
        if (keeps_counters) counted_ = serial::LineCounters{};
    }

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
        if (counted_) counted_ = reads_.front().counted;
        read.outcome = Outcome::bytes;
        read.size = reads_.front().bytes.copy(buffer.data(), buffer.size());
        reads_.pop_front();
        return read;
    }
    std::optional<serial::LineCounters> counters() const override { return counted_; }
    std::optional<Parity> checked_parity() const override { return checked_parity_; }

private:
    std::deque<DriverRead> reads_;
    std::optional<serial::LineCounters> counted_;
    std::optional<Parity> checked_parity_;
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

public:
    // A bridge set to `line` through an adapter of `profile`; `bridge_checks`
    // has the bridge check parity on a 7-bit parity line.
    struct Bridge {
        LineSettings line;
        bool bridge_checks = false;
        const DriverProfile* profile = &driver_profiles[0];

        // 8 data bits without parity where the bridge checks parity itself.
        LineSettings uart() const {
            return bridge_checks ? LineSettings{line.baud, 8, Parity::none, line.stop_bits} : line;
        }
        std::string name() const {
            return to_string(line) + (line.parity == Parity::none ? "" : bridge_checks ? " (bridge checks)" : " (line checks)") +
                   " through " + std::string(profile->name);
        }
    };

protected:
    PairResult run(const LineSettings& sender, const Bridge& bridge) const {
        return run(sent(sender), bridge, to_string(sender) + " into " + bridge.name());
    }

    PairResult run(const Wire& wire, const Bridge& bridge, const std::string& name) const {
        const std::vector<UartCharacter> received = uart_receive(wire, bridge.uart());
        // The input flags the line really sets for these settings.
        const tcflag_t flags =
            serial::line_settings(serial::raw_settings(termios{}), bridge.line, bridge.bridge_checks).c_iflag;
        // No pause between reads: none can be taken for a silence that ends
        // a program.
        std::vector<DriverRead> reads = driver_reads(received, *bridge.profile, flags);

        const fs::path folder = root_ / name;
        ReceiverSettings settings;
        settings.line_path = "/dev/fake";
        settings.line = bridge.line;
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
        run_receiver(std::make_unique<ReplayedLine>(std::move(reads), bridge.profile->keeps_counters(),
                                                    bridge.bridge_checks ? std::optional(bridge.line.parity) : std::nullopt),
                     never, buffer, *outbox.value(), wake.value(),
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

// Where the bridge checks parity, or the driver shows every damaged
// character, nothing damaged can pass as good text.
bool guarded(const SenderAgainstBridge::Bridge& bridge) {
    return bridge.bridge_checks || bridge.profile->signals_damage();
}

// Elsewhere the bridge must say that the adapter reports no errors.
void expect_said_to_report_none(const SenderAgainstBridge::Bridge& bridge) {
    EXPECT_FALSE(serial::reports_errors(bridge.profile->driver, bridge.profile->keeps_counters()))
        << bridge.name() << ": the adapter shows no damaged character, but is not said to report no errors";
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
    std::vector<Bridge> bridges;
    for (const DriverProfile& profile : driver_profiles) {
        for (const LineSettings& line : settings) {
            bridges.push_back({line, false, &profile});
            if (line.parity != Parity::none) bridges.push_back({line, true, &profile});
        }
    }
    // Each bridge in a thread of its own: the silences the pairs wait for
    // pass side by side.
    std::vector<std::vector<PairResult>> results(bridges.size());
    std::vector<std::thread> threads;
    for (size_t b = 0; b < bridges.size(); ++b) {
        threads.emplace_back([&, b] {
            for (const LineSettings& sender : settings) results[b].push_back(run(sender, bridges[b]));
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::ostringstream table;
    std::ostringstream totals;
    for (size_t b = 0; b < bridges.size(); ++b) {
        const Bridge& bridge = bridges[b];
        if (!guarded(bridge)) expect_said_to_report_none(bridge);
        size_t delivered = 0, wrong = 0, rejected = 0;
        for (size_t s = 0; s < settings.size(); ++s) {
            const LineSettings& sender = settings[s];
            const PairResult& result = results[b][s];
            const std::string pair = to_string(sender) + " into " + bridge.name();
            ASSERT_EQ(result.failure, "") << pair;
            delivered += result.delivered;
            wrong += result.wrong.size();
            for (const auto& [why, count] : result.rejected) rejected += count;
            if (guarded(bridge)) {
                EXPECT_TRUE(result.wrong.empty()) << pair << ": delivered a program not sent: " << result.wrong.front();
            }
            const bool alike = sender.baud == bridge.line.baud && sender.data_bits == bridge.line.data_bits &&
                               sender.parity == bridge.line.parity;
            if (alike) {
                EXPECT_EQ(result.delivered, framed.size() + 1) << pair;
                EXPECT_TRUE(result.rejected.empty()) << pair;
            }
            // The hint is judged where each damaged character is marked, by
            // the driver or the bridge.
            if (bridge.profile->marks == DriverProfile::Marks::per_character || bridge.bridge_checks) {
                const std::optional<std::string> format = shown(sender, bridge.line);
                // Receipts too short to tell get the general hint, or none.
                bool named = false;
                for (const std::string& hint : result.hints) {
                    if (hint.find("the sender seems set to") == std::string::npos) continue;
                    EXPECT_TRUE(format.has_value()) << pair << ": " << hint;
                    named = format && hint.find("\"" + std::to_string(bridge.line.baud) + " " + *format + "\"") !=
                                          std::string::npos;
                    EXPECT_TRUE(named) << pair << ": " << hint;
                }
                EXPECT_EQ(named, format.has_value()) << pair << ": the sender's format is not named";
            }

            table << pair << ": " << result.delivered << " delivered";
            if (!result.wrong.empty()) table << "; " << result.wrong.size() << " WRONG";
            for (const auto& [why, count] : result.rejected) table << "; " << count << " rejected: " << why;
            for (const std::string& hint : result.hints) table << "; hint: " << hint;
            table << "\n";
        }
        totals << bridge.name() << ": " << delivered << " delivered, " << wrong << " wrong, " << rejected
               << " rejected\n";
    }
    if (std::getenv("NCBRIDGE_PRINT_TABLE") != nullptr) std::cout << table.str() << "\n" << totals.str();
}

}  // namespace
}  // namespace ncbridge::testing

namespace ncbridge::testing {
namespace {

// Noise turns `character` into one whose bit 3 is set ('1' into '9') and
// puts its stop bit at space.
void noisy_character(Wire& wire, const LineSettings& sender, char character) {
    const size_t at = wire.levels.size();
    wire.send(std::string(1, character), sender);
    wire.levels[at + 1 + 3] = true;
    wire.levels[at + 1 + static_cast<size_t>(sender.data_bits) + (sender.parity == Parity::none ? 0 : 1)] = false;
}

// Noise turns the '1' of X12.5 into a '9' and its stop bit to space: where
// the UART marks each damaged character, or the bridge checks parity, the
// damaged program is kept back, never delivered as X92.5, and the others
// arrive whole; where the driver marks others than the damaged one, still
// none passes as good text; where it shows nothing, the adapter is said to
// report no errors.
TEST_F(SenderAgainstBridge, ACharacterNoiseDamagedNeverPassesAsGoodTextAtAnySetting) {
    std::vector<Bridge> bridges;
    for (const DriverProfile& profile : driver_profiles) {
        for (const LineSettings& format :
             {LineSettings{9600, 7, Parity::even, 2}, LineSettings{9600, 7, Parity::odd, 2},
              LineSettings{9600, 8, Parity::none, 1}, LineSettings{9600, 8, Parity::none, 2},
              LineSettings{9600, 7, Parity::none, 1}}) {
            bridges.push_back({format, false, &profile});
            if (format.parity != Parity::none) bridges.push_back({format, true, &profile});
        }
    }
    std::vector<PairResult> results(bridges.size());
    std::vector<std::thread> threads;
    for (size_t b = 0; b < bridges.size(); ++b) {
        threads.emplace_back([&, b] {
            const Wire noisy = sent(bridges[b].line, [](Wire& wire, const LineSettings& sender) {
                noisy_character(wire, sender, '1');
            });
            results[b] = run(noisy, bridges[b], "noise at " + bridges[b].name());
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::ostringstream table;
    for (size_t b = 0; b < bridges.size(); ++b) {
        const Bridge& bridge = bridges[b];
        const PairResult& result = results[b];
        ASSERT_EQ(result.failure, "");
        table << "noise at " << bridge.name() << ": " << result.delivered << " delivered, " << result.wrong.size()
              << " wrong";
        for (const auto& [why, count] : result.rejected) table << "; " << count << " rejected: " << why;
        table << "\n";
        if (!guarded(bridge)) {
            expect_said_to_report_none(bridge);
            continue;
        }
        EXPECT_TRUE(result.wrong.empty()) << bridge.name() << ": delivered " << result.wrong.front();
        // A mark on other characters may take a neighbour along.
        const bool marks_only_the_damaged = bridge.profile->marks == DriverProfile::Marks::per_character ||
                                            (bridge.bridge_checks && bridge.profile->marks == DriverProfile::Marks::none);
        if (!marks_only_the_damaged) continue;
        EXPECT_EQ(result.delivered, framed.size()) << bridge.name();
        EXPECT_EQ(result.rejected, (std::map<std::string, size_t>{{"a parity or framing error", 1}})) << bridge.name();
    }
    if (std::getenv("NCBRIDGE_PRINT_TABLE") != nullptr) std::cout << table.str();
}

// The driver counts an error before the line discipline passes its
// character on: the read that ends a good program already sees the count of
// a damaged character in the next one. The good program is delivered; the
// damaged one is kept back.
TEST_F(SenderAgainstBridge, AGoodProgramIsDeliveredWhenTheCountersRiseAReadBeforeTheMarks) {
    for (const DriverProfile& profile : driver_profiles) {
        if (profile.counts != DriverProfile::Counts::per_character &&
            profile.counts != DriverProfile::Counts::per_packet) {
            continue;
        }
        for (const Bridge& bridge : {Bridge{LineSettings{9600, 8, Parity::none, 1}, false, &profile},
                                     Bridge{LineSettings{9600, 7, Parity::even, 2}, true, &profile}}) {
            Wire wire{bridge.line.baud, {}};
            wire.idle(20);
            size_t characters = 0;
            for (const std::string& program : framed) {
                wire.send(program + "\r\n", bridge.line);
                characters += program.size() + 2;
            }
            // The damaged program begins a packet of its own.
            const size_t leader = (profile.packet - characters % profile.packet) % profile.packet;
            wire.send(std::string(leader, '\n'), bridge.line);
            wire.send(unframed.substr(0, 1), bridge.line);
            noisy_character(wire, bridge.line, unframed[1]);
            wire.send(unframed.substr(2), bridge.line);

            const PairResult result = run(wire, bridge, "counted early by " + bridge.name());
            ASSERT_EQ(result.failure, "");
            EXPECT_TRUE(result.wrong.empty()) << bridge.name() << ": delivered " << result.wrong.front();
            EXPECT_EQ(result.delivered, framed.size()) << bridge.name();
            EXPECT_EQ(result.rejected, (std::map<std::string, size_t>{{"a parity or framing error", 1}}))
                << bridge.name();
        }
    }
}

}  // namespace
}  // namespace ncbridge::testing
