// The bridge's whole road -- programs received from the line, stored in the
// outbox, delivered to the controller, archived and recorded in
// transfers.log -- with each call of its durable path in turn made to fail,
// and in turn the moment of a power cut. After each, the bridge is started
// again on what is left, as its service manager would, and what a user
// relies on is checked:
//
//  - a program whose receipt was acknowledged (stored in the outbox) is
//    delivered exactly once; delivered again after an interrupted delivery,
//    the controller refuses it as a duplicate and it is in rejected/;
//  - programs reach the controller in the order they were received;
//  - none is merged, cut or repeated: the controller's copy and the bridge's
//    copies are the text that was sent;
//  - no temporary file is left once the bridge has started again;
//  - transfers.log has exactly one final record for each program.
//
// The road runs in a child process, so a crash can stop it dead; the
// controller is the stand-in library, its program memory a folder beside the
// bridge's, out of reach of the power cut.
//
// NCBRIDGE_FAULT_POINTS_STRIDE=n tries every n-th call only (and the last),
// for slow emulated builds; NCBRIDGE_FAULT_KEEP=1 keeps the folders of the
// cases that break an invariant, under /tmp.
#include "fault_injection.h"

#include "bridge/bridge_observer.h"
#include "controller/cncadapter.h"
#include "base/console.h"
#include "bridge/delivery.h"
#include "service/monitor.h"
#include "bridge/outbox.h"
#include "bridge/receiver.h"
#include "base/sha256.h"
#include "base/text_file.h"
#include "service/transfer_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <iostream>
#include <sstream>

namespace ncbridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fault::ChildEnd;
using fault::FaultInjector;
using fault::FaultPlan;

struct SentProgram {
    std::string label;
    std::string text;
};

const std::vector<SentProgram>& sent_programs() {
    static const std::vector<SentProgram> programs{
        {"O1001", "%\nO1001\nG0 X1\nM30\n%"},
        {"O1002", "%\nO1002\nG1 X2 Y3 F100\nM30\n%"},
        {"O1003", "%\nO1003\nG0 Z5\nM30\n%"},
    };
    return programs;
}

// The line's bytes in reads of 16, so reads end inside programs and join
// the end of one program to the start of the next.
std::vector<std::string> line_reads() {
    std::string stream;
    for (const SentProgram& program : sent_programs()) stream += program.text + "\n";
    std::vector<std::string> reads;
    for (size_t at = 0; at < stream.size(); at += 16) reads.push_back(stream.substr(at, 16));
    return reads;
}

// A child with nothing to report in this long is taken as hung.
constexpr std::chrono::milliseconds child_limit = 60s;

// ---------------------------------------------------------------------------
// The road, in the child.

// The folders and files of one case.
struct CaseFolder {
    fs::path root;
    fs::path bridge() const { return root / "bridge"; }  // the bridge's working folder
    fs::path memory() const { return root / "cnc"; }     // the controller's program memory
    std::string trace() const { return (root / "controller-calls").string(); }
    std::string acks() const { return (root / "acknowledged").string(); }
    std::string image() const { return (root / "disk-image").string(); }
    std::string calls() const { return (root / "calls").string(); }
    std::string notes(int run) const { return (root / ("notes-" + std::to_string(run))).string(); }
    std::string console(int run) const { return (root / ("console-" + std::to_string(run))).string(); }
};

// The line of the test: the scripted reads, then the bridge stops, by the
// wake-up descriptor as the real line would see it.
class ScriptedLine : public ByteSource {
public:
    ScriptedLine(std::vector<std::string> reads, const os::Wakeup& wake) : reads_(std::move(reads)), wake_(wake) {}

    serial::LineRead receive(std::span<char> buffer, std::chrono::milliseconds, int wake_fd) override {
        serial::LineRead read;
        if (next_ < reads_.size()) {
            read.outcome = serial::LineRead::Outcome::bytes;
            read.size = reads_[next_++].copy(buffer.data(), buffer.size());
            return read;
        }
        wake_.signal();
        pollfd request{wake_fd, POLLIN, 0};
        read.outcome =
            ::poll(&request, 1, 0) == 1 ? serial::LineRead::Outcome::woken : serial::LineRead::Outcome::quiet;
        return read;
    }
    std::optional<serial::LineCounters> counters() const override { return std::nullopt; }

private:
    std::vector<std::string> reads_;
    size_t next_ = 0;
    const os::Wakeup& wake_;
};

class NoServiceManager : public NotificationSink {
public:
    bool notify(std::string_view) override { return false; }
    std::optional<std::chrono::microseconds> watchdog_interval() const override { return std::nullopt; }
};

// The bridge's own observer (transfers.log included), which also tells the
// parent of each acknowledged receipt and stops delivery once nothing waits.
class RoadEvents : public BridgeObserver {
public:
    RoadEvents(Monitor& monitor, Outbox& outbox, std::string acks)
        : BridgeObserver(monitor, transfer_log_file), outbox_(outbox), acks_(std::move(acks)) {}

    void program_queued(const std::optional<std::string>& program, size_t bytes, size_t waiting) override {
        BridgeObserver::program_queued(program, bytes, waiting);
        fault::append_directly(acks_, program.value_or("?") + "\n");
    }
    void alive(BridgeSide side) override {
        BridgeObserver::alive(side);
        if (side == BridgeSide::delivering && outbox_.waiting() == 0) outbox_.stop();
    }

private:
    Outbox& outbox_;
    std::string acks_;
};

const std::string controller_address = "192.0.2.10";

void no_pause(std::chrono::milliseconds) {}

// One start of the bridge in the current folder: the line's programs (if it
// speaks) into the outbox, then everything in the outbox to the controller.
void drive_road(bool line_speaks, const CaseFolder& folder, int run) {
    Result<std::unique_ptr<Outbox>> opened = Outbox::open(".");
    if (!opened) {
        fault::append_directly(folder.notes(run),
                               "the outbox could not be opened: " + opened.error().description() + "\n");
        return;
    }
    Outbox& outbox = *opened.value();
    Result<os::Wakeup> wake = os::Wakeup::create();
    if (!wake) return;
    NoServiceManager nobody;
    Monitor monitor(Monitor::Options{}, nobody);
    RoadEvents events(monitor, outbox, folder.acks());

    ReceiverSettings receiving;
    receiving.line_path = "/dev/scripted";
    receiving.idle_notices = false;
    const ByteSourceOpener reopen = []() -> Result<std::unique_ptr<ByteSource>> {
        return Error::message("the scripted line is never lost");
    };
    char buffer[64];
    run_receiver(std::make_unique<ScriptedLine>(line_speaks ? line_reads() : std::vector<std::string>{}, wake.value()),
                 reopen, buffer, outbox, wake.value(), receiving, events);

    CncAdapter adapter(controller_address, 8193, 0, default_download_folder, no_pause);
    DeliverySettings delivering;
    delivering.first_retry = 1ms;
    delivering.longest_retry = 1ms;
    run_delivery(outbox, adapter, false, delivering, events);
}

// The child's whole life: one start of the bridge under `plan`.
int road_child(const CaseFolder& folder, const FaultPlan& plan, bool line_speaks, int run) {
    const int console = ::open(folder.console(run).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (console < 0 || ::dup2(console, STDOUT_FILENO) < 0 || ::dup2(console, STDERR_FILENO) < 0) return 2;
    ::close(console);
    ::setenv("FOCAS_SIM_DIR", folder.memory().c_str(), 1);
    ::setenv("FOCAS_SIM_TRACE", folder.trace().c_str(), 1);
    ::setenv("FOCAS_SIM_LOG", (folder.root / "controller-library.log").c_str(), 1);
    if (::chdir(folder.bridge().c_str()) != 0) return 2;

    FaultInjector injector(plan);
    drive_road(line_speaks, folder, run);
    console::flush_out();
    if (run == 1 && plan.kind == FaultPlan::Kind::none) {
        std::string list;
        const std::vector<fault::CallSite> sites = injector.sites();
        for (size_t i = 0; i < sites.size(); ++i) list += fault::describe(i + 1, sites[i]) + "\n";
        fault::append_directly(folder.calls(), list);
    }
    injector.crash_if_pending();
    return 0;
}

// ---------------------------------------------------------------------------
// What the road left, and the invariants.

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct TransferLine {
    std::string program;  // "null" when none
    std::string outcome;
    std::string reason;
    std::string sha256;
    std::string kept_as;
};

std::optional<std::string> json_field(const std::string& line, const std::string& name) {
    const std::regex pattern("\"" + name + "\":(\"([^\"]*)\"|null|[0-9]+)");
    std::smatch match;
    if (!std::regex_search(line, match, pattern)) return std::nullopt;
    return match[2].matched ? match[2].str() : match[1].str();
}

std::optional<size_t> sent_index(const std::string& label) {
    const std::vector<SentProgram>& sent = sent_programs();
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].label == label) return i;
    }
    return std::nullopt;
}

std::vector<std::string> check_invariants(const CaseFolder& folder) {
    std::vector<std::string> broken;
    const std::vector<SentProgram>& sent = sent_programs();

    // What the controller registered, in order, and holds.
    std::vector<std::string> registered;
    for (const std::string& line : lines_of(fault::read_directly(folder.trace()))) {
        if (line.rfind("registered ", 0) == 0) registered.push_back(line.substr(11));
    }
    std::map<std::string, int> registrations;
    for (const std::string& label : registered) ++registrations[label];
    const std::vector<std::string> acknowledged = lines_of(fault::read_directly(folder.acks()));

    // Delivered exactly once.
    for (const std::string& label : acknowledged) {
        if (registrations[label] == 0) broken.push_back("lost: " + label + " was acknowledged but never delivered");
    }
    for (const auto& [label, count] : registrations) {
        if (count > 1) broken.push_back("repeated: " + label + " was delivered " + std::to_string(count) + " times");
    }
    std::error_code error;
    if (fs::is_directory(folder.bridge() / outbox_folder, error)) {
        for (const auto& entry : fs::directory_iterator(folder.bridge() / outbox_folder, error)) {
            if (entry.path().filename().string().front() == '.') continue;  // see "temporary" below
            broken.push_back("stuck: outbox/" + entry.path().filename().string() + " still waits after the restart");
        }
    }

    // In the order received.
    for (size_t i = 1; i < registered.size(); ++i) {
        const std::optional<size_t> before = sent_index(registered[i - 1]);
        const std::optional<size_t> after = sent_index(registered[i]);
        if (before && after && *after < *before) {
            broken.push_back("order: " + registered[i] + " was delivered after " + registered[i - 1]);
        }
    }

    // Intact: the controller's copies, and the bridge's.
    if (fs::is_directory(folder.memory(), error)) {
        for (const auto& entry : fs::directory_iterator(folder.memory(), error)) {
            const std::string name = entry.path().filename().string();
            if (name.front() == '.') continue;  // a download the controller never registered
            const std::optional<size_t> index = sent_index(name);
            const std::string held = fault::read_directly(entry.path().string());
            if (!index) {
                broken.push_back("intact: the controller holds " + name + ", which was never sent");
            } else if (held != sent[*index].text) {
                broken.push_back("intact: the controller's " + name + " is not the text sent (" +
                                 std::to_string(held.size()) + " bytes, not " +
                                 std::to_string(sent[*index].text.size()) + ")");
            }
        }
    }
    std::map<std::string, std::vector<std::string>> copies;  // text -> where
    for (const char* kept : {outbox_folder, archive_folder, rejected_folder}) {
        if (!fs::is_directory(folder.bridge() / kept, error)) continue;
        for (const auto& entry : fs::directory_iterator(folder.bridge() / kept, error)) {
            const std::string where = std::string(kept) + "/" + entry.path().filename().string();
            if (where.size() < 3 || where.substr(where.size() - 3) != ".nc") continue;
            copies[fault::read_directly(entry.path().string())].push_back(where);
        }
    }
    for (const auto& [text, places] : copies) {
        const bool known = std::any_of(sent.begin(), sent.end(), [&](const SentProgram& p) { return p.text == text; });
        if (!known) broken.push_back("intact: " + places.front() + " holds a text that was never sent");
        if (places.size() > 1)
            broken.push_back("repeated: " + places[0] + " and " + places[1] + " hold the same program");
    }

    // No temporary file left.
    for (const fs::path& place : {folder.bridge(), folder.bridge() / outbox_folder, folder.bridge() / archive_folder,
                                  folder.bridge() / rejected_folder}) {
        if (!fs::is_directory(place, error)) continue;
        for (const auto& entry : fs::directory_iterator(place, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(temporary_file_prefix, 0) == 0) {
                broken.push_back("temporary: " + fs::relative(entry.path(), folder.bridge()).string() + " was left");
            }
        }
    }

    // One final record per program.
    std::map<std::string, std::vector<TransferLine>> records;
    for (const std::string& line : lines_of(fault::read_directly((folder.bridge() / transfer_log_file).string()))) {
        TransferLine record;
        const auto program = json_field(line, "program");
        const auto outcome = json_field(line, "outcome");
        const auto sha = json_field(line, "sha256");
        if (line.empty() || line.back() != '}' || !program || !outcome || !sha) {
            broken.push_back("transfers.log: a damaged record \"" + line + "\"");
            continue;
        }
        record.program = *program;
        record.outcome = *outcome;
        record.reason = json_field(line, "reason").value_or("?");
        record.sha256 = *sha;
        record.kept_as = json_field(line, "kept_as").value_or("null");
        records[record.program].push_back(record);
    }
    for (const SentProgram& program : sent) {
        const std::vector<TransferLine>& mine = records[program.label];
        const bool delivered = registrations[program.label] > 0;
        std::string outcomes;
        for (const TransferLine& record : mine) {
            outcomes += (outcomes.empty() ? "" : ", ") + record.outcome +
                        (record.reason == "null" ? std::string() : " " + record.reason);
        }
        // A program that was lost has no final outcome to record: that
        // shows as lost above.
        if (delivered ? mine.size() != 1 : mine.size() > 1) {
            broken.push_back("transfers.log: " + program.label + " has " + std::to_string(mine.size()) + " records" +
                             (outcomes.empty() ? std::string() : " (" + outcomes + ")"));
            continue;
        }
        if (mine.size() != 1) continue;
        const TransferLine& record = mine.front();
        if (record.sha256 != sha256_hex(program.text)) {
            broken.push_back("transfers.log: the record of " + program.label + " is not of the text sent");
        }
        if (delivered && !(record.outcome == "delivered" || record.reason == "duplicate")) {
            broken.push_back("transfers.log: " + program.label + " was delivered but is recorded as " + outcomes);
        }
        if (!delivered && record.outcome == "delivered") {
            broken.push_back("transfers.log: " + program.label + " is recorded as delivered but never was");
        }
        if (record.kept_as == "null" ||
            fault::read_directly((folder.bridge() / record.kept_as).string()) != program.text) {
            broken.push_back("transfers.log kept_as: " + program.label + " is recorded as kept as " + record.kept_as +
                             ", which does not hold it");
        }
    }
    return broken;
}

// ---------------------------------------------------------------------------
// The cases.

enum class Mode { eio, enospc, eintr, crash };

std::string mode_name(Mode mode) {
    switch (mode) {
        case Mode::eio:
            return "EIO";
        case Mode::enospc:
            return "ENOSPC";
        case Mode::eintr:
            return "EINTR";
        case Mode::crash:
            return "crash";
    }
    return "?";
}

size_t points_stride() {
    const char* text = std::getenv("NCBRIDGE_FAULT_POINTS_STRIDE");
    if (text == nullptr) return 1;
    const long value = std::strtol(text, nullptr, 10);
    return value > 1 ? static_cast<size_t>(value) : 1;
}

class Durability : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-durability-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override { fs::remove_all(base_); }

    CaseFolder fresh_case() {
        CaseFolder folder{base_ / "case"};
        fs::remove_all(folder.root);
        fs::create_directories(folder.bridge());
        fs::create_directories(folder.memory());
        return folder;
    }

    // Runs the road under `plan`, then starts the bridge again on what is
    // left, and returns the invariants broken.
    std::vector<std::string> run_case(const CaseFolder& folder, const FaultPlan& plan) {
        std::vector<std::string> broken;
        const ChildEnd first = fault::run_in_child([&] { return road_child(folder, plan, true, 1); }, child_limit);
        if (plan.kind == FaultPlan::Kind::crash) {
            if (first.kind != ChildEnd::Kind::crashed) {
                broken.push_back("the road did not stop at the crash: it " + fault::describe(first));
                return broken;
            }
            Result<fault::DiskImage> image = fault::parse_disk_image(fault::read_directly(folder.image()));
            if (!image) return {image.error().description()};
            Status cut = fault::apply_power_cut(image.value());
            if (!cut) return {"the power cut could not be applied: " + cut.error().description()};
        } else if (first.kind != ChildEnd::Kind::exited || first.code != 0) {
            broken.push_back("the road " + fault::describe(first));
        }
        const ChildEnd second =
            fault::run_in_child([&] { return road_child(folder, FaultPlan::count_only(), false, 2); }, child_limit);
        if (second.kind != ChildEnd::Kind::exited || second.code != 0) {
            broken.push_back("the restarted bridge " + fault::describe(second));
        }
        // A bridge that cannot start under a fault stops, and its service
        // manager starts it again; once the fault has passed, it must start.
        for (const std::string& note : lines_of(fault::read_directly(folder.notes(2)))) {
            broken.push_back("restart: " + note);
        }
        for (std::string& violation : check_invariants(folder)) broken.push_back(std::move(violation));
        return broken;
    }

    // The road without faults: its calls, numbered. It must keep every
    // invariant itself, or no case can be judged.
    std::vector<std::string> count_calls() {
        const CaseFolder folder = fresh_case();
        const std::vector<std::string> broken = run_case(folder, FaultPlan::count_only());
        EXPECT_TRUE(broken.empty()) << "without faults: " << ::testing::PrintToString(broken);
        EXPECT_EQ(lines_of(fault::read_directly(folder.acks())).size(), sent_programs().size());
        return lines_of(fault::read_directly(folder.calls()));
    }

    void try_every_point(Mode mode) {
        const std::vector<std::string> calls = count_calls();
        ASSERT_FALSE(calls.empty());
        const size_t stride = points_stride();
        const size_t last = mode == Mode::crash ? calls.size() + 1 : calls.size();
        size_t tried = 0;
        for (size_t at = 1; at <= last; at = at == last ? last + 1 : std::min(at + stride, last)) {
            const std::string site = at <= calls.size() ? calls[at - 1] : std::to_string(at) + ": after the last call";
            FaultPlan plan;
            const CaseFolder folder = fresh_case();
            switch (mode) {
                case Mode::eio:
                    plan = FaultPlan::fail(at, EIO);
                    break;
                case Mode::enospc:
                    plan = FaultPlan::fail(at, ENOSPC);
                    break;
                case Mode::eintr:
                    plan = FaultPlan::fail(at, EINTR);
                    break;
                case Mode::crash:
                    plan = FaultPlan::crash(at, folder.image());
                    break;
            }
            if (mode == Mode::eintr && !retried(site)) continue;
            ++tried;
            const std::vector<std::string> broken = run_case(folder, plan);
            if (broken.empty()) continue;
            std::string report = mode_name(mode) + " at " + site;
            for (const std::string& line : broken) report += "\n    " + line;
            ADD_FAILURE() << report;
            keep(folder, mode, at);
        }
        EXPECT_GT(tried, 0u);
        std::cout << "[ durability ] " << mode_name(mode) << ": " << tried << " of " << last << " points tried\n";
    }

    // An EINTR is injected only into calls the program repeats after one.
    // `site` is "12: write(...)".
    static bool retried(const std::string& site) {
        const size_t name_start = site.find(": ") + 2;
        const std::string name = site.substr(name_start, site.find('(') - name_start);
        for (fault::Call call : fault::every_call) {
            if (fault::call_name(call) == name) return fault::retried_after_eintr(call);
        }
        return false;
    }

    void keep(const CaseFolder& folder, Mode mode, size_t at) {
        const char* wanted = std::getenv("NCBRIDGE_FAULT_KEEP");
        if (wanted == nullptr || std::string_view(wanted) != "1") return;
        char pattern[] = "/tmp/ncbridge-fault-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        const fs::path kept = fs::path(pattern) / (mode_name(mode) + "-" + std::to_string(at));
        std::error_code error;
        fs::rename(folder.root, kept, error);
        std::cout << "[ durability ] kept in " << kept.string() << "\n";
    }

    fs::path base_;
};

TEST_F(Durability, TheRoadWithoutFaultsDeliversEveryProgramOnceInOrder) {
    const std::vector<std::string> calls = count_calls();
    std::string list;
    for (const std::string& call : calls) list += call + "\n";
    std::cout << "[ durability ] the road makes " << calls.size() << " calls on its durable path:\n" << list;
    ASSERT_FALSE(calls.empty());
}

TEST_F(Durability, EveryCallFailingWithAnInputOutputError) { try_every_point(Mode::eio); }

TEST_F(Durability, EveryCallFailingWithAFullDisk) { try_every_point(Mode::enospc); }

TEST_F(Durability, EveryRepeatedCallInterruptedByASignal) { try_every_point(Mode::eintr); }

TEST_F(Durability, APowerCutAtEveryCall) { try_every_point(Mode::crash); }

}  // namespace
}  // namespace ncbridge
