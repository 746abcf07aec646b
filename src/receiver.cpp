/*
 * Runs the receiving side of the bridge as one loop: it waits for bytes, passes them to a framer
 * and handles the receipts that come back. Complete receipts go into the outbox, incomplete ones
 * are kept there as rejected. When the line fails, the loop gives it up and calls the opener at
 * intervals until one attempt succeeds. The wake-up ends the loop both while reading and while
 * waiting to reopen.
 */
#include "receiver.h"

#include "console.h"
#include "nc_program.h"
#include "text_file.h"

#include <algorithm>

namespace ncbridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class SerialByteSource : public ByteSource {
public:
    explicit SerialByteSource(serial::SerialLine line) : line_(std::move(line)) {}
    serial::LineRead receive(std::span<char> buffer, milliseconds wait, int wake_fd) override {
        return line_.receive(buffer, wait, wake_fd);
    }
    std::optional<serial::LineCounters> counters() const override { return line_.counters(); }

private:
    serial::SerialLine line_;
};

// Without a label the size stands in for the name: 1 gives "a receipt of 1 byte", 0 gives "a
// receipt of 0 bytes".
std::string describe(const std::optional<std::string>& label, size_t size) {
    if (label) return "program " + *label;
    return "a receipt of " + std::to_string(size) + (size == 1 ? " byte" : " bytes");
}

// Keeps references to the opener, outbox, wake-up, settings and events, and a view of the buffer,
// so the caller's objects must outlive it.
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
          events_(events),
          framer_(settings.program_limit) {
        // The first reading is the baseline, so errors the driver counted earlier are not reported
        // as new.
        if (line_) counted_ = line_->counters();
    }

    void run() {
        events_.line_state(line_ != nullptr);
        if (line_) handle(framer_.line_opened(Clock::now()));
        for (;;) {
            events_.alive(BridgeSide::receiving);
            if (!line_) {
                // True does not mean the line is open, only that the bridge goes on; the next
                // round checks line_ again.
                if (!open_again()) return;
                continue;
            }
            milliseconds wait = serial::read_wait;
            const std::optional<SteadyTime> due = framer_.deadline();
            // Waiting only for the line to stay quiet (after it was opened, say) is
            // still idle.
            const bool idle = !framer_.in_progress();
            if (due) {
                // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until
                // the deadline.
                const auto left = std::chrono::ceil<milliseconds>(*due - Clock::now());
                // A deadline already past gives 0 instead of a negative wait. One 2 s away is cut
                // to read_wait, so the loop still comes round to report that it is alive.
                wait = std::clamp(left, milliseconds(0), serial::read_wait);
            }
            const serial::LineRead read = line_->receive(buffer_, wait, wake_.descriptor());
            switch (read.outcome) {
                case serial::LineRead::Outcome::bytes: take(read.size); break;
                case serial::LineRead::Outcome::quiet:
                    // A quiet wait may have been cut short of the deadline, so the framer gets the
                    // current time to judge by. Since idle was taken before the read, what expire
                    // changes does not affect the notice below.
                    handle(framer_.expire(Clock::now()));
                    if (idle && settings_.idle_notices) console::err("Found no data!\n");
                    break;
                case serial::LineRead::Outcome::woken:
                    // What has been gathered so far still goes through handle before the loop
                    // ends.
                    handle(framer_.cut_off("the bridge stopped before the program was complete"));
                    return;
                case serial::LineRead::Outcome::lost: lose(read.error); break;
            }
        }
    }

private:
    void take(size_t size) {
        // Taken first, so the time spent on events and counters does not shift the arrival.
        const SteadyTime arrival = Clock::now();
        events_.bytes_received(size);
        // Counted errors belong to bytes up to this read; an overrun means
        // some of them never arrived.
        const bool overrun = count_line_errors();
        // A copy, because receive moves the framer's running totals on and the difference is what
        // gets reported.
        const MarkedLineErrors before = framer_.marked_errors();
        handle(framer_.receive(std::string_view(buffer_.data(), size), arrival, overrun));
        // With driver counters this is skipped, or the same error would be reported twice.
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

    // Reports what the driver counted since the last look; true on an overrun.
    bool count_line_errors() {
        if (!counted_) return false;
        const std::optional<serial::LineCounters> now = line_->counters();
        // The old snapshot stays after a failed reading, so the next one that succeeds reports the
        // whole difference.
        if (!now) return false;
        auto report = [this](LineErrorKind kind, uint64_t before, uint64_t after) {
            // Overruns going from 7 to 9 report 2. A counter that went down reports nothing, as
            // the unsigned subtraction would wrap to a huge number.
            if (after > before) events_.line_errors(kind, after - before);
        };
        report(LineErrorKind::parity, counted_->parity, now->parity);
        report(LineErrorKind::framing, counted_->framing, now->framing);
        report(LineErrorKind::break_condition, counted_->breaks, now->breaks);
        report(LineErrorKind::overrun, counted_->overruns, now->overruns);
        const bool overrun = now->overruns > counted_->overruns;
        counted_ = now;
        return overrun;
    }

    void lose(const std::optional<Error>& error) {
        const std::string why = error ? error->description() : "the line failed";
        const milliseconds interval = settings_.reopen_interval;
        // Whole seconds are shown as such: 5000 ms reads "5 s", 1500 ms reads "1500 ms".
        const std::string every = interval % std::chrono::seconds(1) == milliseconds(0)
                                      ? std::to_string(interval.count() / 1000) + " s"
                                      : std::to_string(interval.count()) + " ms";
        console::err("Lost the line " + settings_.line_path + ": " + why + "; opening it again every " + every + "\n");
        handle(framer_.cut_off("the line was lost before the program was complete (" + why + ")"));
        // The null pointer is what sends run to open_again on its next round.
        line_.reset();
        events_.line_state(false);
    }

    // False when the bridge stops meanwhile.
    bool open_again() {
        // The interval passes before the attempt, so a line that fails right after opening is not
        // reopened in a tight loop.
        const auto until = Clock::now() + settings_.reopen_interval;
        for (;;) {
            const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
            if (left.count() <= 0) break;
            // Slices of at most one second keep the alive reports coming during a long interval
            // and let a wake-up end it early.
            if (wake_.wait(std::min(left, milliseconds(1000)))) return false;
            events_.alive(BridgeSide::receiving);
        }
        Result<std::unique_ptr<ByteSource>> opened = reopen_();
        // A failed attempt prints nothing; run calls again and another full interval passes.
        if (!opened) return true;
        line_ = std::move(opened).value();
        // A fresh baseline, since the counts of the previous opening need not continue here.
        counted_ = line_->counters();
        console::err("The line " + settings_.line_path + " is open again\n");
        events_.line_state(true);
        handle(framer_.line_opened(Clock::now()));
        return true;
    }

    void handle(const std::vector<Receipt>& receipts) {
        for (const Receipt& receipt : receipts) {
            if (receipt.complete) {
                store(receipt.text);
            } else {
                keep_rejected(receipt);
            }
        }
    }

    void store(const std::string& program) {
        const std::optional<std::string> label = program_label(program);
        // The outbox comes first because delivery depends on it; if it fails, the last program
        // file is left untouched.
        Result<std::string> stored = outbox_.put(program, label);
        if (!stored) {
            console::err("Received " + describe(label, program.size()) +
                         " could not be stored in the outbox, so it cannot be delivered: " +
                         stored.error().description() + "\n");
            return;
        }
        // Reported before the copy is made, so a failed copy costs only a console message and the
        // program still counts as queued.
        events_.program_queued(label, program.size(), outbox_.waiting());
        // People and scripts look at the last program received here.
        Status copied = replace_file(settings_.last_program_file, program, Durability::visible);
        if (!copied) {
            console::err("Received " + describe(label, program.size()) + " is in the outbox, but " +
                         settings_.last_program_file + " could not be written: " + copied.error().description() +
                         "\n");
        }
    }

    void keep_rejected(const Receipt& receipt) {
        const std::optional<std::string> label = program_label(receipt.text);
        std::string line = "Rejected " + describe(label, receipt.text.size()) + ": " + receipt.why;
        if (receipt.where) {
            line += " at line " + std::to_string(receipt.where->line) + ", column " +
                    std::to_string(receipt.where->column);
        }
        Result<std::string> kept = outbox_.keep_rejected(receipt.text, label);
        line += kept ? "; kept as " + kept.value() : "; it could not be kept: " + kept.error().description();
        console::err(line + "\n");

        TransferOutcome outcome;
        outcome.program = label;
        outcome.text = receipt.text;
        outcome.reason = receipt.reason;
        outcome.why = receipt.why;
        // Left unset when keeping failed; the outcome is reported either way.
        if (kept) outcome.kept_as = kept.value();
        events_.outcome(outcome, outbox_.waiting());
    }

    // Null while the line is down.
    std::unique_ptr<ByteSource> line_;
    const ByteSourceOpener& reopen_;
    std::span<char> buffer_;
    Outbox& outbox_;
    const os::Wakeup& wake_;
    const ReceiverSettings& settings_;
    BridgeEvents& events_;
    ProgramFramer framer_;
    // Last driver reading, replaced at each opening. Empty when the driver gave none then, and
    // take counts the framer's marks instead.
    std::optional<serial::LineCounters> counted_;
};

}  // namespace

std::unique_ptr<ByteSource> serial_byte_source(serial::SerialLine line) {
    return std::make_unique<SerialByteSource>(std::move(line));
}

// Blocks until the wake-up ends the loop. A null line is allowed: the receiver then starts in the
// reopening state and waits one interval before its first attempt.
void run_receiver(std::unique_ptr<ByteSource> line, const ByteSourceOpener& reopen, std::span<char> buffer,
                  Outbox& outbox, const os::Wakeup& wake, const ReceiverSettings& settings, BridgeEvents& events) {
    Receiver(std::move(line), reopen, buffer, outbox, wake, settings, events).run();
}

}  // namespace ncbridge
