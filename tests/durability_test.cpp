// The bridge's whole road -- a program put into outbox/ by hand, programs
// and a damaged receipt received from the line, each stored, delivered to
// the controller, archived or rejected (both folders keep one, so pruning
// and the number record run) and recorded in transfers.log -- under every
// fault its durable path can meet, each followed by the restarts a service
// manager makes, which receive new programs of their own:
//
//  - each call failing once (EIO, ENOSPC, EINTR where repeated), a short
//    write at each write (the disk filling part way), an fsync failing and
//    dropping its data followed by a power cut, and the disk turning
//    read-only from each call on;
//  - a crash at every call, as a power cut (what was not synced is lost)
//    and as a kill (the page cache survives), and from each distinct state
//    these leave, a crash of either kind at every call of the restart that
//    recovers it, followed by another restart.
//
// What a user relies on is checked at the end of each road:
//
//  - every program sent is delivered once a transient fault has passed;
//    after a crash, every program acknowledged (stored), the one put into
//    outbox/, and those received after the restarts;
//  - a program is offered twice (one extra download, refused by the
//    controller as a duplicate) only when a crash fell between the
//    controller taking it and its mark reaching the disk;
//  - programs reach the controller in the order they came; none is merged,
//    cut or changed, in the controller or in the bridge's folders;
//  - no temporary file is left once the bridge has started again, nothing
//    waits in outbox/ or in $RUNTIME_DIRECTORY;
//  - every line of transfers.log and of its rotated copies (compressed ones
//    too) parses; each delivered program has one
//    record, the damaged receipt one once it was kept; no number names two
//    programs.
//
// A road runs in a child process, so a crash can stop it dead; the
// controller is the stand-in library, its program memory a folder beside
// the bridge's, out of reach of the power cut. Crash points are seen in one
// observed run (see FaultInjector::observe); the states they leave are
// counted as distinct disk images and distinct states (disk, controller and
// $RUNTIME_DIRECTORY), and each distinct state is restarted once.
//
// NCBRIDGE_FAULT_POINTS_STRIDE=n tries every n-th point only (and every
// n*n-th of a restart), for slow builds; NCBRIDGE_FAULT_FIRST_ONLY=1 ends a sweep at its first broken
// case (for the mutation check); NCBRIDGE_FAULT_KEEP=1 keeps the folder of
// the first broken case of a sweep, under /tmp.
#include "fault_injection.h"
#include "temporary_names.h"

#include "base/console.h"
#include "base/os.h"
#include "base/sha256.h"
#include "base/text_file.h"
#include "bridge/bridge_observer.h"
#include "bridge/delivery.h"
#include "bridge/folder_intake.h"
#include "queue/outbox.h"
#include "queue/outbox_names.h"
#include "bridge/receiver.h"
#include "controller/cncadapter.h"
#include "service/monitor.h"
#include "service/transfer_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace ncbridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fault::ChildEnd;
using fault::FaultInjector;
using fault::FaultPlan;
using fault::Tree;

struct SentProgram {
    std::string label;
    std::string text;
    int run;  // the start whose line sends it; 0: put into outbox/ before the first
};

// In the order they are queued.
const std::vector<SentProgram>& sent_programs() {
    static const std::vector<SentProgram> programs{
        {"O1004", "%\nO1004\nG0 X4\nM30\n%", 0},
        {"O1001", "%\nO1001\nG0 X1\nM30\n%", 1},
        {"O1002", "%\nO1002\nG1 X2 Y3 F100\nM30\n%", 1},
        {"O1003", "%\nO1003\nG0 Z5\nM30\n%", 1},
        {"O2001", "%\nO2001\nG0 X21\nM30\n%", 2},
        {"O3001", "%\nO3001\nG0 X31\nM30\n%", 3},
    };
    return programs;
}

// Sent between O1002 and O1003: not UTF-8, so it is kept in rejected/.
const std::string damaged_receipt = "%\nO1009\nG0 X\xC3(\nM30\n%";
const std::string damaged_receipt_label = "O1009";
const std::string dropped_file_name = "part.nc";

// The line's bytes of one start in reads of 16, so reads end inside
// programs and join the end of one program to the start of the next.
std::vector<std::string> line_reads(int run) {
    std::string stream;
    for (const SentProgram& program : sent_programs()) {
        if (program.run != run) continue;
        stream += program.text + "\n";
        if (program.label == "O1002") stream += damaged_receipt + "\n";
    }
    std::vector<std::string> reads;
    for (size_t at = 0; at < stream.size(); at += 16) reads.push_back(stream.substr(at, 16));
    return reads;
}

// A child with nothing to report in this long is taken as hung.
constexpr std::chrono::milliseconds child_limit = 60s;

// ---------------------------------------------------------------------------
// What a run leaves: the state the next start meets, and what happened.

struct World {
    Tree bridge;   // the working directory
    Tree memory;   // the controller's program memory
    Tree runtime;  // $RUNTIME_DIRECTORY
    std::string trace;  // the controller's calls (all runs)
    std::string acks;   // programs the bridge acknowledged, one per line (all runs)
    std::string where;  // the crash point, for reports

    // What the next start depends on.
    std::string resumable() const {
        return fault::serialize(bridge) + "\x01" + fault::serialize(memory) + "\x01" + fault::serialize(runtime);
    }
};

std::string pack(const std::vector<std::string>& fields) {
    std::string text;
    for (const std::string& field : fields) text += std::to_string(field.size()) + ":" + field;
    return text;
}

std::vector<std::string> unpack(std::string_view text) {
    std::vector<std::string> fields;
    while (!text.empty()) {
        const size_t colon = text.find(':');
        const size_t size = std::stoul(std::string(text.substr(0, colon)));
        fields.emplace_back(text.substr(colon + 1, size));
        text.remove_prefix(colon + 1 + size);
    }
    return fields;
}

Tree unpack_tree(const std::string& text) {
    Tree tree;
    const Result<fault::DiskImage> image = fault::parse_disk_image(text);
    if (!image) return tree;
    for (const fault::DiskEntry& entry : image.value()) {
        if (entry.kind == fault::DiskEntry::Kind::folder) {
            tree[entry.path] = std::nullopt;
        } else {
            tree[entry.path] = entry.content;
        }
    }
    return tree;
}

// A world as the child reports it: trace and acks as what this run added.
std::string pack_world(const World& world) {
    return pack({fault::serialize(world.bridge), fault::serialize(world.memory), fault::serialize(world.runtime),
                 world.trace, world.acks, world.where});
}

World unpack_world(const std::string& text) {
    const std::vector<std::string> fields = unpack(text);
    return World{unpack_tree(fields[0]), unpack_tree(fields[1]), unpack_tree(fields[2]),
                 fields[3],              fields[4],              fields[5]};
}

// The folders and files of one case.
struct CaseFolder {
    fs::path root;
    fs::path bridge() const { return root / "bridge"; }
    fs::path memory() const { return root / "cnc"; }
    fs::path runtime() const { return root / "run"; }
    std::string trace() const { return (root / "controller-calls").string(); }
    std::string acks() const { return (root / "acknowledged").string(); }
    std::string points() const { return (root / "points").string(); }
    std::string end() const { return (root / "end").string(); }
    std::string calls() const { return (root / "calls").string(); }
    std::string count() const { return (root / "count").string(); }
    std::string notes() const { return (root / "notes").string(); }
    std::string console() const { return (root / "console").string(); }
    std::string reached() const { return (root / "reached").string(); }
};

Tree controller_memory(const fs::path& folder) {
    Tree tree = fault::read_tree(folder.string());
    // A download the controller never registered is its own business.
    std::erase_if(tree, [](const auto& item) { return item.first.front() == '.'; });
    return tree;
}

// ---------------------------------------------------------------------------
// The road, in the child.

// The line of the test: the scripted reads; then, while received programs
// wait in memory for a disk that failed once, the quiet of a line that is
// still open; then the bridge stops, by the wake-up descriptor as the real
// line would see it.
class ScriptedLine : public ByteSource {
public:
    ScriptedLine(std::vector<std::string> reads, const os::Wakeup& wake, const std::atomic<bool>& holding,
                 bool wait_for_disk)
        : reads_(std::move(reads)), wake_(wake), holding_(holding), wait_for_disk_(wait_for_disk) {}

    serial::LineRead receive(std::span<char> buffer, std::chrono::milliseconds, int wake_fd) override {
        serial::LineRead read;
        if (next_ < reads_.size()) {
            read.outcome = serial::LineRead::Outcome::bytes;
            read.size = reads_[next_++].copy(buffer.data(), buffer.size());
            return read;
        }
        if (wait_for_disk_ && holding_ && ++quiet_reads_ < 5000) {
            pollfd request{wake_fd, POLLIN, 0};
            read.outcome =
                ::poll(&request, 1, 1) == 1 ? serial::LineRead::Outcome::woken : serial::LineRead::Outcome::quiet;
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
    const std::atomic<bool>& holding_;
    bool wait_for_disk_;
    int quiet_reads_ = 0;
};

class NoServiceManager : public NotificationSink {
public:
    bool notify(std::string_view) override { return false; }
    std::optional<std::chrono::microseconds> watchdog_interval() const override { return std::nullopt; }
};

// The bridge's own observer (transfers.log included), which also tells the
// parent of each acknowledged program and stops delivery once nothing waits,
// or, on a disk that stays broken, once delivery has to wait.
class RoadEvents : public BridgeObserver {
public:
    RoadEvents(Monitor& monitor, Outbox& outbox, std::string acks, bool stop_when_waiting)
        : BridgeObserver(monitor, transfer_log_file),
          outbox_(outbox),
          acks_(std::move(acks)),
          stop_when_waiting_(stop_when_waiting) {}

    void program_queued(const std::optional<std::string>& program, size_t bytes, size_t waiting) override {
        BridgeObserver::program_queued(program, bytes, waiting);
        fault::append_directly(acks_, program.value_or("?") + "\n");
    }
    void program_taken(const std::optional<std::string>& program, size_t bytes, size_t waiting) override {
        BridgeObserver::program_taken(program, bytes, waiting);
        fault::append_directly(acks_, program.value_or("?") + "\n");
    }
    void storage_state(bool failing, size_t programs, size_t bytes) override {
        BridgeObserver::storage_state(failing, programs, bytes);
        holding = failing;
    }
    void delivery_waiting(std::optional<DeliveryWait> reason) override {
        BridgeObserver::delivery_waiting(reason);
        if (reason && stop_when_waiting_) outbox_.stop();
    }
    void alive(BridgeSide side) override {
        BridgeObserver::alive(side);
        if (side == BridgeSide::delivering && outbox_.waiting() == 0) outbox_.stop();
    }

    std::atomic<bool> holding{false};

private:
    Outbox& outbox_;
    std::string acks_;
    bool stop_when_waiting_;
};

const std::string controller_address = "192.0.2.10";

void no_pause(std::chrono::milliseconds) {}

bool disk_stays_broken(const FaultPlan& plan) { return plan.kind == FaultPlan::Kind::read_only; }

// The receiving side of one start: the scripted line's reads, received
// until the line says it is done.
void receive_scripted(std::vector<std::string> reads, bool stop_when_done, Outbox& outbox, const os::Wakeup& wake,
                      RoadEvents& events, const CaseFolder& folder) {
    ReceiverSettings receiving;
    receiving.line_path = "/dev/scripted";
    receiving.idle_notices = false;
    receiving.store_retry_interval = 1ms;
    receiving.held_folder = folder.runtime().string();
    const ByteSourceOpener reopen = []() -> Result<std::unique_ptr<ByteSource>> {
        return Error::message("the scripted line is never lost");
    };
    char buffer[64];
    run_receiver(std::make_unique<ScriptedLine>(std::move(reads), wake, events.holding, stop_when_done), reopen,
                 buffer, outbox, wake, receiving, events);
}

// One start of the bridge in the current folder: what was put into outbox/
// and the line's programs into the queue, then everything to the controller.
void drive_road(int run, const FaultPlan& plan, const CaseFolder& folder, bool line_waits_for_disk = true) {
    OutboxOptions keeping;
    keeping.archive_keep = 1;
    keeping.rejected_keep = 1;
    Result<std::unique_ptr<Outbox>> opened = Outbox::open(".", keeping);
    if (!opened) {
        fault::append_directly(folder.notes(),
                               "the outbox could not be opened: " + opened.error().description() + "\n");
        return;
    }
    Outbox& outbox = *opened.value();
    Result<os::Wakeup> wake = os::Wakeup::create();
    if (!wake) return;
    NoServiceManager nobody;
    Monitor monitor(Monitor::Options{}, nobody);
    RoadEvents events(monitor, outbox, folder.acks(), disk_stays_broken(plan));

    // What waits in outbox/ was put there whole before the start: taken at once.
    FolderIntake(outbox, events, max_program_size, std::chrono::milliseconds(0)).take_waiting();

    receive_scripted(line_reads(run), !disk_stays_broken(plan) && line_waits_for_disk, outbox, wake.value(), events,
                     folder);

    CncAdapter adapter(controller_address, 8193, 0, default_download_folder, no_pause);
    DeliverySettings delivering;
    delivering.first_retry = 1ms;
    delivering.longest_retry = 1ms;
    delivering.heartbeat_period = 5ms;
    run_delivery(outbox, adapter, false, delivering, events);
}

// transfers.log and the notes of records on their way there with the times
// of their records left out: states that differ only in when things
// happened are one state. A note keeps the same time as its line, so a start
// still finds the noted line in the log.
void without_times(std::string& text) {
    const std::string key = "\"time\":\"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t from = at + key.size();
        const size_t to = text.find('"', from);
        if (to == std::string::npos || to - from != 20) continue;
        text.replace(from, to - from, "2000-01-01T00:00:00Z");
    }
}

void without_times(Tree& bridge) {
    for (auto& [path, content] : bridge) {
        if (!content) continue;
        if (path == transfer_log_file || fs::path(path).filename().string().starts_with(record_note_prefix)) {
            without_times(*content);
        }
    }
}

// Temporary files' names without what makes each unique, so states that
// differ only in them are one state.
Tree without_unique_names(const Tree& tree) {
    Tree named;
    for (const auto& [path, content] : tree) named[ncbridge::testing::without_unique_parts(path)] = content;
    return named;
}

// The state a crash here leaves, of either kind.
World world_now(const CaseFolder& folder, size_t trace_from, size_t acks_from, std::string where) {
    World world;
    world.bridge = without_unique_names(fault::read_tree(folder.bridge().string()));
    without_times(world.bridge);
    world.memory = controller_memory(folder.memory());
    world.runtime = fault::read_tree(folder.runtime().string());
    world.trace = fault::read_directly(folder.trace()).substr(trace_from);
    world.acks = fault::read_directly(folder.acks()).substr(acks_from);
    world.where = std::move(where);
    return world;
}

World cut(World world, const CaseFolder& folder, const fault::DiskImage& durable) {
    world.bridge = without_unique_names(fault::cut_tree(std::move(world.bridge), folder.bridge().string(), durable));
    without_times(world.bridge);
    world.runtime.clear();  // on /run, which a power cut empties
    world.where = "a power cut at " + world.where;
    return world;
}

// A power cut that keeps part of what was appended and not synced yet.
World torn_cut(const World& powered, const World& killed) {
    World torn = powered;
    torn.bridge = fault::torn_tree(powered.bridge, killed.bridge);
    torn.where = "a power cut keeping half of each unsynced append at " + killed.where;
    return torn;
}

struct RoadOptions {
    int run = 1;
    FaultPlan plan;
    bool observe = false;    // report the state of a crash at every call
    size_t observe_after = 0;   // ... or only at the calls after this one
    size_t observe_calls = 0;   // ... and only this many of them (0: all)
    bool list_calls = false;
    // False where no store can succeed for a while (the numbers are used
    // up): the line does not wait for one before it stops.
    bool line_waits_for_disk = true;
};

// One start of the bridge, in this process: none crashes (a crash is seen
// by observing a start), so none needs a process of its own, and a start
// costs milliseconds. Its console goes to a file; the working folder, the
// standard streams and the environment are restored after it.
int road_here(const CaseFolder& folder, const RoadOptions& options);

int start_here(const CaseFolder& folder, const RoadOptions& options) {
    std::cout.flush();
    console::flush_out();
    const int saved_out = ::dup(STDOUT_FILENO);
    const int saved_err = ::dup(STDERR_FILENO);
    char here[4096];
    if (saved_out < 0 || saved_err < 0 || ::getcwd(here, sizeof here) == nullptr) return 2;
    const int console = ::open(folder.console().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    int code = 2;
    if (console >= 0 && ::dup2(console, STDOUT_FILENO) >= 0 && ::dup2(console, STDERR_FILENO) >= 0) {
        ::setenv("FOCAS_SIM_DIR", folder.memory().c_str(), 1);
        ::setenv("FOCAS_SIM_TRACE", folder.trace().c_str(), 1);
        ::setenv("FOCAS_SIM_LOG", (folder.root / "controller-library.log").c_str(), 1);
        ::setenv("RUNTIME_DIRECTORY", folder.runtime().c_str(), 1);
        if (::chdir(folder.bridge().c_str()) == 0) code = road_here(folder, options);
        ::unsetenv("RUNTIME_DIRECTORY");
        console::flush_out();
    }
    if (console >= 0) ::close(console);
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    if (::chdir(here) != 0) return 2;
    return code;
}

int road_here(const CaseFolder& folder, const RoadOptions& options) {
    const size_t trace_from = fault::read_directly(folder.trace()).size();
    const size_t acks_from = fault::read_directly(folder.acks()).size();

    std::unordered_set<std::string> seen;
    std::string points;
    FaultInjector injector(options.plan);
    if (options.observe) {
        injector.observe([&](size_t number, const fault::CallSite& site, const fault::DiskImage& durable) {
            if (number <= options.observe_after) return;
            if (options.observe_calls > 0 && number > options.observe_after + options.observe_calls) return;
            World killed = world_now(folder, trace_from, acks_from,
                                     ncbridge::testing::without_unique_parts(fault::describe(number, site)));
            World powered = cut(killed, folder, durable);
            World torn = torn_cut(powered, killed);
            killed.where = "a kill at " + killed.where;
            for (const World* world : {&powered, &torn, &killed}) {
                std::string packed = pack_world(*world);
                if (seen.insert(world->resumable() + world->trace + world->acks).second) points += pack({packed});
            }
        });
    }
    drive_road(options.run, options.plan, folder, options.line_waits_for_disk);
    console::flush_out();
    const size_t calls = injector.calls();
    // The end of the run: as it stopped, or cut by a power cut where a
    // fault takes the disk's data with it.
    World end = world_now(folder, trace_from, acks_from, std::to_string(calls + 1) + ": after the last call");
    const fault::DiskImage durable = injector.durable_image();
    if (options.plan.kind == FaultPlan::Kind::lost_sync) end = cut(std::move(end), folder, durable);
    if (options.plan.kind == FaultPlan::Kind::read_only) {
        Tree runtime = end.runtime;  // the service restarts; the machine does not
        end = cut(std::move(end), folder, durable);
        end.runtime = std::move(runtime);
    }
    if (options.observe && (options.observe_calls == 0 || calls <= options.observe_after + options.observe_calls)) {
        World killed = end;
        World powered = cut(end, folder, durable);
        World torn = torn_cut(powered, killed);
        killed.where = "a kill " + killed.where;
        points += pack({pack_world(powered)}) + pack({pack_world(killed)});
        if (torn.bridge != powered.bridge) points += pack({pack_world(torn)});
    }
    fault::append_directly(folder.points(), points);
    fault::append_directly(folder.end(), pack_world(end));
    fault::append_directly(folder.count(), std::to_string(calls));
    // Where the planned fault was met, so a sweep can tell a fault that hit
    // the call it names from a run that went elsewhere.
    if (const size_t faulted = injector.first_faulted_call(); injector.fault_reached() && faulted > 0) {
        const std::vector<fault::CallSite> sites = injector.sites();
        fault::append_directly(folder.reached(),
                               ncbridge::testing::without_unique_parts(fault::describe(faulted, sites[faulted - 1])));
    }
    if (options.list_calls) {
        std::string list;
        const std::vector<fault::CallSite> sites = injector.sites();
        for (size_t i = 0; i < sites.size(); ++i) {
            list += ncbridge::testing::without_unique_parts(fault::describe(i + 1, sites[i])) + "\n";
        }
        fault::append_directly(folder.calls(), list);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The invariants.

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::optional<std::string> json_field(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    const size_t value = at + key.size();
    if (line.compare(value, 4, "null") == 0) return "null";
    if (value < line.size() && line[value] == '"') {
        const size_t close = line.find('"', value + 1);
        if (close == std::string::npos) return std::nullopt;
        return line.substr(value + 1, close - value - 1);
    }
    size_t digits = value;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == value) return std::nullopt;
    return line.substr(value, digits - value);
}

std::optional<size_t> sent_index(const std::string& label, const std::vector<SentProgram>& sent = sent_programs()) {
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].label == label) return i;
    }
    return std::nullopt;
}

// "outbox/0000000007-O1003.nc" -> 7
std::optional<uint64_t> sequence_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    size_t digits = 0;
    while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
    if (digits == 0 || digits > 19) return std::nullopt;
    return std::stoull(name.substr(0, digits));
}

std::vector<std::string> registered_in(const std::string& trace) {
    std::vector<std::string> registered;
    for (const std::string& line : lines_of(trace)) {
        if (line.rfind("registered ", 0) == 0) registered.push_back(line.substr(11));
    }
    return registered;
}

// The programs a crash into `world` caught between the controller taking
// them and their mark reaching the disk: registered, yet in outbox/ still,
// to be offered again (under the queue's name, or the name a file put there
// had).
std::set<std::string> window_of(const World& world, const std::string& trace,
                                const std::vector<SentProgram>& sent = sent_programs()) {
    std::set<std::string> caught;
    const std::vector<std::string> registered = registered_in(trace);
    for (const auto& [path, content] : world.bridge) {
        if (!content || !path.starts_with(std::string(outbox_folder) + "/")) continue;
        const std::string name = fs::path(path).filename().string();
        if (name.front() == '.' || !(name.ends_with(".nc") || name.ends_with(".NC"))) continue;
        for (const SentProgram& program : sent) {
            if (*content == program.text &&
                std::find(registered.begin(), registered.end(), program.label) != registered.end()) {
                caught.insert(program.label);
            }
        }
    }
    return caught;
}

bool receipt_kept(const World& world) {
    for (const auto& [path, content] : world.bridge) {
        if (content && path.starts_with(std::string(rejected_folder) + "/") &&
            fs::path(path).filename().string().front() != '.' && *content == damaged_receipt) {
            return true;
        }
        if (content && path == transfer_log_file) {
            // Its record, not that of another part sent as not UTF-8.
            for (const std::string& line : lines_of(*content)) {
                if (line.find("not_utf8") != std::string::npos && json_field(line, "program") == damaged_receipt_label) {
                    return true;
                }
            }
        }
    }
    return false;
}

// The number a file of the working directory holds by its name: a queued,
// marked, kept or noted program or receipt, a dropped marker, and the last
// number of a numbered claim.
std::optional<uint64_t> number_held_by(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    const std::string folder = fs::path(path).parent_path().string();
    if (name.starts_with(temporary_file_prefix)) return std::nullopt;
    for (std::string_view prefix : {record_note_prefix, recorded_note_prefix, dropped_marker_prefix}) {
        if (name.starts_with(prefix)) return sequence_of(name.substr(prefix.size()));
    }
    if (name.starts_with(".ncbridge.claim.")) {
        // ".ncbridge.claim.<claim>-<first>-<parts>[.<name it had>]"
        static const std::regex numbered(R"(\.ncbridge\.claim\.[0-9]+-([0-9]{1,19})-([0-9]{1,19})(\..*)?)");
        std::smatch parts;
        if (!std::regex_match(name, parts, numbered)) return std::nullopt;
        return std::stoull(parts[1]) + std::stoull(parts[2]) - 1;
    }
    if (name.front() == '.' || folder.empty()) return std::nullopt;
    if (folder != outbox_folder && folder != archive_folder && folder != rejected_folder) return std::nullopt;
    return sequence_of(name);
}

// A number is reserved on the disk before any file carries it: no numbered
// file may carry one past the counter on the disk, when there is a counter.
std::vector<std::string> numbers_past_the_counter(const Tree& bridge) {
    const auto counter = bridge.find(sequence_file);
    if (counter == bridge.end() || !counter->second) return {};
    static const std::regex number_line("([0-9]{1,19})\n?");
    std::smatch digits;
    if (!std::regex_match(*counter->second, digits, number_line)) {
        return {"numbers: " + std::string(sequence_file) + " holds \"" + *counter->second + "\", not a number"};
    }
    const uint64_t reserved = std::stoull(digits[1]);
    std::vector<std::string> broken;
    for (const auto& [path, content] : bridge) {
        const std::optional<uint64_t> number = number_held_by(path);
        if (number && *number > reserved) {
            broken.push_back("numbers: " + path + " carries " + std::to_string(*number) + ", past the counter's " +
                             std::to_string(reserved));
        }
    }
    return broken;
}

// A copy of the log compressed as logrotate's `compress` leaves it (gzip).
std::string gzip(const std::string& text) {
    z_stream stream{};
    if (::deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string packed(::deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    const int done = ::deflate(&stream, Z_FINISH);
    packed.resize(stream.total_out);
    ::deflateEnd(&stream);
    return done == Z_STREAM_END ? packed : std::string();
}

// What a compressed copy holds; of a damaged one, what could be read.
std::string gunzip(const std::string& packed) {
    z_stream stream{};
    if (::inflateInit2(&stream, 15 + 32) != Z_OK) return {};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    std::string text;
    char piece[4096];
    for (int state = Z_OK; state == Z_OK;) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        state = ::inflate(&stream, Z_NO_FLUSH);
        text.append(piece, sizeof piece - stream.avail_out);
    }
    ::inflateEnd(&stream);
    return text;
}

// Where a file of the working directory stands among the copies of the log,
// oldest first: dated copies ("transfers.log-20261117", ".gz" or not) by
// date, numbered ones (".2.gz", ".1") from the highest number, the log
// itself last; nothing for any other file.
std::optional<std::pair<int, uint64_t>> log_copy_rank(const std::string& name) {
    const std::string log = transfer_log_file;
    if (name == log) return std::pair{3, uint64_t{0}};
    if (!name.starts_with(log) || name.size() < log.size() + 2) return std::nullopt;
    std::string rest = name.substr(log.size() + 1);
    if (rest.ends_with(".gz")) rest.resize(rest.size() - 3);
    if (rest.empty() || rest.size() > 18 || rest.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const uint64_t number = std::stoull(rest);
    if (name[log.size()] == '-') return std::pair{1, number};
    if (name[log.size()] == '.') return std::pair{2, std::numeric_limits<uint64_t>::max() - number};
    return std::nullopt;
}

// Every line of the log and of each rotated copy, compressed ones read
// through zlib, oldest first; a copy that ends inside a line (a power cut
// kept part of an append before it was rotated) ends there.
std::string every_log_text(const Tree& bridge) {
    std::vector<std::pair<std::pair<int, uint64_t>, std::string>> copies;
    for (const auto& [path, content] : bridge) {
        if (!content) continue;
        if (const auto rank = log_copy_rank(path)) copies.emplace_back(*rank, path.ends_with(".gz") ? gunzip(*content) : *content);
    }
    std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& [rank, copy] : copies) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += copy;
    }
    return text;
}

// A road from the first start to the last, and what it may be held to.
struct Judged {
    World last;                               // the trees after the last start; trace and acks of all
    std::vector<std::set<std::string>> windows;  // one per crash
    std::set<std::string> required;           // programs that must be delivered
    bool receipt_required = false;
    const std::vector<SentProgram>* sent = &sent_programs();
    // Delivered, then removed by hand from outbox/ before anything on the
    // disk said so (no record's note): no start can know to record them.
    std::set<std::string> untraceable = {};
    // Removed by hand from outbox/ after their records were written: not in
    // archive/ or rejected/, whatever their records say.
    std::set<std::string> removed_by_hand = {};
};

std::vector<std::string> check_invariants(const Judged& road) {
    std::vector<std::string> broken;
    const std::vector<SentProgram>& sent = *road.sent;
    const auto sent_index = [&](const std::string& label) { return ncbridge::sent_index(label, sent); };
    const World& last = road.last;
    const std::vector<std::string> registered = registered_in(last.trace);
    std::map<std::string, int> registrations;
    for (const std::string& label : registered) ++registrations[label];
    size_t downloads = 0;
    for (const std::string& line : lines_of(last.trace)) downloads += line.rfind("cnc_dwnstart4", 0) == 0;
    auto windows_holding = [&](const std::string& label) {
        return std::count_if(road.windows.begin(), road.windows.end(),
                             [&](const std::set<std::string>& window) { return window.contains(label); });
    };
    size_t caught = 0;
    for (const std::set<std::string>& window : road.windows) caught += window.size();

    // Delivered, once.
    for (const std::string& label : road.required) {
        if (registrations[label] == 0) broken.push_back("lost: " + label + " was never delivered");
    }
    for (const auto& [label, count] : registrations) {
        if (count > 1) broken.push_back("repeated: " + label + " was delivered " + std::to_string(count) + " times");
    }
    if (downloads > registrations.size() + caught) {
        broken.push_back("downloads: " + std::to_string(downloads) + " begun for " +
                         std::to_string(registrations.size()) + " programs, with " + std::to_string(caught) +
                         " caught between the controller and the mark");
    }
    for (const std::set<std::string>& window : road.windows) {
        if (window.size() > 1) {
            broken.push_back("window: " + std::to_string(window.size()) +
                             " programs were delivered while an earlier one's mark was not on the disk");
        }
    }

    // Settled: nothing waits.
    for (const auto& [path, content] : last.bridge) {
        const std::string name = fs::path(path).filename().string();
        if (content && path.starts_with(std::string(outbox_folder) + "/") && name.front() != '.') {
            broken.push_back("stuck: " + path + " still waits after the restart");
        }
        if (name.starts_with(temporary_file_prefix) || name.ends_with(".tmp")) {
            broken.push_back("temporary: " + path + " was left after a start");
        }
    }
    for (const auto& [path, content] : last.runtime) {
        // The folder's mark of the bridge it belongs to stays.
        if (content && path != ".ncbridge.owner") {
            broken.push_back("held: $RUNTIME_DIRECTORY/" + path + " was not taken in");
        }
    }

    // In the order they came from the line. (A file put into outbox/ is
    // queued when it is taken, which a fault may put off.)
    std::vector<std::string> from_line;
    for (const std::string& label : registered) {
        if (const std::optional<size_t> index = sent_index(label); index && sent[*index].run > 0) from_line.push_back(label);
    }
    for (size_t i = 1; i < from_line.size(); ++i) {
        const std::optional<size_t> before = sent_index(from_line[i - 1]);
        const std::optional<size_t> after = sent_index(from_line[i]);
        if (before && after && *after < *before) {
            broken.push_back("order: " + from_line[i] + " was delivered after " + from_line[i - 1]);
        }
    }

    // Intact: the controller's copies, and the bridge's.
    for (const auto& [name, content] : last.memory) {
        if (!content) continue;
        const std::optional<size_t> index = sent_index(name);
        if (!index) {
            broken.push_back("intact: the controller holds " + name + ", which was never sent");
        } else if (*content != sent[*index].text) {
            broken.push_back("intact: the controller's " + name + " is not the text sent");
        }
    }
    std::map<std::string, std::vector<std::string>> copies;  // text -> where
    for (const auto& [path, content] : last.bridge) {
        if (!content || !path.ends_with(".nc")) continue;
        if (path.starts_with(std::string(archive_folder) + "/") || path.starts_with(std::string(rejected_folder) + "/")) {
            copies[*content].push_back(path);
        }
    }
    for (const auto& [text, places] : copies) {
        const bool known = std::any_of(sent.begin(), sent.end(), [&](const SentProgram& p) { return p.text == text; });
        if (!known) broken.push_back("intact: " + places.front() + " holds a text that was never sent");
        if (places.size() > 1) broken.push_back("repeated: " + places[0] + " and " + places[1] + " hold one program");
    }

    // transfers.log and its rotated copies: whole lines, one final record
    // per program, numbers never used twice.
    const std::string log_text = every_log_text(last.bridge);
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> records;  // label -> (outcome, reason)
    std::map<uint64_t, std::string> numbered;  // number -> sha256
    size_t receipt_records = 0;
    const std::vector<std::string> log_lines = lines_of(log_text);
    for (size_t line_number = 0; line_number < log_lines.size(); ++line_number) {
        const std::string& line = log_lines[line_number];
        // A record a power cut tore is ended where it stops and written
        // again whole: a reader skips the piece.
        const bool torn_piece = !line.empty() && std::any_of(log_lines.begin() + static_cast<long>(line_number) + 1, log_lines.end(),
                                                             [&](const std::string& later) {
                                                                 return later.size() > line.size() && later.starts_with(line);
                                                             });
        if (torn_piece) continue;
        const auto program = json_field(line, "program");
        const auto outcome = json_field(line, "outcome");
        const auto sha = json_field(line, "sha256");
        size_t starts = 0;
        for (size_t at = line.find("{\""); at != std::string::npos; at = line.find("{\"", at + 1)) ++starts;
        if (line.empty() || line.front() != '{' || line.back() != '}' || starts != 1 ||
            line.find('\0') != std::string::npos || !program || !outcome || !sha) {
            std::string shown = line;
            std::replace(shown.begin(), shown.end(), '\0', '@');
            broken.push_back("transfers.log: a line that does not parse: \"" + shown + "\"");
            continue;
        }
        const std::string reason = json_field(line, "reason").value_or("null");
        // The line's damaged receipt; a program sent as not UTF-8 on purpose
        // is counted as any other.
        const bool the_receipt = reason == "not_utf8" && !sent_index(*program);
        if (the_receipt) ++receipt_records;
        if (*program != "null" && !the_receipt) {
            records[*program].push_back({*outcome, reason});
            if (const std::optional<size_t> index = sent_index(*program); index && *sha != sha256_hex(sent[*index].text)) {
                broken.push_back("transfers.log: the record of " + *program + " is not of the text sent");
            }
        }
        for (const char* field : {"queued_as", "kept_as"}) {
            const std::optional<std::string> path = json_field(line, field);
            if (!path || *path == "null") continue;
            const std::optional<uint64_t> number = sequence_of(*path);
            if (!number) continue;
            auto [it, fresh] = numbered.emplace(*number, *sha);
            if (!fresh && it->second != *sha) {
                broken.push_back("numbers: " + std::to_string(*number) + " names two receipts in transfers.log");
            }
        }
    }
    for (const SentProgram& program : sent) {
        const auto& mine = records[program.label];
        const bool delivered = registrations[program.label] > 0;
        if (mine.empty() && road.untraceable.contains(program.label)) continue;
        std::string outcomes;
        for (const auto& [outcome, reason] : mine) {
            outcomes += (outcomes.empty() ? "" : ", ") + outcome + (reason == "null" ? "" : " " + reason);
        }
        if (delivered ? mine.size() != 1 : mine.size() > 1) {
            broken.push_back("transfers.log: " + program.label + " has " + std::to_string(mine.size()) + " records" +
                             (outcomes.empty() ? "" : " (" + outcomes + ")"));
            continue;
        }
        if (mine.empty()) continue;
        const auto& [outcome, reason] = mine.front();
        if (reason == "duplicate" && windows_holding(program.label) == 0) {
            broken.push_back("duplicate: " + program.label +
                             " was offered again though no crash fell between the controller and its mark");
        } else if (delivered && outcome != "delivered" && reason != "duplicate") {
            broken.push_back("transfers.log: " + program.label + " was delivered but is recorded as " + outcomes);
        }
        if (!delivered && outcome == "delivered") {
            broken.push_back("transfers.log: " + program.label + " is recorded as delivered but never was");
        }
    }
    // Kept: the newest program or receipt a record says archive/ or
    // rejected/ keeps is there (older ones may be pruned). A move or a
    // receipt that a folder's sync left behind would be in neither folder.
    std::map<std::string, std::pair<uint64_t, std::string>> newest_kept;  // folder -> (number, path)
    for (const std::string& line : log_lines) {
        if (line.empty() || line.front() != '{' || line.back() != '}') continue;
        const std::optional<std::string> kept_as = json_field(line, "kept_as");
        if (!kept_as || *kept_as == "null") continue;
        const std::optional<std::string> label = json_field(line, "program");
        if (label && road.removed_by_hand.contains(*label)) continue;
        const std::optional<uint64_t> number = sequence_of(*kept_as);
        const std::string folder = fs::path(*kept_as).parent_path().string();
        if (!number) continue;
        auto [it, fresh] = newest_kept.try_emplace(folder, *number, *kept_as);
        if (!fresh && *number > it->second.first) it->second = {*number, *kept_as};
    }
    for (const auto& [folder, newest] : newest_kept) {
        const auto kept = last.bridge.find(newest.second);
        if (kept == last.bridge.end() || !kept->second) {
            broken.push_back("kept: " + newest.second + " is recorded as kept and is not there");
        }
    }
    if (receipt_records > 1 || (road.receipt_required && receipt_records == 0)) {
        broken.push_back("transfers.log: the damaged receipt has " + std::to_string(receipt_records) + " records");
    }
    for (std::string& line : numbers_past_the_counter(last.bridge)) broken.push_back(std::move(line));
    return broken;
}

// Whether the record keyed `key` has a note, of either kind.
bool has_note(const Tree& tree, const std::string& key) {
    return tree.contains(std::string(record_note_prefix) + key) || tree.contains(std::string(recorded_note_prefix) + key);
}

// What a crash may leave: a settled program's record that is written is
// known to be written without searching the log for it. A program still
// marked in outbox/ whose record is in transfers.log keeps its note until
// its move into archive/ or rejected/ is on the disk in both folders; a
// move the disk forgot in outbox/ alone would bring the program back
// without it.
std::vector<std::string> check_crash_state(const Tree& bridge) {
    std::vector<std::string> broken;
    std::set<std::string> recorded;  // queued names whose record is in the log
    for (const std::string& line : lines_of(every_log_text(bridge))) {
        const std::optional<std::string> queued = json_field(line, "queued_as");
        if (queued && line.ends_with("}")) recorded.insert(*queued);
    }
    const std::string folder = std::string(outbox_folder) + "/";
    for (const auto& [path, content] : bridge) {
        if (!content || !path.starts_with(folder)) continue;
        const auto marked = outbox_names::marked_name(path.substr(folder.size()));
        if (!marked || !recorded.contains(folder + marked->first)) continue;
        if (!has_note(bridge, marked->first)) {
            broken.push_back("settled: " + path +
                             " is marked and its record written, and no note says so: a start must search the log");
        }
    }
    return broken;
}

// ---------------------------------------------------------------------------
// The sweeps.

size_t points_stride() {
    const char* text = std::getenv("NCBRIDGE_FAULT_POINTS_STRIDE");
    if (text == nullptr) return 1;
    const long value = std::strtol(text, nullptr, 10);
    return value > 1 ? static_cast<size_t>(value) : 1;
}

bool first_only() {
    const char* text = std::getenv("NCBRIDGE_FAULT_FIRST_ONLY");
    return text != nullptr && std::string_view(text) == "1";
}

// What broke, by kind: every case counted, a few shown. For the mutation
// check, NCBRIDGE_FAULT_FINDINGS names a file each broken invariant is
// written to, and NCBRIDGE_FAULT_BASELINE one whose invariants do not count
// wherever they break (those a fault not fixed yet breaks without any
// mutant; a mutant moves the calls, so the points differ).
class Findings {
public:
    Findings() {
        if (const char* baseline = std::getenv("NCBRIDGE_FAULT_BASELINE")) {
            for (const std::string& line : lines_of(fault::read_directly(baseline))) known_.insert(line);
        }
    }
    void add(const std::string& where, const std::vector<std::string>& broken) {
        std::vector<std::string> fresh;
        for (const std::string& line : broken) {
            std::string entry = line;
            std::replace(entry.begin(), entry.end(), '\n', ' ');
            if (known_.contains(entry)) continue;
            if (const char* findings = std::getenv("NCBRIDGE_FAULT_FINDINGS")) fault::append_directly(findings, entry + "\n");
            fresh.push_back(line);
        }
        if (fresh.empty()) return;
        ++cases_;
        std::set<std::string> kinds;
        for (const std::string& line : fresh) {
            const std::string kind = line.substr(0, line.find(':'));
            if (!kinds.insert(kind).second) continue;
            Kind& found = kinds_[kind];
            if (++found.count <= 2) found.examples += "\n  " + where + "\n      " + line;
        }
    }
    size_t cases() const { return cases_; }
    std::string report() const {
        std::string text;
        for (const auto& [kind, found] : kinds_) {
            text += "\n" + kind + ": " + std::to_string(found.count) + " cases, such as" + found.examples;
        }
        return text;
    }

private:
    struct Kind {
        size_t count = 0;
        std::string examples;
    };
    std::map<std::string, Kind> kinds_;
    size_t cases_ = 0;
    std::set<std::string> known_;
};

class Durability : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ncbridge-durability-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override { fs::remove_all(base_); }

    // The world before the first start: a program put into outbox/.
    static World first_world() {
        World world;
        world.bridge[outbox_folder] = std::nullopt;
        world.bridge[std::string(outbox_folder) + "/" + dropped_file_name] = sent_programs().front().text;
        return world;
    }

    // A note of a record names transfers.log by its device and inode, which
    // a world written anew does not keep: a road that never rotates the log
    // has each note name the one there is. A road that rotates it names the
    // file in the note by its name instead (see name_note_files), "-" for
    // one that is gone: the file of that name now, or none.
    static void renote_log_identity(const fs::path& bridge) {
        struct stat log {};
        const bool log_there = ::stat((bridge / transfer_log_file).c_str(), &log) == 0;
        for (const auto& entry : fs::directory_iterator(bridge)) {
            if (!entry.path().filename().string().starts_with(record_note_prefix)) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string place, rest;
            std::getline(in, place);
            std::istringstream fields(place);
            const std::vector<std::string> words{std::istream_iterator<std::string>(fields),
                                                 std::istream_iterator<std::string>()};
            rest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            in.close();
            struct stat named {};
            if (words.size() == 2) {
                if (words[0] == "-" || ::lstat((bridge / words[0]).c_str(), &named) != 0) named = {};
            } else if (words.size() == 3 && log_there) {
                named = log;
            } else {
                continue;
            }
            std::ofstream(entry.path(), std::ios::binary | std::ios::trunc)
                << named.st_dev << " " << named.st_ino << " " << words.back() << "\n" << rest;
        }
    }

    CaseFolder case_in(const World& world) {
        CaseFolder folder{base_ / "case"};
        fs::remove_all(folder.root);
        fs::create_directories(folder.root);
        EXPECT_TRUE(fault::write_tree(folder.bridge().string(), world.bridge).ok());
        EXPECT_TRUE(fault::write_tree(folder.memory().string(), world.memory).ok());
        EXPECT_TRUE(fault::write_tree(folder.runtime().string(), world.runtime).ok());
        renote_log_identity(folder.bridge());
        fault::append_directly(folder.trace(), world.trace);
        fault::append_directly(folder.acks(), world.acks);
        return folder;
    }

    // What one start did.
    struct Run {
        std::vector<std::string> broken;  // of the start itself: it did not end, or could not open the outbox
        World end;                        // trace and acks: what it added
        std::vector<World> points;        // observed: the state at each crash point, each once
        size_t calls = 0;                 // counted calls
        std::string reached;              // the call the planned fault met, "" if none
        std::string console;              // what the start wrote to its console
    };

    Run start(const World& world, const RoadOptions& options) {
        const CaseFolder folder = case_in(world);
        Run run;
        if (const int code = start_here(folder, options); code != 0) {
            run.broken.push_back("start: the road ended with " + std::to_string(code));
        }
        for (const std::string& note : lines_of(fault::read_directly(folder.notes()))) {
            run.broken.push_back("start: " + note);
        }
        const std::string ended = fault::read_directly(folder.end());
        if (ended.empty()) {
            run.broken.push_back("start: the road left no account");
            return run;
        }
        run.end = unpack_world(ended);
        run.calls = std::strtoul(fault::read_directly(folder.count()).c_str(), nullptr, 10);
        run.reached = fault::read_directly(folder.reached());
        run.console = fault::read_directly(folder.console());
        for (const std::string& point : unpack(fault::read_directly(folder.points()))) {
            run.points.push_back(unpack_world(point));
        }
        if (options.list_calls) calls_ = lines_of(fault::read_directly(folder.calls()));
        last_case_ = folder;
        return run;
    }

    // `from` followed by what a start added.
    static World after(const World& from, const World& added) {
        World world = added;
        world.trace = from.trace + added.trace;
        world.acks = from.acks + added.acks;
        world.where = from.where.empty() ? added.where : from.where + ", then " + added.where;
        return world;
    }

    static std::set<std::string> acknowledged(const World& world) {
        std::set<std::string> acks;
        for (const std::string& line : lines_of(world.acks)) acks.insert(line);
        return acks;
    }

    static std::set<std::string> programs_of(std::initializer_list<int> runs) {
        std::set<std::string> labels;
        for (const SentProgram& program : sent_programs()) {
            if (std::find(runs.begin(), runs.end(), program.run) != runs.end()) labels.insert(program.label);
        }
        return labels;
    }

    void keep(const std::string& name) {
        const char* wanted = std::getenv("NCBRIDGE_FAULT_KEEP");
        if (wanted == nullptr || std::string_view(wanted) != "1" || kept_) return;
        kept_ = true;
        char pattern[] = "/tmp/ncbridge-fault-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        const fs::path kept = fs::path(pattern) / name;
        std::error_code error;
        fs::rename(last_case_.root, kept, error);
        std::cout << "[ durability ] kept in " << kept.string() << "\n";
    }

    // The road without faults: its calls, numbered. It must keep every
    // invariant itself, or no case can be judged.
    World road_without_faults() {
        RoadOptions options;
        options.list_calls = true;
        Run first = start(first_world(), options);
        EXPECT_TRUE(first.broken.empty()) << ::testing::PrintToString(first.broken);
        fault_free_ = first;
        options = RoadOptions{};
        options.run = 2;
        const World once = after(first_world(), first.end);
        Run second = start(once, options);
        Judged road{after(once, second.end), {}, programs_of({0, 1, 2}), true};
        std::vector<std::string> broken = check_invariants(road);
        EXPECT_TRUE(broken.empty()) << "without faults: " << ::testing::PrintToString(broken);
        EXPECT_EQ(acknowledged(road.last), programs_of({0, 1, 2}));
        return once;
    }

    // Start `run`, whose call `at` fails with `error_number`, observed at
    // the calls after it.
    static RoadOptions failing_at(size_t at, int error_number, int run = 1) {
        RoadOptions options;
        options.run = run;
        options.plan = FaultPlan::fail(at, error_number);
        options.observe = true;
        options.observe_after = at;
        return options;
    }

    // A bridge that cannot start under a fault stops, and its service
    // manager starts it again: that line is no broken invariant. Takes it
    // out of `broken`; true when it was there.
    static bool did_not_start(std::vector<std::string>& broken) {
        return std::erase_if(broken, [](const std::string& line) {
                   return line.starts_with("start: the outbox could not be opened");
               }) > 0;
    }

    // A fault that the program meets where it was planned, at the call the
    // fault-free start makes there; anything else is a run that went
    // elsewhere, which proves nothing about the call it names.
    static std::vector<std::string> reached_where_planned(const Run& run, const std::string& site) {
        if (run.reached.empty()) return {"reached: the fault planned at " + site + " was never met"};
        if (run.reached != site) return {"reached: the fault planned at " + site + " met " + run.reached};
        return {};
    }

    // A call interrupted by a signal and repeated changes nothing: the start
    // leaves exactly what it leaves without the signal, and says nothing of it.
    std::vector<std::string> as_without_faults(const Run& run) const {
        std::vector<std::string> broken;
        if (run.end.resumable() != fault_free_.end.resumable()) {
            broken.push_back("interrupted: the folders differ from those a start without the signal leaves");
        }
        // The stand-in numbers its handles through the whole test process.
        static const std::regex handle("handle=[0-9]+");
        if (std::regex_replace(run.end.trace, handle, "handle") != std::regex_replace(fault_free_.end.trace, handle, "handle")) {
            broken.push_back("interrupted: the controller was called otherwise than without the signal");
        }
        if (run.end.acks != fault_free_.end.acks) {
            broken.push_back("interrupted: the line's programs were acknowledged otherwise than without the signal");
        }
        if (run.console != fault_free_.console) {
            broken.push_back("interrupted: the console says otherwise than without the signal: \"" + run.console + "\"");
        }
        return broken;
    }

    // Each call of the first start faulted in turn (every `stride`-th, or
    // only the calls `only` picks, each of them), then a start on what is
    // left.
    void try_every_call(FaultPlan::Kind kind, int error_number, const char* name,
                        const std::function<bool(const std::string&)>& only = {}) {
        road_without_faults();
        ASSERT_FALSE(calls_.empty());
        const std::vector<std::string> calls = calls_;
        const size_t stride = only ? 1 : points_stride();
        Findings findings;
        size_t tried = 0;
        std::set<std::string> images, states;
        for (size_t at = 1; at <= calls.size(); at = at == calls.size() ? at + 1 : std::min(at + stride, calls.size())) {
            const std::string& site = calls[at - 1];
            if (only && !only(site)) continue;
            if (kind == FaultPlan::Kind::fail && error_number == EINTR && !retried(site)) continue;
            if (kind == FaultPlan::Kind::short_write && site.find(": write(") == std::string::npos) continue;
            if (kind == FaultPlan::Kind::lost_sync && site.find(": fsync(") == std::string::npos) continue;
            // A full disk fails only what needs room; a disk that turns
            // read-only at a call that changes nothing does so at the next.
            if ((error_number == ENOSPC || kind == FaultPlan::Kind::read_only) && !changes(site)) continue;
            ++tried;
            RoadOptions options;
            options.plan = kind == FaultPlan::Kind::fail ? FaultPlan::fail(at, error_number) : FaultPlan::of_kind(kind, at);
            // The working directory's file system turns read-only; /run's does not.
            if (kind == FaultPlan::Kind::read_only) options.plan.image_path = (base_ / "case" / "bridge").string();
            Run first = start(first_world(), options);
            // A bridge that cannot start under a fault stops, and its service
            // manager starts it again; once the fault has passed, it must
            // start. What its line sent meanwhile was never acknowledged.
            const bool not_started = did_not_start(first.broken);
            std::vector<std::string> broken = first.broken;
            if (kind == FaultPlan::Kind::read_only) {
                // The disk turns read-only at `at`: the first call after it
                // that would change it fails.
                if (first.reached.empty() || std::stoul(first.reached) < at) {
                    broken.push_back("reached: the disk turned read-only at " + site + " but no call failed from there");
                }
            } else {
                for (std::string& line : reached_where_planned(first, site)) broken.push_back(std::move(line));
            }
            if (kind == FaultPlan::Kind::fail && error_number == EINTR && broken.empty()) broken = as_without_faults(first);
            if (broken.empty()) {
                const World once = after(first_world(), first.end);
                images.insert(fault::serialize(once.bridge));
                states.insert(once.resumable());
                options = RoadOptions{};
                options.run = 2;
                const Run second = start(once, options);
                broken = second.broken;
                Judged road{after(once, second.end), {}, programs_of({0, 1, 2}), true};
                if (not_started) {
                    road.required = programs_of({0, 2});
                    road.receipt_required = false;
                }
                if (kind == FaultPlan::Kind::lost_sync || kind == FaultPlan::Kind::read_only) {
                    // A power cut followed: what was acknowledged must come through.
                    road.windows.push_back(window_of(once, once.trace));
                    // The receipt's record is written once the disk takes it.
                    road.receipt_required = receipt_kept(once);
                    if (kind == FaultPlan::Kind::lost_sync) {
                        road.required = acknowledged(once);
                        road.required.merge(programs_of({0, 2}));
                    }
                }
                for (std::string& line : check_invariants(road)) broken.push_back(std::move(line));
            }
            if (!broken.empty()) keep(std::string(name) + "-" + std::to_string(at));
            findings.add(std::string(name) + " at " + site, broken);
            if (first_only() && findings.cases() > 0) break;
        }
        EXPECT_GT(tried, 0u);
        EXPECT_EQ(findings.cases(), 0u) << findings.cases() << " of " << tried << " cases broke:" << findings.report();
        std::cout << "[ durability ] " << name << ": " << tried << " points of " << calls.size()
                  << " calls tried; they leave " << images.size() << " distinct disk images, " << states.size()
                  << " distinct states\n";
    }

    // Whether the call may change the disk. `site` is "12: open(...)"; an
    // open is taken as one that may.
    static bool changes(const std::string& site) {
        for (const char* reader : {": read(", ": fstat(", ": flock(", ": opendir(", ": close("}) {
            if (site.find(reader) != std::string::npos) return false;
        }
        return true;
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

    void crash_everywhere(size_t half);
    void fail_then_crash(int error_number, const char* name);

    fs::path base_;
    std::vector<std::string> calls_;
    Run fault_free_;  // the first start without faults
    CaseFolder last_case_;
    bool kept_ = false;
};

TEST_F(Durability, TheRoadWithoutFaultsDeliversEveryProgramOnceInOrder) {
    road_without_faults();
    std::string list;
    for (const std::string& call : calls_) list += call + "\n";
    std::cout << "[ durability ] the first start makes " << calls_.size() << " calls on its durable path:\n" << list;
    ASSERT_FALSE(calls_.empty());
}

TEST_F(Durability, EveryCallFailingWithAnInputOutputError) { try_every_call(FaultPlan::Kind::fail, EIO, "EIO"); }

TEST_F(Durability, EveryCallFailingWithAFullDisk) { try_every_call(FaultPlan::Kind::fail, ENOSPC, "ENOSPC"); }

TEST_F(Durability, EveryRepeatedCallInterruptedByASignal) { try_every_call(FaultPlan::Kind::fail, EINTR, "EINTR"); }

// A record's write is a single write of its own (another writer's line must
// not land inside it), repeated by hand after a signal: every one of them
// interrupted, whatever sample the sweep above takes.
TEST_F(Durability, EveryWriteOfARecordInterruptedByASignal) {
    try_every_call(FaultPlan::Kind::fail, EINTR, "EINTR of a record",
                   [](const std::string& site) { return site.find(": write(" + std::string(transfer_log_file)) != std::string::npos; });
}

TEST_F(Durability, EveryWriteCutShortByAFillingDisk) {
    try_every_call(FaultPlan::Kind::short_write, 0, "short write");
}

TEST_F(Durability, EverySyncFailingAndDroppingItsDataThenAPowerCut) {
    try_every_call(FaultPlan::Kind::lost_sync, 0, "lost sync");
}

TEST_F(Durability, TheDiskTurningReadOnlyAtEveryCall) {
    try_every_call(FaultPlan::Kind::read_only, 0, "read-only");
}

// A power cut and a kill at every call of the first start; from each
// distinct state they leave, a start (which receives a program of its own)
// crashed both ways at every call; from each distinct state that leaves, a
// last start.
TEST_F(Durability, ACrashAtEveryOddCallAndAtEveryCallOfTheRestart) { crash_everywhere(1); }

TEST_F(Durability, ACrashAtEveryEvenCallAndAtEveryCallOfTheRestart) { crash_everywhere(0); }

// The crash points of the first start in two halves (the states of the
// `half`-th of each pair), so the two run at once.
void Durability::crash_everywhere(size_t half) {
    road_without_faults();
    const size_t stride = points_stride();
    RoadOptions observed;
    observed.observe = true;
    const Run first = start(first_world(), observed);
    ASSERT_TRUE(first.broken.empty()) << ::testing::PrintToString(first.broken);
    ASSERT_FALSE(first.points.empty());

    struct Count {
        size_t points = 0;  // a power cut and a kill at each call and after the last
        size_t tried = 0;   // different states among them, each started from
        std::set<std::string> images;
        std::set<std::string> states;
    } crashes[2];
    std::unordered_map<std::string, Run> second_starts;  // by resumable state
    std::unordered_map<std::string, Run> third_starts;
    std::unordered_map<std::string, std::vector<std::string>> verdicts;
    Findings findings;
    size_t roads = 0;
    auto judge = [&](const Judged& road) {
        ++roads;
        const std::string key = pack({fault::serialize(road.last.bridge), fault::serialize(road.last.memory),
                                      fault::serialize(road.last.runtime), road.last.trace,
                                      pack(std::vector<std::string>(road.required.begin(), road.required.end())),
                                      std::to_string(road.receipt_required)}) +
                                [&] {
                                    std::string windows;
                                    for (const auto& window : road.windows) {
                                        windows += pack(std::vector<std::string>(window.begin(), window.end())) + ";";
                                    }
                                    return windows;
                                }();
        auto [it, fresh] = verdicts.emplace(key, std::vector<std::string>{});
        if (fresh) it->second = check_invariants(road);
        findings.add(road.last.where, it->second);
    };

    crashes[0].points = 2 * (first.calls + 1);
    for (size_t i = 0; i < first.points.size(); i += stride) {
        if ((i / stride) % 2 != half) continue;
        const World crashed = after(first_world(), first.points[i]);
        findings.add(crashed.where, check_crash_state(crashed.bridge));
        ++crashes[0].tried;
        crashes[0].images.insert(fault::serialize(crashed.bridge));
        crashes[0].states.insert(crashed.resumable());
        auto [second, fresh] = second_starts.try_emplace(crashed.resumable());
        if (fresh) {
            RoadOptions options;
            options.run = 2;
            options.observe = true;
            second->second = start(crashed, options);
            crashes[1].points += 2 * (second->second.calls + 1);
        }
        const Run& restarted = second->second;
        if (!restarted.broken.empty()) {
            findings.add(crashed.where, restarted.broken);
            continue;
        }
        Judged road{after(crashed, restarted.end), {window_of(crashed, crashed.trace)}, acknowledged(crashed), false};
        road.required.merge(programs_of({0, 2}));
        road.receipt_required = receipt_kept(crashed);
        judge(road);
        if (first_only() && findings.cases() > 0) break;

        for (size_t j = 0; j < restarted.points.size(); j += stride * stride) {
            const World twice = after(crashed, restarted.points[j]);
            findings.add(twice.where, check_crash_state(twice.bridge));
            ++crashes[1].tried;
            crashes[1].images.insert(fault::serialize(twice.bridge));
            crashes[1].states.insert(twice.resumable());
            if (std::getenv("NCBRIDGE_FAULT_COUNT_ONLY") != nullptr) continue;
            auto [third, new_state] = third_starts.try_emplace(twice.resumable());
            if (new_state) {
                RoadOptions options;
                options.run = 3;
                third->second = start(twice, options);
            }
            if (!third->second.broken.empty()) {
                findings.add(twice.where, third->second.broken);
                continue;
            }
            Judged last{after(twice, third->second.end),
                        {window_of(crashed, crashed.trace), window_of(twice, twice.trace)},
                        acknowledged(twice),
                        receipt_kept(crashed) || receipt_kept(twice)};
            last.required.merge(programs_of({0, 3}));
            judge(last);
            if (first_only() && findings.cases() > 0) break;
        }
        if (first_only() && findings.cases() > 0) break;
    }
    EXPECT_EQ(findings.cases(), 0u) << findings.cases() << " of " << roads << " roads broke:" << findings.report();
    for (int level : {0, 1}) {
        std::cout << "[ durability ] crashes of the " << (level == 0 ? "first start" : "restarts") << ": "
                  << crashes[level].points << " points (a power cut and a kill at every call), "
                  << crashes[level].tried << " different states tried; they leave "
                  << crashes[level].images.size() << " distinct disk images, " << crashes[level].states.size()
                  << " distinct states (with the controller and $RUNTIME_DIRECTORY)\n";
    }
    std::cout << "[ durability ] " << roads << " roads judged, " << second_starts.size() + third_starts.size()
              << " starts run\n";
}

// Two faults on one road: a call fails (a note or a record that could not
// be written, a move refused), and before the bridge has tried again, a
// power cut or a kill. The same in a restart: from the states a crash of the
// first start leaves, a restart whose call fails and which then crashes.
TEST_F(Durability, AFailureThenACrashBeforeTheRetryInTheFirstStartAndInTheRestart) { fail_then_crash(EIO, "EIO"); }

void Durability::fail_then_crash(int error_number, const char* name) {
    road_without_faults();
    ASSERT_FALSE(calls_.empty());
    const std::vector<std::string> calls = calls_;
    const size_t stride = points_stride();
    // The crash comes among the calls that follow the failure, before its
    // retry: enough of them to reach the next file made whole (a receipt
    // kept in rejected/ after its record's note failed, say).
    constexpr size_t calls_before_the_retry = 8;
    Findings findings;
    size_t roads = 0, failures = 0, restart_failures = 0;
    std::unordered_set<std::string> started;
    // One road: the state a crash left after `before`, a start without
    // faults, judged.
    auto finish = [&](const World& crashed, const std::set<std::string>& required,
                      const std::vector<std::set<std::string>>& windows, bool receipt, int run) {
        if (!started.insert(crashed.resumable() + crashed.trace + crashed.acks).second) return;
        RoadOptions options;
        options.run = run;
        const Run last = start(crashed, options);
        ++roads;
        if (!last.broken.empty()) {
            findings.add(crashed.where, last.broken);
            return;
        }
        Judged road{after(crashed, last.end), windows, required, receipt};
        road.windows.push_back(window_of(crashed, crashed.trace));
        road.required.merge(acknowledged(crashed));
        road.required.merge(programs_of({0, run}));
        findings.add(road.last.where, check_invariants(road));
    };
    for (size_t at = 1; at <= calls.size(); at += stride) {
        if (!changes(calls[at - 1])) continue;
        RoadOptions options = failing_at(at, error_number);
        options.observe_calls = calls_before_the_retry;
        const Run first = start(first_world(), options);
        ++failures;
        std::vector<std::string> broken = first.broken;
        // A start that cannot open its outbox touched nothing to crash in:
        // the sweeps of single failures follow it.
        if (did_not_start(broken) && broken.empty()) {
            continue;
        }
        for (std::string& line : reached_where_planned(first, calls[at - 1])) broken.push_back(std::move(line));
        if (!broken.empty()) {
            findings.add(std::string(name) + " at " + calls[at - 1], broken);
            if (first_only()) break;
            continue;
        }
        for (const World& point : first.points) {
            World crashed = after(first_world(), point);
            crashed.where = std::string(name) + " at " + calls[at - 1] + ", then " + crashed.where;
            finish(crashed, {}, {}, receipt_kept(crashed), 2);
            if (first_only() && findings.cases() > 0) break;
        }
        if (first_only() && findings.cases() > 0) break;
    }

    // The restart: from a sample of the states a crash of the first start
    // leaves, each changing call of the restart failed in turn (a sample of
    // them), with a crash among the calls after it.
    RoadOptions observed;
    observed.observe = true;
    const Run crashes = start(first_world(), observed);
    ASSERT_TRUE(crashes.broken.empty()) << ::testing::PrintToString(crashes.broken);
    const size_t state_stride = 53 * stride;
    const size_t call_stride = 9 * stride;
    for (size_t i = 0; i < crashes.points.size() && !(first_only() && findings.cases() > 0); i += state_stride) {
        const World crashed = after(first_world(), crashes.points[i]);
        RoadOptions counting;
        counting.run = 2;
        counting.list_calls = true;
        if (!start(crashed, counting).broken.empty()) continue;  // judged by the sweeps of single crashes
        const std::vector<std::string> restart_calls = std::exchange(calls_, calls);
        for (size_t at = 1 + i % call_stride; at <= restart_calls.size(); at += call_stride) {
            if (!changes(restart_calls[at - 1])) continue;
            RoadOptions options = failing_at(at, error_number, 2);
            options.observe_calls = calls_before_the_retry;
            const Run second = start(crashed, options);
            ++restart_failures;
            std::vector<std::string> broken = second.broken;
            if (did_not_start(broken) && broken.empty()) {
                continue;
            }
            for (std::string& line : reached_where_planned(second, restart_calls[at - 1])) broken.push_back(std::move(line));
            const std::string where = crashed.where + ", then " + name + " at " + restart_calls[at - 1];
            if (!broken.empty()) {
                findings.add(where, broken);
                if (first_only()) break;
                continue;
            }
            for (const World& point : second.points) {
                World twice = after(crashed, point);
                twice.where = where + ", then " + point.where;
                finish(twice, {}, {window_of(crashed, crashed.trace)}, receipt_kept(crashed) || receipt_kept(twice), 3);
                if (first_only() && findings.cases() > 0) break;
            }
            if (first_only() && findings.cases() > 0) break;
        }
    }
    EXPECT_GT(failures, 0u);
    EXPECT_GT(restart_failures, 0u);
    EXPECT_EQ(findings.cases(), 0u) << findings.cases() << " of " << roads << " roads broke:" << findings.report();
    std::cout << "[ durability ] " << name << " then a crash: " << failures << " failures of the first start and "
              << restart_failures << " of restarts, each followed by a crash at the " << calls_before_the_retry
              << " calls after it; " << roads << " distinct roads judged\n";
}

// Roads from a folder in use for a while, crashed at every call of the first
// start (a power cut, a kill, a power cut keeping part of an append), or
// failed at a call of it, and started again: no number ever names a second
// program, none is carried by a file before it is reserved on the disk, and
// every invariant of the road holds.
struct UsedFolder {
    const char* name;
    std::optional<std::string> sequence;                    // .ncbridge.sequence, if not lost
    std::vector<std::pair<std::string, std::string>> kept;  // archive/ and rejected/: path, text
    uint64_t highest_used;
    // The parts of the file waiting in outbox/ (run 0: a program, -1: a part
    // kept in rejected/); none: the first program taken is the line's.
    std::vector<SentProgram> dropped;
    bool counter_lost_too = false;  // each crashed state with a numbered claim is also started with its counter lost
    bool failures = false;          // each changing call of the first start also fails once
};

TEST_F(Durability, RoadsFromAUsedFolderNeverNameTwoProgramsWithOneNumber) {
    const std::string older = "%\nO9001\nG0 X91\nM30\n%";
    const std::string oldest = "%\nO9002\nG0 X92\nM30\n%";
    const SentProgram first_dropped = sent_programs().front();
    const SentProgram second_dropped{"O1005", "%\nO1005\nG0 X5\nM30\n%", 0};
    // Not UTF-8: kept in rejected/, and its record written once.
    const SentProgram unreadable_dropped{"O1007", "%\nO1007\nG0 X\xC3(7\nM30\n%", -1};
    const std::vector<std::pair<std::string, std::string>> used_to_100 = {{"archive/0000000100-O9001.nc", older}};
    const UsedFolder folders[] = {
        // The reservation ends at 100, the highest number used: the dropped
        // file's two programs take the first numbers of a new block. Lost
        // with the claim numbered, the counter is found again in the claim.
        {"at a block's end", "100\n", used_to_100, 100, {first_dropped, second_dropped}, true, true},
        // The counter was lost; the numbers still in archive/ and rejected/
        // (past a block's end) say how far it went.
        {"without its counter", std::nullopt,
         {{"archive/0000000142-O9001.nc", older}, {"rejected/0000000207-O9002.nc", oldest}}, 207,
         {first_dropped, second_dropped}, false, true},
        // One program from the line takes the first number past the block.
        {"a single program at a block's end", "100\n", used_to_100, 100, {}, false, true},
        // The claim's first part is rejected, its second queued.
        {"a claim whose first part is rejected", "100\n", used_to_100, 100, {unreadable_dropped, second_dropped}},
    };
    const size_t stride = points_stride();
    Findings findings;
    std::map<std::string, size_t> roads, points;  // by row
    for (const UsedFolder& used : folders) {
        std::vector<SentProgram> sent = used.dropped;
        for (const SentProgram& program : sent_programs()) {
            if (program.run > 0) sent.push_back(program);
        }
        sent.push_back({"O9001", older, -1});
        sent.push_back({"O9002", oldest, -1});
        World world;
        world.bridge[outbox_folder] = std::nullopt;
        world.bridge[archive_folder] = std::nullopt;
        world.bridge[rejected_folder] = std::nullopt;
        if (!used.dropped.empty()) {
            std::string& file = *(world.bridge[std::string(outbox_folder) + "/" + dropped_file_name] = std::string());
            for (const SentProgram& part : used.dropped) file += part.text + "\n";
        }
        if (used.sequence) world.bridge[sequence_file] = *used.sequence;
        for (const auto& [path, text] : used.kept) world.bridge[path] = text;

        std::unordered_set<std::string> started;
        // A start on a state the first start left, judged.
        auto restart = [&](const World& from, const std::string& row, std::vector<std::set<std::string>> windows,
                           std::set<std::string> required, bool receipt_required) {
            if (!started.insert(from.resumable() + from.trace + from.acks).second) return;
            RoadOptions options;
            options.run = 2;
            const Run restarted = start(from, options);
            ++roads[row];
            if (!restarted.broken.empty()) {
                findings.add(from.where, restarted.broken);
                return;
            }
            Judged road{after(from, restarted.end), std::move(windows), std::move(required), receipt_required};
            road.sent = &sent;
            std::vector<std::string> broken = check_invariants(road);
            const std::vector<std::string> log = lines_of(road.last.bridge[transfer_log_file].value_or(""));
            for (const auto& [path, content] : road.last.bridge) {
                const std::optional<uint64_t> number = sequence_of(path);
                if (!content || !number || *number > used.highest_used) continue;
                const bool old = std::any_of(used.kept.begin(), used.kept.end(), [&](const auto& kept) {
                    return kept.first == path && kept.second == *content;
                });
                if (!old) broken.push_back("numbers: " + path + " takes a number used before the start");
            }
            for (const SentProgram& part : used.dropped) {
                if (part.run >= 0) continue;
                const bool recorded = std::any_of(log.begin(), log.end(), [&](const std::string& line) {
                    return line.ends_with("}") && json_field(line, "program") == part.label;
                });
                if (!recorded) broken.push_back("lost: the rejected part " + part.label + " has no record");
            }
            findings.add(road.last.where, broken);
        };
        auto required_after = [&](const World& crashed) {
            std::set<std::string> required = acknowledged(crashed);
            for (const SentProgram& program : sent) {
                if (program.run == 0 || program.run == 2) required.insert(program.label);
            }
            return required;
        };

        RoadOptions observed;
        observed.observe = true;
        const Run first = start(world, observed);
        ASSERT_TRUE(first.broken.empty()) << used.name << ": " << ::testing::PrintToString(first.broken);
        // The numbers' rule at every crash point: a look at the disk, no start.
        for (const World& point : first.points) {
            ++points[used.name];
            findings.add(std::string(used.name) + ": " + point.where, numbers_past_the_counter(point.bridge));
        }
        for (size_t i = 0; i < first.points.size() && !(first_only() && findings.cases() > 0); i += stride) {
            World crashed = after(world, first.points[i]);
            crashed.where = std::string(used.name) + ": " + crashed.where;
            restart(crashed, used.name, {window_of(crashed, crashed.trace, sent)}, required_after(crashed),
                    receipt_kept(crashed));
            // Lost while a numbered claim holds numbers no other file shows.
            const bool numbered_claim =
                std::any_of(crashed.bridge.begin(), crashed.bridge.end(), [](const auto& entry) {
                    return entry.first.starts_with(std::string(outbox_folder) + "/.ncbridge.claim.") &&
                           number_held_by(entry.first).has_value();
                });
            if (used.counter_lost_too && numbered_claim && crashed.bridge.erase(sequence_file) > 0) {
                crashed.where += ", and its counter lost";
                restart(crashed, std::string(used.name) + ", its counter lost",
                        {window_of(crashed, crashed.trace, sent)}, required_after(crashed), receipt_kept(crashed));
            }
        }
        if (!used.failures) continue;

        // A call of the first start that changes the disk fails once (an
        // input/output error; a full disk where the counter is written),
        // then a start without faults.
        RoadOptions listing;
        listing.list_calls = true;
        ASSERT_TRUE(start(world, listing).broken.empty());
        const std::vector<std::string> calls = calls_;
        const std::string row = std::string(used.name) + ", a call failed";
        // Two starts each: in a sample, every stride*stride-th call.
        const size_t call_stride = stride * stride;
        for (size_t at = 1; at <= calls.size() && !(first_only() && findings.cases() > 0); at += call_stride) {
            const std::string& site = calls[at - 1];
            if (!changes(site)) continue;
            std::vector<int> errors = {EIO};
            if (site.find(sequence_file) != std::string::npos) errors.push_back(ENOSPC);
            for (const int error : errors) {
                RoadOptions options;
                options.plan = FaultPlan::fail(at, error);
                const Run failed = start(world, options);
                const std::string where = std::string(used.name) + ": " + std::strerror(error) + " at " + site;
                std::vector<std::string> broken = failed.broken;
                const bool not_started = did_not_start(broken);
                for (std::string& line : reached_where_planned(failed, site)) broken.push_back(std::move(line));
                for (std::string& line : numbers_past_the_counter(failed.end.bridge)) broken.push_back(std::move(line));
                if (!broken.empty()) {
                    findings.add(where, broken);
                    continue;
                }
                World once = after(world, failed.end);
                once.where = where + ", then " + once.where;
                // Nothing crashed: every program comes through, but those the
                // line sent to a bridge that could not start.
                std::set<std::string> required;
                for (const SentProgram& program : sent) {
                    if (program.run == 0 || program.run == 2 || (program.run == 1 && !not_started)) {
                        required.insert(program.label);
                    }
                }
                restart(once, row, {}, required, !not_started);
            }
        }
    }

    // The counter's very end: the last two numbers go to the dropped file's
    // programs; then the numbers are used up. What the line sends is held,
    // kept in $RUNTIME_DIRECTORY at each stop and taken in at each start,
    // with the reason on the console; nothing is numbered twice or past the
    // end, and nothing else changes.
    {
        std::vector<SentProgram> sent = {first_dropped, second_dropped};
        for (const SentProgram& program : sent_programs()) {
            if (program.run > 0) sent.push_back(program);
        }
        const uint64_t last_used = outbox_names::max_sequence - 2;
        World world;
        world.bridge[outbox_folder] = std::nullopt;
        world.bridge[archive_folder] = std::nullopt;
        world.bridge[rejected_folder] = std::nullopt;
        world.bridge[std::string(outbox_folder) + "/" + dropped_file_name] =
            first_dropped.text + "\n" + second_dropped.text + "\n";
        world.bridge[sequence_file] = std::to_string(last_used) + "\n";
        world.bridge["archive/" + std::to_string(last_used) + "-O9001.nc"] = older;
        sent.push_back({"O9001", older, -1});
        RoadOptions options;
        options.observe = true;
        options.line_waits_for_disk = false;
        const Run first = start(world, options);
        ASSERT_TRUE(first.broken.empty()) << ::testing::PrintToString(first.broken);
        for (const World& point : first.points) {
            ++points["the counter's end"];
            findings.add("the counter's end: " + point.where, numbers_past_the_counter(point.bridge));
        }
        const World once = after(world, first.end);
        options = RoadOptions{};
        options.run = 2;
        options.line_waits_for_disk = false;
        const Run second = start(once, options);
        ++roads["the counter's end"];
        Judged road{after(once, second.end), {}, {first_dropped.label, second_dropped.label}, true};
        road.sent = &sent;
        std::vector<std::string> broken = second.broken;
        for (std::string& line : check_invariants(road)) {
            if (!line.starts_with("held: ")) broken.push_back(std::move(line));
        }
        for (const Run* run : {&first, &second}) {
            if (run->console.find("the sequence numbers are used up") == std::string::npos) {
                broken.push_back("said: a start did not say that the sequence numbers are used up: \"" + run->console +
                                 "\"");
            }
        }
        // Held, in the order they came, each once: the line's programs of both starts.
        std::vector<std::string> held;
        for (const auto& [path, content] : road.last.runtime) {
            if (content && path.starts_with(held_file_prefix)) held.push_back(*content);
        }
        std::vector<std::string> expected;
        for (const SentProgram& program : sent) {
            if (program.run == 1 || program.run == 2) expected.push_back(program.text);
        }
        if (held != expected) {
            broken.push_back("held: " + std::to_string(held.size()) + " programs are kept in $RUNTIME_DIRECTORY, not " +
                             std::to_string(expected.size()) + " in the order they came");
        }
        const std::optional<std::string>& counter = road.last.bridge[sequence_file];
        if (!counter || std::stoull(*counter) > outbox_names::max_sequence) {
            broken.push_back("numbers: the counter is \"" + counter.value_or("gone") + "\", past the last number");
        }
        findings.add("the counter's end, then a restart", broken);
    }

    EXPECT_EQ(findings.cases(), 0u) << findings.cases() << " cases broke:" << findings.report();
    for (const auto& [row, count] : points) {
        std::cout << "[ durability ] used folder " << row << ": the numbers' rule held at " << count
                  << " crash points\n";
    }
    for (const auto& [row, count] : roads) {
        std::cout << "[ durability ] used folder " << row << ": " << count << " distinct roads judged\n";
    }
}

// A second bridge on the same working directory is refused before it
// touches anything: it would remove the first one's temporary files and
// hand out its numbers.
TEST_F(Durability, ASecondStartIsRefusedBeforeItTouchesAnything) {
    const std::string root = (base_ / "bridge").string();
    fs::create_directories(root);
    Result<std::unique_ptr<Outbox>> first = Outbox::open(root);
    ASSERT_TRUE(first.ok()) << first.error().description();
    const std::string busy = root + "/" + outbox_folder + "/" + std::string(temporary_file_prefix) + "busy.tmp";
    fault::append_directly(busy, "being written");
    std::vector<fault::CallSite> sites;
    {
        FaultInjector injector;
        Result<std::unique_ptr<Outbox>> second = Outbox::open(root);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().kind(), Error::Kind::in_use);
        sites = injector.sites();
    }
    EXPECT_TRUE(fs::exists(busy));
    for (const fault::CallSite& site : sites) {
        EXPECT_NE(site.subject.find(outbox_lock_file), std::string::npos) << fault::describe(0, site);
    }
}

// ---------------------------------------------------------------------------
// The log rotated between the starts of the road, as the package's rule for
// logrotate does it (move, `compress`, `delaycompress`, `nocreate`,
// `notifempty`): by number (transfers.log.1, the older one compressed to
// .2.gz) or by date (transfers.log-20261117, compressed to .gz by the next).

enum class Rotation { numbered, dated };

bool is_note(const std::string& path) {
    return path.starts_with(record_note_prefix) || path.starts_with(recorded_note_prefix);
}

// The first line of each note that leaves a doubt, "<device> <inode>
// <offset>", as "<file name> <offset>": the log file of that identity in
// the folder `bridge` the start ran in, or "-" when none has it. A rotation
// renames the file, keeping its identity, and the name goes with it.
void name_note_files(Tree& tree, const fs::path& bridge) {
    std::map<std::pair<uint64_t, uint64_t>, std::string> names;
    for (const auto& entry : fs::directory_iterator(bridge)) {
        struct stat seen {};
        if (::lstat(entry.path().c_str(), &seen) == 0 && S_ISREG(seen.st_mode)) {
            names[{seen.st_dev, seen.st_ino}] = entry.path().filename().string();
        }
    }
    for (auto& [path, content] : tree) {
        if (!content || !path.starts_with(record_note_prefix)) continue;
        std::istringstream fields(content->substr(0, content->find('\n')));
        uint64_t device = 0, inode = 0;
        std::string offset;
        if (!(fields >> device >> inode >> offset)) continue;
        const auto named = names.find({device, inode});
        *content = (named == names.end() ? "-" : named->second) + " " + offset + content->substr(content->find('\n'));
    }
}

// Each note's file renamed as `renamed` says (old name -> new, "-": gone).
void rename_note_files(Tree& tree, const std::map<std::string, std::string>& renamed) {
    for (auto& [path, content] : tree) {
        if (!content || !path.starts_with(record_note_prefix)) continue;
        const size_t space = content->find(' ');
        if (space == std::string::npos) continue;
        const auto to = renamed.find(content->substr(0, space));
        if (to != renamed.end()) content->replace(0, space, to->second);
    }
}

// The working directory copied onto another disk (a restore, a new card):
// no file keeps its identity, so no note names any.
void copy_to_another_disk(Tree& tree) {
    std::map<std::string, std::string> gone;
    for (const auto& [path, content] : tree) {
        if (content && log_copy_rank(path)) gone[path] = "-";
    }
    rename_note_files(tree, gone);
}

// One rotation of the log, by plain file operations on the tree: nothing
// when transfers.log is missing or empty.
void rotate_log(Tree& tree, Rotation style, const std::string& date) {
    const std::string log = transfer_log_file;
    const auto current = tree.find(log);
    if (current == tree.end() || !current->second || current->second->empty()) return;
    std::map<std::string, std::string> renamed;
    auto compress = [&](const std::string& plain, const std::string& packed) {
        tree[packed] = gzip(*tree[plain]);
        tree.erase(plain);
        renamed[plain] = "-";  // a new file: the plain one's identity is gone
    };
    std::string newest;
    if (style == Rotation::numbered) {
        for (int number = 23; number >= 2; --number) {
            const auto older = tree.find(log + "." + std::to_string(number) + ".gz");
            if (older == tree.end()) continue;
            tree[log + "." + std::to_string(number + 1) + ".gz"] = older->second;
            tree.erase(older);
        }
        if (tree.contains(log + ".1")) compress(log + ".1", log + ".2.gz");
        newest = log + ".1";
    } else {
        std::vector<std::string> plain;
        for (const auto& [path, content] : tree) {
            if (content && path.starts_with(log + "-") && !path.ends_with(".gz")) plain.push_back(path);
        }
        for (const std::string& path : plain) compress(path, path + ".gz");
        newest = log + "-" + date;
    }
    tree[newest] = current->second;
    tree.erase(log);
    renamed[log] = newest;
    rename_note_files(tree, renamed);
}

// The program files waiting in outbox/, queued or marked, oldest first.
std::vector<std::string> outbox_programs(const Tree& tree) {
    std::vector<std::string> found;
    for (const auto& [path, content] : tree) {
        if (content && path.starts_with(std::string(outbox_folder) + "/") && sequence_of(path)) found.push_back(path);
    }
    return found;
}

std::optional<std::string> label_of_text(const std::string& text) {
    for (const SentProgram& program : sent_programs()) {
        if (program.text == text) return program.label;
    }
    return std::nullopt;
}

// Whether a note of the program queued as `path` (marked or not) is there.
bool noted(const Tree& tree, const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    const auto marked = outbox_names::marked_name(name);
    return has_note(tree, marked ? marked->first : name);
}

// Whether a note left a doubt (".ncbridge.record.*") whose record is in the
// log already: a crash fell between the append and its settling.
bool record_written_unsettled(const Tree& tree) {
    const std::string log = every_log_text(tree);
    return std::any_of(tree.begin(), tree.end(), [&](const auto& item) {
        if (!item.second || !item.first.starts_with(record_note_prefix)) return false;
        const size_t line = item.second->find('\n');
        return line != std::string::npos && log.find(item.second->substr(line + 1)) != std::string::npos;
    });
}

// "a kill at 17: open(transfers.log.1)" -> 17
size_t call_number_of(const std::string& where) {
    const std::string kill = "a kill at ";
    if (!where.starts_with(kill)) return 0;
    return std::strtoul(where.c_str() + kill.size(), nullptr, 10);
}

// A file with no program in it, put into outbox/ by hand: rejected as it is
// taken, and recorded, before anything is delivered.
const std::string blank_file_name = "blank.nc";
const std::string blank_file = "\n\n\n";

TEST_F(Durability, EveryOutcomeIsRecordedOnceAcrossEveryCopyOfTheRotatedLog) {
    road_without_faults();
    const size_t stride = points_stride();
    Findings findings;
    size_t roads = 0, points = 0, late_look_ups = 0;
    for (const Rotation style : {Rotation::numbered, Rotation::dated}) {
        const std::string name = style == Rotation::numbered ? "numbered" : "dated";
        const std::string dates[] = {"20261117", "20261217", "20270117", "20270217"};
        // A crash between a record's append and its settling, the log
        // rotated, and a start whose look-up of the record fails (a copy of
        // the log cannot be read) and which records a file put into outbox/
        // before it is killed, the look-up not made again; the log rotated
        // once more, so the record is in a compressed copy only; a last start.
        auto look_up_late = [&](World crashed, Judged judged, int run) {
            rotate_log(crashed.bridge, style, dates[run - 1]);
            crashed.bridge[std::string(outbox_folder) + "/" + blank_file_name] = blank_file;
            crashed.where = name + ", run " + std::to_string(run) + ": " + crashed.where;
            RoadOptions counting;
            counting.run = 4;
            counting.list_calls = true;
            if (!start(crashed, counting).broken.empty()) return;  // judged as a crash point above
            const std::string log = transfer_log_file;
            auto rotated_copy = [&](const std::string& site) {
                for (const char* opened : {": open(", ": open(./"}) {
                    for (const char separator : {'.', '-'}) {
                        if (site.find(opened + log + separator) != std::string::npos) return true;
                    }
                }
                return false;
            };
            const auto found = std::find_if(calls_.begin(), calls_.end(), rotated_copy);
            ASSERT_NE(found, calls_.end()) << crashed.where << ": the record was never looked up";
            const size_t at = static_cast<size_t>(found - calls_.begin()) + 1;
            const std::string look_up = *found;
            RoadOptions failing = failing_at(at, EIO, 4);
            failing.list_calls = true;
            const Run failed = start(crashed, failing);
            std::vector<std::string> broken = failed.broken;
            for (std::string& line : reached_where_planned(failed, look_up)) broken.push_back(std::move(line));
            const auto again = std::find_if(calls_.begin() + static_cast<long>(at), calls_.end(), rotated_copy);
            if (again == calls_.end()) broken.push_back("look-up: the record's look-up was not made again");
            const std::string where = crashed.where + ", then the log rotated, then EIO at " + look_up;
            if (!broken.empty()) {
                findings.add(where, broken);
                return;
            }
            // Killed just before it looks again.
            const size_t before = static_cast<size_t>(again - calls_.begin()) + 1;
            const World* killed = nullptr;
            for (const World& point : failed.points) {
                const size_t number = call_number_of(point.where);
                if (number > 0 && number <= before) killed = &point;
            }
            if (killed == nullptr) {
                findings.add(where, {"look-up: no crash point before the look-up was made again"});
                return;
            }
            World twice = after(crashed, *killed);
            name_note_files(twice.bridge, last_case_.bridge());
            twice.where = where + ", then " + killed->where;
            if (every_log_text(twice.bridge).find("no program in it") == std::string::npos) {
                findings.add(twice.where, {"look-up: the file put into outbox/ was not recorded before the kill"});
                return;
            }
            rotate_log(twice.bridge, style, dates[run]);
            twice.where += ", then the log rotated";
            RoadOptions last;
            last.run = 4;
            const Run ended = start(twice, last);
            ++roads;
            ++late_look_ups;
            if (!ended.broken.empty()) {
                findings.add(twice.where, ended.broken);
                return;
            }
            judged.last = after(twice, ended.end);
            judged.windows.push_back(window_of(twice, twice.trace));
            judged.required.merge(acknowledged(twice));
            findings.add(judged.last.where, check_invariants(judged));
        };
        World road = first_world();
        road.bridge[archive_folder] = std::nullopt;
        std::set<std::string> removed_by_hand;
        std::unordered_set<std::string> started;
        size_t noted_points = 0, other_points = 0;
        // Three starts: in the first two archive/ refuses every move (it
        // turned read-only), so the programs settled there keep their marks
        // and notes over both rotations; the third moves them on.
        for (int run = 1; run <= 3; ++run) {
            RoadOptions options;
            options.run = run;
            options.observe = true;
            if (run < 3) {
                // From the first move into archive/ on: the start before
                // it makes and syncs the folder.
                RoadOptions counting;
                counting.run = run;
                counting.list_calls = true;
                ASSERT_TRUE(start(road, counting).broken.empty());
                const auto move = std::find_if(calls_.begin(), calls_.end(), [](const std::string& site) {
                    return site.find(": rename(") != std::string::npos &&
                           site.find(", " + std::string(archive_folder) + "/") != std::string::npos;
                });
                ASSERT_NE(move, calls_.end()) << name << ", run " << run << ": nothing is moved into archive/";
                options.plan = FaultPlan::of_kind(FaultPlan::Kind::read_only, static_cast<size_t>(move - calls_.begin()) + 1);
                options.plan.image_path = (base_ / "case" / "bridge" / archive_folder).string();
            }
            Run ran = start(road, options);
            ASSERT_TRUE(ran.broken.empty()) << name << ", run " << run << ": " << ::testing::PrintToString(ran.broken);
            if (run < 3) {
                ASSERT_FALSE(ran.reached.empty()) << name << ", run " << run << ": no move was refused";
            }
            const fs::path ran_in = last_case_.bridge();
            name_note_files(ran.end.bridge, ran_in);
            for (World& point : ran.points) name_note_files(point.bridge, ran_in);

            // From each crash point tried: the rotation that comes next, and
            // a start without faults.
            for (size_t i = 0; i < ran.points.size(); ++i) {
                World crashed = after(road, ran.points[i]);
                const bool noting = std::any_of(crashed.bridge.begin(), crashed.bridge.end(), [](const auto& item) {
                    return item.first.starts_with(record_note_prefix);
                });
                if ((noting ? noted_points++ : other_points++) % stride != 0) continue;
                ++points;
                const bool receipt = receipt_kept(crashed);
                if (record_written_unsettled(crashed.bridge)) {
                    Judged judged{{}, {window_of(crashed, crashed.trace)}, acknowledged(crashed), receipt};
                    judged.required.merge(programs_of({0}));
                    judged.removed_by_hand = removed_by_hand;
                    look_up_late(crashed, judged, run);
                    if (first_only() && findings.cases() > 0) break;
                }
                if (run < 3) rotate_log(crashed.bridge, style, dates[run - 1]);
                crashed.where = name + ", run " + std::to_string(run) + ": " + crashed.where +
                                (run < 3 ? ", then the log rotated" : "");
                // As it is; then, in turn, with the oldest program removed by
                // hand, or so and copied to another disk.
                for (const int change : {0, points % 2 == 0 ? 1 : 2}) {
                    World changed = crashed;
                    Judged judged{{}, {window_of(crashed, crashed.trace)}, acknowledged(crashed), receipt};
                    judged.required.merge(programs_of({0}));
                    judged.removed_by_hand = removed_by_hand;
                    const std::vector<std::string> waiting = outbox_programs(changed.bridge);
                    if (change >= 1 && !waiting.empty()) {
                        const std::string& removed = waiting.front();
                        if (const std::optional<std::string> label = label_of_text(*changed.bridge[removed])) {
                            judged.required.erase(*label);
                            judged.removed_by_hand.insert(*label);
                            if (!noted(changed.bridge, removed)) judged.untraceable.insert(*label);
                        }
                        changed.bridge.erase(removed);
                        changed.where += ", " + removed + " removed by hand";
                    }
                    if (change == 2) {
                        copy_to_another_disk(changed.bridge);
                        changed.where += ", the folder copied to another disk";
                    }
                    if (!started.insert(changed.resumable() + changed.trace + changed.acks).second) continue;
                    RoadOptions restart;
                    restart.run = 4;  // the line sends nothing more
                    const Run restarted = start(changed, restart);
                    ++roads;
                    if (!restarted.broken.empty()) {
                        findings.add(changed.where, restarted.broken);
                        continue;
                    }
                    judged.last = after(changed, restarted.end);
                    const std::vector<std::string> broken = check_invariants(judged);
                    if (!broken.empty()) {
                        keep("rotation-" + name + "-" + std::to_string(run) + "-" + std::to_string(i) + "-" +
                             std::to_string(change));
                    }
                    findings.add(judged.last.where, broken);
                    if (first_only() && findings.cases() > 0) break;
                }
                if (first_only() && findings.cases() > 0) break;
            }
            if (first_only() && findings.cases() > 0) break;

            road = after(road, ran.end);
            if (run < 3) rotate_log(road.bridge, style, dates[run - 1]);
            // Someone tidies outbox/ by hand while the bridge is stopped: a
            // settled program, its record written, is removed before its move.
            if (run == 1) {
                const std::vector<std::string> waiting = outbox_programs(road.bridge);
                ASSERT_GE(waiting.size(), 2u) << name << ": the moves were not refused";
                if (const std::optional<std::string> label = label_of_text(*road.bridge[waiting[1]])) {
                    removed_by_hand.insert(*label);
                }
                road.bridge.erase(waiting[1]);
            }
        }
        if (first_only() && findings.cases() > 0) break;

        // The road itself: every program delivered once, each record once
        // across the log's copies, the first ones in a compressed copy.
        Judged judged{road, {}, programs_of({0, 1, 2, 3}), true};
        judged.removed_by_hand = removed_by_hand;
        findings.add(name + ": the road without a crash", check_invariants(judged));
        const std::string oldest = style == Rotation::numbered ? std::string(transfer_log_file) + ".2.gz"
                                                               : std::string(transfer_log_file) + "-20261117.gz";
        ASSERT_TRUE(road.bridge.contains(oldest)) << name << ": the log was not rotated twice";
        EXPECT_NE(gunzip(*road.bridge[oldest]).find("\"program\":\"O1004\""), std::string::npos) << name;
        for (const auto& [path, content] : road.bridge) {
            EXPECT_FALSE(is_note(path)) << name << ": " << path << " outlived its program";
        }
        std::cout << "[ durability ] rotated " << name << ": " << noted_points << " crash points with a record on its way, "
                  << other_points << " others\n";
    }
    EXPECT_EQ(findings.cases(), 0u) << findings.cases() << " of " << roads << " roads broke:" << findings.report();
    std::cout << "[ durability ] rotated logs: " << points << " crash points tried, " << roads << " distinct roads judged, "
              << late_look_ups << " of them with a look-up that failed until the log was rotated again\n";
}

// ---------------------------------------------------------------------------
// Threads: the line, the drop folder and delivery at work at once, with
// faults of every kind injected at random into their calls; then a start
// without faults. Nothing crashes, so every program must come through once.

const std::vector<SentProgram>& stress_programs() {
    static const std::vector<SentProgram> programs = [] {
        std::vector<SentProgram> list;
        for (int i = 1; i <= 8; ++i) {
            const std::string label = "O5" + std::string(i < 10 ? "00" : "0") + std::to_string(i);
            list.push_back({label, "%\n" + label + "\nG0 X" + std::to_string(i) + "\nM30\n%", 1});
        }
        for (int i = 1; i <= 4; ++i) {
            const std::string label = "O600" + std::to_string(i);
            list.push_back({label, "%\n" + label + "\nG1 Y" + std::to_string(i) + "\nM30\n%", 0});
        }
        return list;
    }();
    return programs;
}

// Stops delivery once every program sent is queued and nothing waits, or
// once nothing waits a while after the line and the dropper are done: a
// file whose taking failed is taken at the next start.
class StressEvents : public RoadEvents {
public:
    StressEvents(Monitor& monitor, Outbox& outbox, std::string acks, size_t expected)
        : RoadEvents(monitor, outbox, std::move(acks), false), outbox_(outbox), expected_(expected) {}
    void program_queued(const std::optional<std::string>& program, size_t bytes, size_t waiting) override {
        RoadEvents::program_queued(program, bytes, waiting);
        ++queued_;
    }
    void program_taken(const std::optional<std::string>& program, size_t bytes, size_t waiting) override {
        RoadEvents::program_taken(program, bytes, waiting);
        ++queued_;
    }
    void alive(BridgeSide side) override {
        BridgeObserver::alive(side);
        if (side != BridgeSide::delivering) return;
        if (outbox_.waiting() != 0) return;
        if (queued_ >= expected_ || (sent_all && std::chrono::steady_clock::now() > sent_all_at + 1s)) outbox_.stop();
    }
    void all_sent() {
        sent_all_at = std::chrono::steady_clock::now();
        sent_all = true;
    }

private:
    Outbox& outbox_;
    size_t expected_;
    std::atomic<size_t> queued_{0};
    std::chrono::steady_clock::time_point sent_all_at;
    std::atomic<bool> sent_all{false};
};

// One start with the three sides on threads of their own; `faults` one
// call in that many fails, 0 for none.
int stress_child(const CaseFolder& folder, size_t faults, uint64_t seed, bool line_speaks) {
    const int console = ::open(folder.console().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (console < 0 || ::dup2(console, STDOUT_FILENO) < 0 || ::dup2(console, STDERR_FILENO) < 0) return 2;
    ::close(console);
    ::setenv("FOCAS_SIM_DIR", folder.memory().c_str(), 1);
    ::setenv("FOCAS_SIM_TRACE", folder.trace().c_str(), 1);
    ::setenv("FOCAS_SIM_LOG", (folder.root / "controller-library.log").c_str(), 1);
    ::setenv("RUNTIME_DIRECTORY", folder.runtime().c_str(), 1);
    if (::chdir(folder.bridge().c_str()) != 0) return 2;
    FaultInjector injector(faults == 0 ? FaultPlan::count_only() : FaultPlan::random(faults, seed));
    OutboxOptions keeping;
    keeping.archive_keep = 1;
    keeping.rejected_keep = 1;
    // A bridge that cannot start is started again by its service manager.
    Result<std::unique_ptr<Outbox>> opened = Error::message("not opened");
    for (int attempt = 0; attempt < 50 && !opened; ++attempt) opened = Outbox::open(".", keeping);
    if (!opened) {
        fault::append_directly(folder.notes(), "the outbox could not be opened: " + opened.error().description() + "\n");
        return 0;
    }
    Outbox& outbox = *opened.value();
    Result<os::Wakeup> wake = os::Wakeup::create();
    Result<os::Wakeup> intake_wake = os::Wakeup::create();
    if (!wake || !intake_wake) return 2;
    NoServiceManager nobody;
    Monitor monitor(Monitor::Options{}, nobody);
    const std::vector<SentProgram>& programs = stress_programs();
    StressEvents events(monitor, outbox, folder.acks(), line_speaks ? programs.size() : 0);

    std::string stream;
    for (const SentProgram& program : programs) {
        if (program.run == 1) stream += program.text + "\n";
    }
    std::vector<std::string> reads;
    if (line_speaks) {
        for (size_t at = 0; at < stream.size(); at += 7) reads.push_back(stream.substr(at, 7));
    }
    std::thread receiver([&] { receive_scripted(reads, true, outbox, wake.value(), events, folder); });
    if (!line_speaks) FolderIntake(outbox, events, max_program_size, std::chrono::milliseconds(0)).take_waiting();
    std::thread intake([&] {
        if (line_speaks) run_folder_intake(outbox, intake_wake.value(), events);
    });
    // Someone puts programs into outbox/ meanwhile, each written under a
    // hidden name and moved in whole.
    std::thread dropper([&] {
        if (!line_speaks) return;
        for (const SentProgram& program : programs) {
            if (program.run != 0) continue;
            const std::string hidden = std::string(outbox_folder) + "/.drop-" + program.label;
            fault::append_directly(hidden, program.text);
            ::rename(hidden.c_str(), (std::string(outbox_folder) + "/" + program.label + ".nc").c_str());
            std::this_thread::sleep_for(2ms);
        }
    });
    CncAdapter adapter(controller_address, 8193, 0, default_download_folder, no_pause);
    DeliverySettings delivering;
    delivering.first_retry = 1ms;
    delivering.longest_retry = 1ms;
    delivering.heartbeat_period = 5ms;
    std::thread done([&] {
        dropper.join();
        receiver.join();
        events.all_sent();
    });
    run_delivery(outbox, adapter, false, delivering, events);
    done.join();
    intake_wake.value().signal();
    intake.join();
    console::flush_out();
    fault::append_directly(folder.end(), std::to_string(injector.faults()));
    return 0;
}

TEST_F(Durability, RandomFaultsWhileTheLineTheDropFolderAndDeliveryWorkAtOnce) {
    const std::vector<SentProgram>& programs = stress_programs();
    std::set<std::string> all;
    for (const SentProgram& program : programs) all.insert(program.label);
    Findings findings;
    size_t faults = 0;
    const uint64_t rounds = 4;
    for (uint64_t seed = 1; seed <= rounds; ++seed) {
        const CaseFolder folder = case_in(World{});
        std::vector<std::string> broken;
        for (const bool faulty : {true, false}) {
            const ChildEnd end = fault::run_in_child(
                [&] { return stress_child(folder, faulty ? 20 : 0, seed, faulty); }, child_limit);
            if (end.kind != ChildEnd::Kind::exited || end.code != 0) {
                broken.push_back("start: the bridge " + fault::describe(end));
            }
            if (faulty) faults += std::strtoul(fault::read_directly(folder.end()).c_str(), nullptr, 10);
        }
        for (const std::string& note : lines_of(fault::read_directly(folder.notes()))) {
            broken.push_back("start: " + note);
        }
        // A sanitizer reports into the child's console, which ends with _exit.
        for (const std::string& line : lines_of(fault::read_directly(folder.console()))) {
            if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos) {
                broken.push_back("sanitizer: " + line);
            }
        }
        Judged road{world_now(folder, 0, 0, ""), {}, all, false, &programs};
        for (std::string& line : check_invariants(road)) broken.push_back(std::move(line));
        last_case_ = folder;
        if (!broken.empty()) keep("random-" + std::to_string(seed));
        findings.add("random faults, seed " + std::to_string(seed), broken);
    }
    EXPECT_EQ(findings.cases(), 0u) << findings.cases() << " of " << rounds << " runs broke:" << findings.report();
    std::cout << "[ durability ] threads: " << rounds << " runs, " << faults << " faults injected\n";
}

}  // namespace
}  // namespace ncbridge
