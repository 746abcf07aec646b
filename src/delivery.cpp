/*
 * Takes the oldest program from the outbox and tries it on the controller until it is delivered or
 * rejected, then goes on to the next, so programs never overtake each other. The loop in run hands
 * each path to deliver, which connects if need be, reads the file and downloads its text. Between
 * tries wait holds the line with a growing pause; once the fate is known, finish moves the file
 * and passes the outcome to the events. After a failed try the next one reconnects first, and a
 * connection that cannot be made costs the program none of its refusals.
 */
#include "delivery.h"

#include "console.h"
#include "nc_program.h"
#include "text_file.h"

#include <algorithm>

namespace ncbridge {
namespace {

using std::chrono::milliseconds;

// The delivering side says it is alive at least this often while it waits.
constexpr milliseconds alive_interval{1000};

// Cuts to tenths rather than rounding: 1250 ms gives "1.2 s", 60000 ms gives "60 s".
std::string seconds_text(milliseconds duration) {
    const auto tenths = duration.count() / 100;
    if (tenths % 10 == 0) return std::to_string(tenths / 10) + " s";
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string program_text(const std::optional<std::string>& label, const std::string& path) {
    return label ? *label : path;
}

class Deliverer {
public:
    Deliverer(Outbox& outbox, CncAdapter& adapter, bool connected, const DeliverySettings& settings,
              BridgeEvents& events)
        : outbox_(outbox), adapter_(adapter), connected_(connected), settings_(settings), events_(events) {}

    void run() {
        // This loop stands still during a download, so the adapter's hook reports the side alive
        // then.
        adapter_.set_call_hook([this] { events_.alive(BridgeSide::delivering); });
        for (;;) {
            events_.alive(BridgeSide::delivering);
            std::optional<std::string> next = outbox_.wait_for_oldest(alive_interval);
            // Checked before the path is used, so a stop that ends the wait starts no further
            // download.
            if (outbox_.stopped()) return;
            if (next && !deliver(*next)) return;
        }
    }

private:
    // False when the bridge stops before the program's fate is settled: it
    // then stays in the outbox for the next run.
    bool deliver(const std::string& path) {
        // These last for one program: the next starts again with no refusals and the shortest
        // pause. Within a program the pause keeps growing across failed connections and failed
        // downloads alike.
        unsigned tries = 0;
        unsigned refusals = 0;
        milliseconds pause = settings_.first_retry;
        std::optional<std::string> label;
        for (;;) {
            if (!connected_) {
                Result<std::string> connection = adapter_.connect_cnc();
                if (!connection) {
                    events_.controller_state(false);
                    // The pause is printed before wait doubles it, so the line names the delay
                    // that really follows.
                    console::err(connection.error().description() + " (" + waiting_text() + "; next try in " +
                                 seconds_text(pause) + ")\n");
                    if (!wait(pause)) return false;
                    continue;
                }
                connected_ = true;
                events_.controller_state(true);
            }

            Result<std::string> read = read_text_file(path.c_str());
            std::optional<Error> failure;
            if (read) {
                const std::string& text = read.value();
                label = program_label(text);
                // Counts downloads begun. A file that cannot be read raises refusals but not this.
                ++tries;
                Result<std::string> sent = adapter_.download_text(text);
                // The outbox is brought up to date before the outcome is
                // told, so whoever reads the line finds the files in place.
                if (sent) {
                    finish(text, label, true, RejectReason::refused, "", tries);
                    console::out(sent.value() + "\n");
                    return true;
                }
                // Trying again would meet the same program on the controller, so a duplicate is
                // settled at once and the connection stays in use.
                if (sent.error().kind() == Error::Kind::duplicate) {
                    finish(text, label, false, RejectReason::duplicate, sent.error().description(), tries);
                    console::err(sent.error().description() + "\n");
                    return true;
                }
                failure = sent.error();
            } else {
                failure = read.error();
            }

            // The connection may be what failed: the next try starts afresh.
            connected_ = false;
            // With the default of 5, the fifth failure rejects at once, after pauses of 1, 2, 4
            // and 8 s if each reconnection succeeds at the first attempt.
            ++refusals;
            if (refusals >= settings_.refusals_before_rejecting) {
                const std::string why = failure->description();
                // The text is empty when the last read failed; the label may still come from an
                // earlier try that could read the file.
                const std::string text = read ? std::move(read).value() : std::string();
                const std::string kept = finish(text, label, false, RejectReason::refused, why, tries);
                console::err(why + " (" + program_text(label, path) + " refused " + std::to_string(refusals) +
                             " times in a row; kept as " + (kept.empty() ? path : kept) + ")\n");
                return true;
            }
            console::err(failure->description() + " (" + program_text(label, path) + ", try " +
                         std::to_string(tries) + "; next try in " + seconds_text(pause) + ")\n");
            if (!wait(pause)) return false;
        }
    }

    // Sleeps before the next try, saying it is alive meanwhile; false when
    // the bridge stops.
    bool wait(milliseconds& pause) {
        events_.delivery_retry();
        const auto until = std::chrono::steady_clock::now() + pause;
        // Changes the caller's pause for the next time, after this one's end is fixed. The
        // defaults give 1, 2, 4, 8, 16, 32 and then 60 s.
        pause = std::min(pause * 2, settings_.longest_retry);
        for (;;) {
            events_.alive(BridgeSide::delivering);
            const auto left =
                std::chrono::ceil<milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            if (outbox_.sleep_unless_stopped(std::min(left, alive_interval))) return false;
        }
    }

    std::string waiting_text() const {
        const size_t waiting = outbox_.waiting();
        return std::to_string(waiting) + (waiting == 1 ? " program waits" : " programs wait");
    }

    // Returns where the program is kept now.
    std::string finish(std::string_view text, const std::optional<std::string>& label, bool delivered, RejectReason reason,
                std::string why, unsigned tries) {
        // Neither call names a program, so the one just tried must still be the oldest in the
        // outbox.
        Result<std::string> kept = delivered ? outbox_.archive_oldest(settings_.archive_keep) : outbox_.reject_oldest();
        TransferOutcome outcome;
        outcome.program = label;
        outcome.text = text;
        outcome.delivered = delivered;
        outcome.reason = reason;
        outcome.why = std::move(why);
        outcome.tries = tries;
        if (kept) {
            outcome.kept_as = kept.value();
        } else {
            console::err("The outbox could not be updated: " + kept.error().description() + "\n");
        }
        // The count is taken after the move, so a program that has left the outbox is no longer
        // included.
        events_.outcome(outcome, outbox_.waiting());
        return outcome.kept_as;
    }

    Outbox& outbox_;
    CncAdapter& adapter_;
    // What the last try showed, not a live check: a link lost between programs comes to light as a
    // failed download.
    bool connected_;
    const DeliverySettings& settings_;
    BridgeEvents& events_;
};

}  // namespace

void run_delivery(Outbox& outbox, CncAdapter& adapter, bool connected, const DeliverySettings& settings,
                  BridgeEvents& events) {
    Deliverer(outbox, adapter, connected, settings, events).run();
}

}  // namespace ncbridge
