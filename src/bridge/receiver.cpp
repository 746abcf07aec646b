#include "bridge/receiver.h"

#include "base/console.h"
#include "line/error_balance.h"
#include "framing/nc_program.h"
#include "line/parity_check.h"
#include "base/sha256.h"
#include "framing/sender_hint.h"
#include "base/text_escape.h"
#include "base/text_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>

namespace ncbridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A storage failure that lasts is said again at most this often.
constexpr std::chrono::minutes storage_failure_reminder{1};
// Storing what waited in memory gives way to the line after this long, so the
// driver's buffer does not overflow meanwhile (4 KiB last 8 s at 4800 baud).
constexpr milliseconds longest_storing_round{1000};
// At a stop, what the driver holds is still read, but no more than this: a
// line that never falls quiet cannot hold the stop up.
constexpr size_t stop_drain_limit = 64 * 1024;
// A held copy renamed "held-0000000001.nc.as-<name in outbox/>" is being
// stored under that name: a start that finds the program there removes it.
constexpr std::string_view stored_as_infix = ".nc.as-";
// In the held folder: the working directory of the bridge it belongs to.
constexpr std::string_view held_owner_file = ".ncbridge.owner";

class SerialByteSource : public ByteSource {
public:
    explicit SerialByteSource(serial::SerialLine line) : line_(std::move(line)) {}
    serial::LineRead receive(std::span<char> buffer, milliseconds wait, int wake_fd) override {
        return line_.receive(buffer, wait, wake_fd);
    }
    std::optional<serial::LineCounters> counters() const override { return line_.counters(); }
    std::optional<serial::Parity> checked_parity() const override { return line_.checked_parity(); }

private:
    serial::SerialLine line_;
};

// The record of a receipt or program that is nowhere kept.
TransferRecord record_of(const std::optional<std::string>& label, std::string_view text, RejectReason reason,
                         const std::string& why) {
    TransferRecord record;
    record.time = std::chrono::system_clock::now();
    record.program = label;
    record.bytes = text.size();
    record.sha256 = sha256_hex(text);
    record.outcome = TransferRecord::Outcome::rejected;
    record.reason = std::string(reason_code(reason));
    record.detail = why;
    return record;
}

std::string bytes_text(size_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

std::string describe(const std::optional<std::string>& label, size_t size) {
    if (label) return "program " + *label;
    return "a receipt of " + bytes_text(size);
}

std::string programs_text(size_t count) { return std::to_string(count) + (count == 1 ? " program" : " programs"); }

// "2 s", "250 ms"
std::string interval_text(milliseconds interval) {
    if (interval % std::chrono::seconds(1) == milliseconds(0)) return std::to_string(interval.count() / 1000) + " s";
    return std::to_string(interval.count()) + " ms";
}

// "64 MiB", "1000 bytes"
std::string memory_text(size_t size) {
    constexpr size_t mebibyte = 1024 * 1024;
    if (size >= mebibyte && size % mebibyte == 0) return std::to_string(size / mebibyte) + " MiB";
    return bytes_text(size);
}

// The line's own time: steady time that stands still while the receiver is
// away from the line (storing, opening it again). The framer measures its
// silences on it, so time spent storing is never taken for a silence on the
// line: the bytes that came meanwhile are framed as if no time had passed.
class LineClock {
public:
    // The receiver waits on the line again.
    void resume() {
        if (!away_since_) return;
        away_ += Clock::now() - *away_since_;
        away_since_.reset();
    }
    // The receiver turns to other work.
    void leave() { away_since_ = Clock::now(); }
    SteadyTime now() const { return away_since_.value_or(Clock::now()) - away_; }
    // The steady time at which the line's time reaches `line_time`, when
    // the receiver stays on the line until then.
    SteadyTime steady(SteadyTime line_time) const { return line_time + away_; }

private:
    Clock::duration away_{};
    std::optional<SteadyTime> away_since_ = Clock::now();
};

class Receiver {
public:
    Receiver(std::unique_ptr<ByteSource> line, const ByteSourceOpener& reopen, std::span<char> buffer, Outbox& outbox,
             const os::Wakeup& wake, const ReceiverSettings& settings, BridgeEvents& events)
        : line_(std::move(line)),
          reopen_(reopen),
          buffer_(buffer),
          outbox_(outbox),
          wake_(wake),
          settings_(settings),
          held_folder_(settings.held_folder),
          events_(events),
          framer_(settings.program_limit, settings.framing) {
        if (line_) line_opened();
    }

    void run() {
        take_in_held();
        events_.line_state(line_ != nullptr);
        // What arrives first may be the rest of a program an earlier run was receiving.
        if (line_) handle(framer_.line_opened(clock_.now()));
        for (;;) {
            events_.alive(BridgeSide::receiving);
            if (!line_) {
                if (!open_again()) return stop();
                continue;
            }
            clock_.resume();
            const Clock::time_point now = Clock::now();
            // Without idle notices nothing is due on a quiet line: the read
            // waits for bytes, the framer, a retry or the heartbeat only.
            milliseconds wait = settings_.idle_notices ? serial::read_wait : settings_.heartbeat_period;
            const std::optional<SteadyTime> due = framer_.deadline();
            if (due) wait = std::min(wait, time_until(clock_.steady(*due), now));
            // Waiting only for the line to stay quiet (after it was opened, say)
            // is still idle; a wait cut short for storing is no quiet read.
            const bool idle = !framer_.in_progress() && !waiting_read_ &&
                              !(retry_at_ && time_until(*retry_at_, now) < wait);
            if (retry_at_) wait = std::min(wait, time_until(*retry_at_, now));
            const serial::LineRead read = receive(wait);
            clock_.leave();
            switch (read.outcome) {
                case serial::LineRead::Outcome::bytes: take(read.size); break;
                case serial::LineRead::Outcome::quiet:
                    settle_waiting_read();
                    handle(framer_.expire(clock_.now()));
                    if (idle && settings_.idle_notices) console::err("Found no data!\n");
                    break;
                case serial::LineRead::Outcome::woken: return stop();
                case serial::LineRead::Outcome::lost: line_lost(read.error); break;
            }
            // After the read: storing that gave way to the line goes on only
            // once the line has been read.
            store_held_when_due();
        }
    }

private:
    static milliseconds time_until(Clock::time_point when, Clock::time_point now) {
        return std::max(std::chrono::ceil<milliseconds>(when - now), milliseconds(0));
    }

    // One read of up to `wait`, split where the heartbeat is due sooner.
    serial::LineRead receive(milliseconds wait) {
        const Clock::time_point until = Clock::now() + wait;
        for (;;) {
            const milliseconds left = time_until(until, Clock::now());
            const serial::LineRead read =
                line_->receive(buffer_, std::min(left, settings_.heartbeat_period), wake_.descriptor());
            if (read.outcome != serial::LineRead::Outcome::quiet || left <= settings_.heartbeat_period) return read;
            events_.alive(BridgeSide::receiving);
        }
    }

    void take(size_t size) {
        const SteadyTime arrival = clock_.now();
        events_.bytes_received(size);
        std::string_view bytes(buffer_.data(), size);
        serial::LineMarks marks = marks_.count(bytes);
        if (parity_check_) {
            const uint64_t wrong = parity_check_->apply(bytes, checked_);
            bytes = checked_;
            marks.damaged += wrong;
            // Without counters the marks are counted as the framer sees them.
            if (wrong > 0 && counted_) events_.line_errors(LineErrorKind::parity, wrong);
        }
        const CountsJudged judged = judge_counts(marks);
        // A read whose counts waited for their marks is judged now.
        if (waiting_read_) {
            frame(waiting_read_->bytes, waiting_read_->arrival, waiting_read_->untrusted || judged.balance.unexplained);
            waiting_read_.reset();
        }
        // An overrun means some bytes never arrived; a counted error that
        // no mark explained passed as good text, in this read or the one
        // before. Either way no receipt that takes a byte of the read can be
        // trusted, and the framer is told as of an overrun.
        const bool untrusted = judged.overrun || judged.balance.unexplained;
        if (judged.balance.waiting) {
            waiting_read_ = WaitingRead{std::string(bytes), arrival, untrusted};
            return;
        }
        frame(bytes, arrival, untrusted);
    }

    void frame(std::string_view bytes, SteadyTime arrival, bool untrusted) {
        const MarkedLineErrors before = framer_.marked_errors();
        handle(framer_.receive(bytes, arrival, untrusted));
        if (!counted_) {
            // Without the driver's counters, the marks in the stream are all
            // there is to count by; a mark cannot tell parity from framing.
            const MarkedLineErrors& after = framer_.marked_errors();
            if (after.parity_or_framing > before.parity_or_framing) {
                events_.line_errors(LineErrorKind::parity, after.parity_or_framing - before.parity_or_framing);
            }
            if (after.breaks > before.breaks) {
                events_.line_errors(LineErrorKind::break_condition, after.breaks - before.breaks);
            }
        }
    }

    // The line fell quiet, was lost or stops: counts still waiting for
    // their marks will not see them.
    void settle_waiting_read() {
        const bool unexplained = balance_.settle();
        if (!waiting_read_) return;
        frame(waiting_read_->bytes, waiting_read_->arrival, waiting_read_->untrusted || unexplained);
        waiting_read_.reset();
    }

    struct CountsJudged {
        bool overrun = false;
        serial::BalanceVerdict balance;
    };

    // Reports what the driver counted since the last look, and holds it
    // against the read's `marks`.
    CountsJudged judge_counts(const serial::LineMarks& marks) {
        if (!counted_) return {};
        const std::optional<serial::LineCounters> now = line_->counters();
        if (!now) return {};
        auto report = [this](LineErrorKind kind, uint64_t before, uint64_t after) {
            if (after > before) events_.line_errors(kind, after - before);
        };
        report(LineErrorKind::parity, counted_->parity, now->parity);
        report(LineErrorKind::framing, counted_->framing, now->framing);
        report(LineErrorKind::break_condition, counted_->breaks, now->breaks);
        report(LineErrorKind::overrun, counted_->overruns, now->overruns);
        auto rise = [](uint64_t before, uint64_t after) { return after > before ? after - before : 0; };
        const serial::LineCounters risen{rise(counted_->parity, now->parity), rise(counted_->framing, now->framing),
                                         rise(counted_->breaks, now->breaks), 0};
        CountsJudged judged;
        judged.overrun = now->overruns > counted_->overruns;
        judged.balance = balance_.read(marks, risen);
        counted_ = now;
        return judged;
    }

    // A line (re)opened: its counts and marks start afresh.
    void line_opened() {
        counted_ = line_->counters();
        marks_ = {};
        balance_ = {};
        parity_check_.reset();
        if (const std::optional<serial::Parity> parity = line_->checked_parity()) parity_check_.emplace(*parity);
    }

    void line_lost(const std::optional<Error>& error) {
        const std::string why = error ? error->description() : "the line failed";
        console::err("Lost the line " + shown_name(settings_.line_path) + ": " + why + "; opening it again every " +
                     interval_text(settings_.reopen_interval) + "\n");
        settle_waiting_read();
        handle(framer_.cut_off("the line was lost before the program was complete (" + why + ")"));
        line_.reset();
        events_.line_state(false);
    }

    // False when the bridge stops meanwhile.
    bool open_again() {
        const auto until = Clock::now() + settings_.reopen_interval;
        for (;;) {
            store_held_when_due();
            const Clock::time_point now = Clock::now();
            if (now >= until) break;
            const Clock::time_point next = retry_at_ ? std::min(until, *retry_at_) : until;
            const milliseconds left =
                std::clamp(std::chrono::ceil<milliseconds>(next - now), milliseconds(0), settings_.heartbeat_period);
            if (wake_.wait(left)) return false;
            events_.alive(BridgeSide::receiving);
        }
        Result<std::unique_ptr<ByteSource>> opened = reopen_();
        if (!opened) return true;
        line_ = std::move(opened).value();
        line_opened();
        console::err("The line " + shown_name(settings_.line_path) + " is open again\n");
        events_.line_state(true);
        // The first bytes may be the rest of a program the loss cut off.
        handle(framer_.line_opened(clock_.now()));
        return true;
    }

    // Bytes that reached the driver before the stop still count: a program
    // whose closing % is among them is complete. Then the receipt in
    // progress is cut off, and held programs get one more try.
    void stop() {
        size_t drained = 0;
        while (line_ && drained < stop_drain_limit) {
            clock_.resume();
            // The wake-up descriptor stays readable: it is left out here.
            const serial::LineRead read = line_->receive(buffer_, milliseconds(0), -1);
            clock_.leave();
            if (read.outcome != serial::LineRead::Outcome::bytes) break;
            take(read.size);
            drained += read.size;
        }
        settle_waiting_read();
        handle(framer_.cut_off("the bridge stopped before the program was complete"));
        if (held_.empty()) return;
        store_held(false);
        const std::string why = "the bridge stopped while the outbox could not be written (" + storage_error_ + ")";
        size_t index = 0;
        for (const Receipt& receipt : held_) {
            // Those taken in from the held folder are there still.
            if (index++ < held_files_.size()) continue;
            if (!receipt.complete) {
                reject(receipt);
            } else if (held_folder_.empty()) {
                report_lost(receipt, why);
            } else if (std::optional<Error> not_kept = keep_held(receipt)) {
                report_lost(receipt, why + "; it could not be kept for the next start either (" +
                                         not_kept->description() + ")");
            }
        }
    }

    // The held folder's programs, as a stop left them, name by name.
    std::vector<std::string> held_file_names() const {
        std::vector<std::string> names;
        if (held_folder_.empty()) return names;
        Result<std::vector<std::string>> listed = os::list_directory(held_folder_);
        if (!listed) return names;
        for (std::string& name : listed.value()) {
            if (name.starts_with(held_file_prefix) &&
                (name.ends_with(".nc") || name.find(stored_as_infix) != std::string::npos)) {
                names.push_back(std::move(name));
            }
        }
        // The numbers have one width: sorted as text, they keep their order.
        std::sort(names.begin(), names.end());
        return names;
    }

    // A program still held at a stop, written to the held folder for the
    // next start; the error when it cannot be.
    std::optional<Error> keep_held(const Receipt& program) {
        const std::vector<std::string> names = held_file_names();
        uint64_t next = 1;
        if (!names.empty()) {
            next = std::strtoull(names.back().c_str() + held_file_prefix.size(), nullptr, 10) + 1;
        }
        char name[64];
        std::snprintf(name, sizeof name, "%.*s%010llu.nc", static_cast<int>(held_file_prefix.size()),
                      held_file_prefix.data(), static_cast<unsigned long long>(next));
        const std::string path = held_folder_ + "/" + name;
        // The folder is in memory (/run): a sync would add nothing.
        Status kept = replace_file(path, program.text, Durability::visible);
        if (!kept) return kept.error();
        const std::optional<std::string> label = program_label(program.text);
        console::err("Kept " + describe(label, program.text.size()) + " in " + path +
                     " for the next start: the bridge stopped while the outbox could not be written (" +
                     storage_error_ + ")\n");
        return std::nullopt;
    }

    // The held folder is this bridge's, or, when nobody's yet, made so: one
    // shared by two bridges would hand one machine's programs to another.
    bool held_folder_is_ours() {
        if (held_folder_.empty()) return false;
        const std::string mark = held_folder_ + "/" + std::string(held_owner_file);
        std::error_code failed;
        std::string ours = std::filesystem::absolute(outbox_.root(), failed).lexically_normal().string();
        if (ours.size() > 1 && ours.back() == '/') ours.pop_back();
        Result<std::string> owner = read_whole_file(mark.c_str(), 64 * 1024, Links::refuse);
        const bool unowned = !owner && os::last_errno() == ENOENT;
        // What a stop part way through writing a file here left behind.
        if (unowned || (owner && owner.value() == ours + "\n")) (void)remove_temporary_files(held_folder_);
        if (owner && owner.value() == ours + "\n") return true;
        if (unowned) {
            Status marked = replace_file(mark, ours + "\n", Durability::visible);
            if (marked) return true;
            console::err(held_folder_ + " is not used for programs held at a stop: " + marked.error().description() +
                         "\n");
        } else {
            std::string other = owner ? owner.value() : owner.error().description();
            if (!other.empty() && other.back() == '\n') other.pop_back();
            console::err(held_folder_ + " is not used for programs held at a stop: it belongs to the bridge of " +
                         other + "\n");
        }
        held_folder_.clear();
        return false;
    }

    // Programs a stop left in the held folder come first, in their order.
    void take_in_held() {
        if (!held_folder_is_ours()) return;
        for (const std::string& name : held_file_names()) {
            const std::string path = held_folder_ + "/" + name;
            if (const size_t infix = name.find(stored_as_infix); infix != std::string::npos) {
                // Stopped between storing it and removing its copy.
                Result<bool> stored = outbox_.was_stored(name.substr(infix + stored_as_infix.size()));
                if (stored && stored.value()) {
                    (void)os::remove_file(path);
                    continue;
                }
            }
            Result<std::string> text = read_whole_file(path.c_str(), settings_.program_limit, Links::refuse);
            if (!text) {
                console::err("A program held by an earlier run cannot be read: " + text.error().description() + "\n");
                continue;
            }
            Receipt program;
            program.complete = true;
            program.text = std::move(text).value();
            held_bytes_ += program.text.size();
            ++held_programs_;
            held_.push_back(std::move(program));
            held_files_.push_back(path);
        }
        if (held_.empty()) return;
        console::err(programs_text(held_.size()) + " held by an earlier run while the outbox could not be written " +
                     (held_.size() == 1 ? "is" : "are") + " stored first\n");
        storage_error_ = "not tried yet";
        failure_said_at_ = Clock::now();
        stored_since_failure_ = 0;
        store_held(false);
        if (!held_.empty()) events_.storage_state(true, held_programs_, held_bytes_);
    }

    // Everything after a program that waits in memory waits behind it, so
    // outbox/ and rejected/ keep the order of the line.
    void handle(std::vector<Receipt> receipts) {
        for (Receipt& receipt : receipts) {
            if (held_.empty() && settle(receipt)) continue;
            hold(std::move(receipt));
        }
    }

    // Stores or rejects `receipt`; false when it is a program that could not be stored.
    bool settle(const Receipt& receipt, std::string* held_copy = nullptr) {
        if (receipt.complete) return store(receipt.text, held_copy);
        reject(receipt);
        return true;
    }

    void hold(Receipt receipt) {
        const size_t size = receipt.text.size();
        if (size > settings_.held_memory_limit - std::min(held_bytes_, settings_.held_memory_limit)) {
            const std::string why = "the outbox cannot be written (" + storage_error_ +
                                    ") and it does not fit in the " + memory_text(settings_.held_memory_limit) +
                                    " of memory for held programs";
            if (receipt.complete) {
                report_lost(receipt, why);
            } else {
                reject(receipt, Error::message(why));
            }
            return;
        }
        if (held_.empty()) {
            console::err("Received " + describe(program_label(receipt.text), size) +
                         " could not be stored in the outbox: " + storage_error_ +
                         "; it is held in memory and stored again every " +
                         interval_text(settings_.store_retry_interval) +
                         ", and what is received meanwhile waits behind it\n");
            failure_said_at_ = Clock::now();
            retry_at_ = failure_said_at_ + settings_.store_retry_interval;
            stored_since_failure_ = 0;
        }
        held_bytes_ += size;
        if (receipt.complete) ++held_programs_;
        held_.push_back(std::move(receipt));
        events_.storage_state(true, held_programs_, held_bytes_);
    }

    void store_held_when_due() {
        if (retry_at_ && Clock::now() >= *retry_at_) store_held(true);
    }

    // Stores what waits, oldest first, until one fails or, when `give_way`,
    // the line has waited long enough.
    void store_held(bool give_way) {
        const Clock::time_point began = Clock::now();
        while (!held_.empty()) {
            if (give_way && Clock::now() - began >= longest_storing_round) {
                retry_at_ = Clock::now();
                return;
            }
            Receipt& oldest = held_.front();
            if (!settle(oldest, held_files_.empty() ? nullptr : &held_files_.front())) {
                const Clock::time_point now = Clock::now();
                retry_at_ = now + settings_.store_retry_interval;
                if (now - failure_said_at_ >= storage_failure_reminder) {
                    console::err("The outbox still cannot be written: " + storage_error_ + "; " +
                                 programs_text(held_programs_) + " (" + bytes_text(held_bytes_) +
                                 ") held in memory\n");
                    failure_said_at_ = now;
                }
                return;
            }
            held_bytes_ -= oldest.text.size();
            if (oldest.complete) {
                --held_programs_;
                ++stored_since_failure_;
            }
            held_.pop_front();
            if (!held_files_.empty()) {
                // Stored: its copy has served.
                (void)os::remove_file(held_files_.front());
                held_files_.pop_front();
            }
            events_.storage_state(!held_.empty(), held_programs_, held_bytes_);
            events_.alive(BridgeSide::receiving);
        }
        retry_at_.reset();
        console::err("The outbox can be written again; " + programs_text(stored_since_failure_) +
                     " held in memory " + (stored_since_failure_ == 1 ? "was" : "were") + " stored\n");
    }

    // A program from the held folder is stored once: its copy is renamed to
    // name where it goes before it is stored there (see take_in_held).
    bool store(const std::string& program, std::string* held_copy = nullptr) {
        const std::optional<std::string> label = program_label(program);
        Outbox::BeforeStoring say_where;
        if (held_copy) {
            say_where = [held_copy](const std::string& queued_name) -> Status {
                std::string renamed = held_copy->substr(0, held_copy->find(stored_as_infix));
                if (renamed.ends_with(".nc")) renamed.resize(renamed.size() - 3);
                renamed += std::string(stored_as_infix) + queued_name;
                Status moved = os::rename(*held_copy, renamed);
                if (!moved) return moved;
                *held_copy = std::move(renamed);
                return success();
            };
        }
        Result<std::string> stored = outbox_.put(program, label, say_where);
        if (!stored) {
            storage_error_ = stored.error().description();
            return false;
        }
        events_.program_queued(label, program.size(), outbox_.waiting());
        // People and scripts look at the last program received here.
        Status copied = replace_file(settings_.last_program_file, program, Durability::visible);
        if (!copied) {
            console::err("Received " + describe(label, program.size()) + " is in the outbox, but " +
                         settings_.last_program_file + " could not be written: " + copied.error().description() +
                         "\n");
        }
        return true;
    }

    // Keeps the receipt in rejected/, unless `not_kept` says why it cannot be.
    void reject(const Receipt& receipt, std::optional<Error> not_kept = std::nullopt) {
        const std::optional<std::string> label = program_label(receipt.text);
        const std::string why = failure_text(receipt);
        std::string line = "Rejected " + describe(label, receipt.text.size()) + ": " + why;
        // The outbox records each receipt in transfers.log itself, durably,
        // also one it cannot keep.
        Result<std::string> kept = not_kept ? Result<std::string>(std::move(*not_kept))
                                            : outbox_.keep_rejected(receipt.text, label, receipt.reason, why);
        if (not_kept) outbox_.record(record_of(label, receipt.text, receipt.reason, why));
        if (!kept) {
            line += "; it could not be kept: " + kept.error().description();
        } else if (kept.value().empty()) {
            line += "; not kept, as rejected/ keeps none";
        } else {
            line += "; kept as " + kept.value();
        }
        if (std::optional<std::string> hint = sender_mismatch_hint(receipt, settings_.line)) {
            const Clock::time_point now = Clock::now();
            if (!sender_hinted_at_ || now - *sender_hinted_at_ >= settings_.sender_hint_interval) {
                line += *hint;
                sender_hinted_at_ = now;
            }
        }
        console::err(line + "\n");

        TransferOutcome outcome;
        outcome.program = label;
        outcome.text = receipt.text;
        outcome.reason = receipt.reason;
        outcome.why = why;
        outcome.recorded = true;
        if (kept) outcome.kept_as = kept.value();
        events_.outcome(outcome, outbox_.waiting());
    }

    // A complete program that will never reach the outbox.
    void report_lost(const Receipt& program, const std::string& why) {
        const std::optional<std::string> label = program_label(program.text);
        console::err("Lost " + (label ? "program " + *label : std::string("a program")) + " of " +
                     bytes_text(program.text.size()) + ": " + why + "\n");
        outbox_.record(record_of(label, program.text, RejectReason::lost, why));
        TransferOutcome outcome;
        outcome.program = label;
        outcome.text = program.text;
        outcome.reason = RejectReason::lost;
        outcome.why = why;
        outcome.recorded = true;
        events_.outcome(outcome, outbox_.waiting());
    }

    std::unique_ptr<ByteSource> line_;
    const ByteSourceOpener& reopen_;
    std::span<char> buffer_;
    Outbox& outbox_;
    const os::Wakeup& wake_;
    const ReceiverSettings& settings_;
    // The held folder, while it is this bridge's; "" otherwise.
    std::string held_folder_;
    BridgeEvents& events_;
    ProgramFramer framer_;
    LineClock clock_;
    std::optional<serial::LineCounters> counted_;
    serial::MarkCounter marks_;
    serial::ErrorBalance balance_;
    std::optional<serial::ParityCheck> parity_check_;
    std::string checked_;  // a read's bytes once the bridge checked their parity
    // A read whose counted errors wait for their marks in the next read.
    struct WaitingRead {
        std::string bytes;
        SteadyTime arrival;
        bool untrusted = false;
    };
    std::optional<WaitingRead> waiting_read_;

    // Receipts waiting for the outbox to work again, oldest first; the
    // first is a program.
    std::deque<Receipt> held_;
    // The held folder's files of the first of them, taken in at the start.
    std::deque<std::string> held_files_;
    size_t held_programs_ = 0;
    size_t held_bytes_ = 0;
    std::optional<Clock::time_point> retry_at_;
    std::string storage_error_;  // why the last program could not be stored
    Clock::time_point failure_said_at_{};
    size_t stored_since_failure_ = 0;
    std::optional<Clock::time_point> sender_hinted_at_;  // when a rejection line last ended with the hint
};

}  // namespace

std::unique_ptr<ByteSource> serial_byte_source(serial::SerialLine line) {
    return std::make_unique<SerialByteSource>(std::move(line));
}

void run_receiver(std::unique_ptr<ByteSource> line, const ByteSourceOpener& reopen, std::span<char> buffer,
                  Outbox& outbox, const os::Wakeup& wake, const ReceiverSettings& settings, BridgeEvents& events) {
    Receiver(std::move(line), reopen, buffer, outbox, wake, settings, events).run();
}

}  // namespace ncbridge
