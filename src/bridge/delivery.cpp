#include "bridge/delivery.h"

#include "base/console.h"
#include "framing/nc_program.h"
#include "base/os.h"
#include "base/text_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace ncbridge {
namespace {

using std::chrono::milliseconds;

std::string seconds_text(milliseconds duration) {
    const auto tenths = duration.count() / 100;
    if (tenths % 10 == 0) return std::to_string(tenths / 10) + " s";
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string program_text(const std::optional<std::string>& label, const std::string& path) {
    return label ? *label : path;
}

// The downloads begun of the program being delivered, kept in the working
// directory (the folder above outbox/) so that they count across restarts:
// one hidden file that names the program's file and its count. Only the
// oldest program is ever tried, so one file serves; it names another
// program once that one is tried.
std::string tries_file_of(const std::string& path) {
    const size_t name_slash = path.find_last_of('/');
    const std::string folder = name_slash == std::string::npos ? "." : path.substr(0, name_slash);
    const size_t folder_slash = folder.find_last_of('/');
    return (folder_slash == std::string::npos ? std::string() : folder.substr(0, folder_slash + 1)) +
           std::string(tries_file_name);
}

std::string file_name_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The tries an earlier run counted for the program at `path`; 0 when none.
unsigned tries_counted_before(const std::string& path) {
    Result<std::string> text = read_whole_file(tries_file_of(path).c_str(), 4096);
    if (!text) return 0;
    const std::string expected = file_name_of(path) + " ";
    const std::string& line = text.value();
    if (line.rfind(expected, 0) != 0) return 0;
    const unsigned long long count = std::strtoull(line.c_str() + expected.size(), nullptr, 10);
    return count > 1000000000ULL ? 0 : static_cast<unsigned>(count);
}

// A count that cannot be written (a full disk) costs only the count after
// a restart, never the program.
void count_try(const std::string& path, unsigned tries) {
    (void)replace_file(tries_file_of(path), file_name_of(path) + " " + std::to_string(tries) + "\n",
                       Durability::durable);
}

class Deliverer {
public:
    Deliverer(Outbox& outbox, CncAdapter& adapter, bool connected, const DeliverySettings& settings,
              BridgeEvents& events)
        : outbox_(outbox), adapter_(adapter), connected_(connected), settings_(settings), events_(events) {}

    void run() {
        adapter_.set_call_hook([this] { events_.alive(BridgeSide::delivering); }, settings_.heartbeat_period);
        for (;;) {
            events_.alive(BridgeSide::delivering);
            outbox_.finish_pending();
            if (outbox_.mark_unfinished()) {
                if (!wait_for_marks()) return;
                continue;
            }
            std::optional<std::string> next = outbox_.wait_for_oldest(settings_.heartbeat_period);
            if (outbox_.stopped()) return;
            if (next && !deliver(*next)) return;
        }
    }

private:
    // False when the bridge stops before the program's fate is settled: it
    // then stays in the outbox for the next run.
    bool deliver(const std::string& path) {
        unsigned tries = tries_counted_before(path);
        unsigned refusals = 0;
        milliseconds pause = settings_.first_retry;
        std::optional<std::string> label;
        for (;;) {
            if (!connected_) {
                if (std::optional<Error> failed = connect()) {
                    console::err(failed->description() + "\n" + waiting_text() + "; next try in " +
                                 seconds_text(pause) + "\n");
                    if (!wait(pause, DeliveryWait::unreachable)) return false;
                    continue;
                }
            }

            ++tries;
            count_try(path, tries);
            Result<std::string> read = read_text_file(path.c_str(), outbox_.program_limit(), Links::refuse);
            if (!read && os::last_errno() == ENOENT) {
                removed(read.error().description(), label, path, tries);
                return true;
            }
            if (!read && replaced_by_other_than_a_file(path)) {
                left_in_place(label, path, tries);
                return true;
            }
            if (!read) {
                // The outbox's own file: that judges the program, not the
                // controller.
                ++refusals;
                if (refusals >= settings_.refusals_before_rejecting) {
                    reject(read.error().description(), label, path, {}, tries, refusals);
                    return true;
                }
                console::err(read.error().description() + "\n" + retry_text(label, path, tries, pause));
                if (!wait(pause, DeliveryWait::refused)) return false;
                continue;
            }
            const std::string& text = read.value();
            label = program_label(text);

            std::string kept_as;
            bool registered = false;
            // Settled the moment the controller holds it, before the pause
            // that follows. One window is left: a crash between cnc_dwnend4
            // and the outbox's mark being on the disk leaves the program
            // queued, and the next start offers it again (the controller then
            // answers that it holds it, and it is rejected as a duplicate).
            adapter_.set_registered_hook([&] {
                kept_as = outbox_.settle_oldest({Settlement::Outcome::delivered, label, tries}, text);
                registered = true;
            });
            Result<std::string> sent = adapter_.download_text(text);
            adapter_.set_registered_hook(nullptr);
            if (registered) {
                if (sent) console::out(sent.value() + "\n");
                tell(text, label, true, RejectReason::refused, "", tries, kept_as);
                return true;
            }

            const Error& failure = sent.error();
            if (failure.kind() == Error::Kind::duplicate) {
                kept_as = outbox_.settle_oldest({Settlement::Outcome::duplicate, label, tries}, text,
                                                failure.description());
                console::err(failure.description() + "\n");
                tell(text, label, false, RejectReason::duplicate, failure.description(), tries, kept_as);
                return true;
            }
            // The connection may be what failed: the next try starts afresh.
            connected_ = false;
            if (failure.kind() == Error::Kind::declined || failure.kind() == Error::Kind::stalled) {
                console::err(failure.description() + "\n" + retry_text(label, path, tries, pause));
                if (!wait(pause, failure.kind() == Error::Kind::declined ? DeliveryWait::declined
                                                                         : DeliveryWait::stalled)) {
                    return false;
                }
                continue;
            }
            // A failure once the text was being taken counts against the
            // program only when the controller answers again: otherwise it
            // was the controller or the network that went.
            if (std::optional<Error> unanswered = connect()) {
                console::err(failure.description() + "\n" + unanswered->description() + "\n" + waiting_text() +
                             "; next try in " + seconds_text(pause) + "\n");
                if (!wait(pause, DeliveryWait::unreachable)) return false;
                continue;
            }
            ++refusals;
            if (refusals >= settings_.refusals_before_rejecting) {
                reject(failure.description(), label, path, text, tries, refusals);
                return true;
            }
            console::err(failure.description() + "\n" + retry_text(label, path, tries, pause));
            if (!wait(pause, DeliveryWait::refused)) return false;
        }
    }

    // Connects; the error when the controller does not answer.
    std::optional<Error> connect() {
        Result<std::string> connection = adapter_.connect_cnc();
        if (!connection) {
            events_.controller_state(false);
            return connection.error();
        }
        connected_ = true;
        events_.controller_state(true);
        return std::nullopt;
    }

    void reject(const std::string& why, const std::optional<std::string>& label, const std::string& path,
                std::string_view text, unsigned tries, unsigned refusals) {
        const std::string kept_as = outbox_.settle_oldest({Settlement::Outcome::refused, label, tries}, text, why);
        console::err(why + "\n" + program_text(label, path) + " refused " + std::to_string(refusals) +
                     " times in a row; " + (kept_as.empty() ? "rejected/ keeps none" : "kept as " + kept_as) + "\n");
        tell(text, label, false, RejectReason::refused, why, tries, kept_as);
    }

    // The queued file was removed by hand: settled once, and the queue moves on.
    void removed(const std::string& why, const std::optional<std::string>& label, const std::string& path,
                 unsigned tries) {
        const std::string detail = "removed from " + std::string(outbox_folder) + "/ by hand (" + why + ")";
        outbox_.settle_oldest({Settlement::Outcome::removed, label, tries - 1}, {}, detail);
        console::err(program_text(label, path) + " was removed from " + outbox_folder +
                     "/ by hand; it is recorded as removed, and the next program follows\n");
        tell({}, label, false, RejectReason::removed, detail, tries - 1, {});
    }

    // A link (or anything but a file) put in a queued program's place is
    // never followed: whoever may write to outbox/ could otherwise have the
    // bridge send any file it can read.
    static bool replaced_by_other_than_a_file(const std::string& path) {
        Result<struct stat> status = os::link_status(path);
        return status && !S_ISREG(status.value().st_mode);
    }

    // Not delivered, not moved: what stands there is not the bridge's to move.
    void left_in_place(const std::optional<std::string>& label, const std::string& path, unsigned tries) {
        const std::string detail = "replaced in " + std::string(outbox_folder) +
                                   "/ by a link or by something other than a file; left where it is";
        outbox_.settle_oldest({Settlement::Outcome::removed, label, tries - 1}, {}, detail);
        console::err(program_text(label, path) + " was replaced by a link or by something other than a file; it is " +
                     "left where it is, not delivered, and the next program follows\n");
        tell({}, label, false, RejectReason::removed, detail, tries - 1, {});
    }

    // While the mark of a program settled before is not on the disk, a
    // crash would offer that program again: nothing more is downloaded
    // until the mark is made. False when the bridge stops meanwhile.
    bool wait_for_marks() {
        console::err("Delivery waits: the outbox cannot mark the program settled last; nothing more is "
                     "downloaded until it can\n");
        waiting_ = DeliveryWait::mark;
        events_.delivery_waiting(DeliveryWait::mark);
        while (outbox_.mark_unfinished()) {
            if (outbox_.sleep_unless_stopped(settings_.heartbeat_period)) return false;
            events_.alive(BridgeSide::delivering);
            outbox_.finish_pending();
        }
        waiting_.reset();
        events_.delivery_waiting(std::nullopt);
        console::err("Delivery goes on: the mark is written\n");
        return true;
    }

    std::string retry_text(const std::optional<std::string>& label, const std::string& path, unsigned tries,
                           milliseconds pause) const {
        return program_text(label, path) + ": try " + std::to_string(tries) + " failed; next try in " +
               seconds_text(pause) + " (" + waiting_text() + ")\n";
    }

    // Sleeps before the next try, saying it is alive and why it waits
    // meanwhile; false when the bridge stops.
    bool wait(milliseconds& pause, DeliveryWait reason) {
        if (waiting_ != reason) {
            waiting_ = reason;
            events_.delivery_waiting(reason);
        }
        events_.delivery_retry();
        const auto until = std::chrono::steady_clock::now() + pause;
        pause = std::min(pause * 2, settings_.longest_retry);
        for (;;) {
            events_.alive(BridgeSide::delivering);
            outbox_.finish_pending();
            const auto left = std::chrono::ceil<milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            if (outbox_.sleep_unless_stopped(std::min(left, settings_.heartbeat_period))) return false;
        }
    }

    std::string waiting_text() const {
        const size_t waiting = outbox_.waiting();
        return std::to_string(waiting) + (waiting == 1 ? " program waits" : " programs wait");
    }

    // Tells the watchers a program's fate; the outbox holds its record.
    void tell(std::string_view text, const std::optional<std::string>& label, bool delivered, RejectReason reason,
              std::string why, unsigned tries, std::string kept_as) {
        if (waiting_) {
            waiting_.reset();
            events_.delivery_waiting(std::nullopt);
        }
        TransferOutcome outcome;
        outcome.program = label;
        outcome.text = text;
        outcome.delivered = delivered;
        outcome.reason = reason;
        outcome.why = std::move(why);
        outcome.tries = tries;
        outcome.kept_as = std::move(kept_as);
        outcome.recorded = true;
        events_.outcome(outcome, outbox_.waiting());
    }

    Outbox& outbox_;
    CncAdapter& adapter_;
    bool connected_;
    const DeliverySettings& settings_;
    BridgeEvents& events_;
    std::optional<DeliveryWait> waiting_;
};

}  // namespace

void run_delivery(Outbox& outbox, CncAdapter& adapter, bool connected, const DeliverySettings& settings,
                  BridgeEvents& events) {
    Deliverer(outbox, adapter, connected, settings, events).run();
}

}  // namespace ncbridge
