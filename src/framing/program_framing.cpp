#include "framing/program_framing.h"

#include "framing/nc_program.h"

namespace ncbridge {
namespace {

constexpr char mark_lead = '\xff';
constexpr std::string_view start_missing = "the start of the program was not received";
constexpr std::string_view no_end = "no end of program (M02, M30, M99) and no closing %";

}  // namespace

std::string_view ProgramFramer::damage_text(Damage kind) {
    switch (kind) {
        case Damage::parity_or_framing: return "a parity or framing error";
        case Damage::line_break: return "a break on the line";
        case Damage::overrun: return "bytes lost to an overrun of the line's receive buffer";
        case Damage::none: break;
    }
    return "damaged";
}

std::string failure_text(const Receipt& receipt) {
    std::string text = receipt.why;
    if (receipt.where) {
        text += " at line " + std::to_string(receipt.where->line) + ", column " + std::to_string(receipt.where->column);
    }
    return text;
}

Receipt program_in_text(std::string_view text, size_t limit) {
    Receipt rejected;
    if (text.size() >= limit) {
        rejected.reason = RejectReason::too_large;
        rejected.why = "at least " + std::to_string(limit) + " bytes";
        return rejected;
    }
    // Before the framer: it would take a 0xFF for the line's error mark.
    if (std::optional<size_t> bad = first_invalid_utf8(text)) {
        rejected.reason = RejectReason::not_utf8;
        rejected.why = "not valid UTF-8";
        rejected.where = text_position(text, *bad);
        return rejected;
    }
    const size_t first_percent = text.find('%');
    ProgramFramer framer(limit);
    const SteadyTime arrival{};
    std::vector<Receipt> receipts =
        framer.receive(first_percent == std::string_view::npos ? text : text.substr(first_percent), arrival);
    // The end of the text is the end of an unframed program, as silence is
    // on the line; a framed one still open has lost its closing '%'.
    if (receipts.empty()) receipts = framer.expire(arrival + end_of_program_silence);
    if (receipts.empty()) receipts = framer.cut_off("no closing % before the end");
    if (receipts.empty()) {
        rejected.reason = RejectReason::incomplete;
        rejected.why = "no program in it, only leader bytes";
        return rejected;
    }
    Receipt& first = receipts.front();
    if (!first.complete) first.text.clear();
    return std::move(first);
}

std::vector<Receipt> receipts_in_text(std::string_view text, size_t limit) {
    ProgramFramer framer(limit);
    const SteadyTime arrival{};
    std::vector<Receipt> found;
    auto collect = [&found](std::vector<Receipt> receipts) {
        for (Receipt& receipt : receipts) found.push_back(std::move(receipt));
    };
    // The line doubles a real 0xFF so that it is no error mark; so does
    // this, by giving the framer each 0xFF twice, without copying the text.
    for (size_t start = 0; start < text.size();) {
        const size_t ff = text.find(mark_lead, start);
        const size_t end = ff == std::string_view::npos ? text.size() : ff + 1;
        collect(framer.receive(text.substr(start, end - start), arrival));
        if (ff != std::string_view::npos) collect(framer.receive(text.substr(ff, 1), arrival));
        start = end;
    }
    // Every silence the framer waits for passes, one after the other.
    for (std::optional<SteadyTime> due = framer.deadline(); due; due = framer.deadline()) {
        collect(framer.expire(*due));
    }
    collect(framer.cut_off("no end before the end of the text"));
    return found;
}

std::vector<Receipt> ProgramFramer::receive(std::string_view bytes, SteadyTime arrival, bool overrun) {
    // What the silence before this read ends took none of its bytes, so an
    // overrun counted with the read does not touch it.
    std::vector<Receipt> out = expire(arrival);
    last_arrival_ = arrival;
    // Any byte after the line was opened, a leader byte too, may belong to
    // a program begun before: the quiet that follows proves nothing.
    if (!bytes.empty() && step_ == Step::out_until_quiet) step_ = Step::out;
    overrun_in_read_ = overrun;
    // The lost bytes may have been the start of a program, before or among
    // the bytes of this read.
    if (overrun) {
        if (in_progress()) damage(Damage::overrun);
        if (state_ == State::between) step_ = Step::out;
    }
    for (char byte : bytes) take(byte, out);
    if (overrun && state_ == State::between) step_ = Step::out;
    overrun_in_read_ = false;
    return out;
}

std::optional<SteadyTime> ProgramFramer::deadline() const {
    switch (state_) {
        case State::framed: return last_arrival_ + give_up_after_;
        // Text that does not yet end as a program waits for more as long
        // as a framed program waits for its closing '%'.
        case State::unframed:
        // An end word that may still go on ("M2" of "M29") waits as long too.
        case State::rest: return last_arrival_ + (end_.at_end_of_program() ? end_after_ : give_up_after_);
        case State::discarding: return last_arrival_ + end_after_;
        // Between programs, only a line just opened waits for quiet.
        case State::between: break;
    }
    if (step_ != Step::out_until_quiet) return std::nullopt;
    return last_arrival_ + end_after_;
}

std::vector<Receipt> ProgramFramer::expire(SteadyTime now) {
    std::vector<Receipt> out;
    // One silence can end a receipt and then, between programs, put the
    // framer back in step.
    for (std::optional<SteadyTime> due = deadline(); due && now >= *due; due = deadline()) {
        // A stalled sender may send the rest after any pause: whatever
        // is given up here leaves the framer out of step.
        switch (state_) {
            case State::framed:
                end(Failure{RejectReason::incomplete,
                            "no closing % after " + std::to_string(give_up_after_.count()) + " s of silence"},
                    out);
                step_ = Step::out;
                break;
            case State::unframed:
            case State::rest: end_unframed(out); break;
            case State::discarding:
                start_over();
                step_ = Step::out;
                break;
            case State::between: step_ = Step::in_step; break;
        }
    }
    return out;
}

std::vector<Receipt> ProgramFramer::line_opened(SteadyTime now) {
    std::vector<Receipt> out = expire(now);
    for (Receipt& receipt : cut_off("the line was opened again before the program was complete")) {
        out.push_back(std::move(receipt));
    }
    step_ = Step::out_until_quiet;
    last_arrival_ = now;
    return out;
}

std::vector<Receipt> ProgramFramer::cut_off(std::string_view why) {
    std::vector<Receipt> out;
    const bool lost_track = state_ != State::between;
    if (in_progress()) end(Failure{RejectReason::incomplete, std::string(why)}, out);
    start_over();
    if (lost_track) step_ = Step::out;
    return out;
}

void ProgramFramer::take(char byte, std::vector<Receipt>& out) {
    if (state_ == State::discarding) return;
    // The second 0xFF of a real 0xFF is the line's, not the sender's: the
    // receipt keeps what was sent, and its positions count the 0xFF once.
    if (mark_progress_ != 1 || byte != mark_lead) raw_ += byte;
    if (mark_progress_ == 1) {
        if (byte == '\0') {
            mark_progress_ = 2;
            return;
        }
        mark_progress_ = 0;
        // 0xFF 0xFF is one real 0xFF; anything else after 0xFF is no mark,
        // and both bytes are data.
        take_data(mark_lead, out);
        if (byte != mark_lead && state_ != State::discarding) take_data(byte, out);
    } else if (mark_progress_ == 2) {
        mark_progress_ = 0;
        take_marked(byte, out);
    } else if (byte == mark_lead) {
        mark_progress_ = 1;
        return;
    } else {
        take_data(byte, out);
    }
    if (raw_.size() >= limit_ && in_progress()) {
        end(Failure{RejectReason::too_large, std::to_string(limit_) + " bytes without an end"}, out);
        state_ = State::discarding;
    }
}

void ProgramFramer::take_data(char byte, std::vector<Receipt>& out) {
    switch (state_) {
        case State::between:
            if (is_leader_byte(byte)) {
                raw_.clear();
                return;
            }
            begin(byte == '%' ? State::framed : step_ == Step::in_step ? State::unframed : State::rest);
            advance(byte);
            if (state_ != State::framed) take_text(byte);
            return;
        case State::framed:
            if (byte == '%' && !holds_text_) return open_at_percent(out);
            if (characters_.total == 1 && step_ != Step::in_step && !is_leader_byte(byte)) {
                // Out of step, a '%' with program text right after it opens
                // no program: it may be one of a comment ("(FEED 80%)") of
                // a program whose start was missed.
                state_ = State::rest;
                return take_data(byte, out);
            }
            advance(byte);
            // One comment rule for both framings: a '%' in a comment is text.
            if (byte == '%' && !end_.in_comment()) return close_at_percent(out);
            take_text(byte);
            return;
        case State::unframed:
        case State::rest:
            if (byte == '%' && !holds_text_) return open_at_percent(out);
            advance(byte);
            // A '%' in a comment is text; outside one it closes the program.
            if (byte == '%' && !end_.in_comment()) return close_at_percent(out);
            take_text(byte);
            return;
        case State::discarding: return;
    }
}

void ProgramFramer::take_text(char byte) {
    holds_text_ = holds_text_ || !is_leader_byte(byte);
    end_.take(byte);
}

void ProgramFramer::open_at_percent(std::vector<Receipt>& out) {
    // Nothing but '%' marks, leader bytes and damaged characters so far:
    // '%', leader bytes and '%' is the mark of a program that was lost, or
    // a sender's habit, and the opening of the next program. What came
    // before this '%' held no program: kept only when it was damaged.
    raw_.pop_back();
    if (damage_ != Damage::none) {
        end(std::nullopt, out);
        step_ = Step::out;
    }
    start_over();
    raw_ = "%";
    begin(State::framed);
    advance('%');
}

void ProgramFramer::take_marked(char byte, std::vector<Receipt>& out) {
    const bool first = state_ == State::between;
    // A damaged first character may have been the '%' of either end of a
    // program: the receipt runs to the next '%' or the next silence, and
    // what follows it cannot be trusted to begin a program.
    if (first) begin(State::rest);
    if (byte == '\0') {
        ++marked_.breaks;
        ++characters_.breaks;
        damage(Damage::line_break);
    } else {
        ++marked_.parity_or_framing;
        ++characters_.parity_or_framing;
        damage(Damage::parity_or_framing);
    }
    advance(byte);
    // A '%' that arrived damaged is still where a framed program ended; run
    // on, and the receipt would swallow the next program's opening '%'. In
    // a comment it is text, as an undamaged one is: closing there would
    // leave the program's rest, subprograms too, to pass for programs.
    if (!first && byte == '%' && !end_.in_comment() && (state_ == State::framed || state_ == State::rest)) {
        return close_at_percent(out);
    }
    // Where a program ends is read from its text as sent; a damaged
    // character is taken as it came, the receipt is rejected anyway.
    if (state_ != State::between && state_ != State::discarding) end_.take(byte);
}

void ProgramFramer::begin(State kind) {
    state_ = kind;
    if (overrun_in_read_) damage(Damage::overrun);
}

void ProgramFramer::close_at_percent(std::vector<Receipt>& out) {
    // A damaged program's '%' may not have been its last: the next bytes
    // could be its rest. A whole one, the rest of a program too, ends
    // where its program ends; but a rest may have begun inside a comment,
    // so a '%' on its first line may be the comment's, not a closing one.
    const bool whole = damage_ == Damage::none && !(state_ == State::rest && next_.line == 1);
    end(state_ == State::rest ? std::optional<Failure>(Failure{RejectReason::incomplete, std::string(start_missing)})
                              : std::nullopt,
        out);
    step_ = whole ? Step::in_step : Step::out;
}

void ProgramFramer::end_unframed(std::vector<Receipt>& out) {
    // Ended by its last block, the text ends where its program does; with
    // no end there, the rest may still come after any pause.
    // An end word cut by the silence is an end only when nothing more came
    // for the whole incomplete silence: then it was the last thing sent.
    const bool program_ended = end_.ends_if_nothing_follows();
    const bool whole = damage_ == Damage::none;
    if (state_ == State::rest) {
        end(Failure{RejectReason::incomplete, std::string(start_missing)}, out);
    } else if (program_ended) {
        end(std::nullopt, out);
    } else {
        end(Failure{RejectReason::incomplete, std::string(no_end)}, out);
    }
    step_ = program_ended && whole ? Step::in_step : Step::out;
}

void ProgramFramer::damage(Damage kind) {
    if (damage_ != Damage::none) return;
    damage_ = kind;
    damage_at_ = next_;
}

// Every character of a receipt passes here once, damaged or not.
void ProgramFramer::advance(char byte) {
    ++characters_.total;
    if (byte == '\n') {
        ++next_.line;
        next_.column = 1;
    } else {
        ++next_.column;
    }
}

void ProgramFramer::end(std::optional<Failure> failure, std::vector<Receipt>& out) {
    // Only '%' marks and leader bytes: no program was in it to deliver or
    // to keep.
    if (!holds_text_ && damage_ == Damage::none) {
        start_over();
        return;
    }
    Receipt receipt;
    // Damage comes first: it says where the receipt went wrong, and a
    // receipt that lost bytes was never whole whatever else happened to it.
    if (damage_ != Damage::none) {
        receipt.reason = RejectReason::damaged;
        receipt.why = damage_text(damage_);
        receipt.where = damage_at_;
    } else if (failure) {
        receipt.reason = failure->reason;
        receipt.why = std::move(failure->why);
    } else if (std::optional<size_t> bad = first_invalid_utf8(raw_)) {
        receipt.reason = RejectReason::not_utf8;
        receipt.why = "not valid UTF-8";
        receipt.where = text_position(raw_, *bad);
    } else {
        receipt.complete = true;
    }
    receipt.text = std::move(raw_);
    receipt.characters = characters_;
    out.push_back(std::move(receipt));
    start_over();
}

void ProgramFramer::start_over() {
    state_ = State::between;
    raw_ = std::string();
    mark_progress_ = 0;
    next_ = {1, 1};
    damage_ = Damage::none;
    characters_ = {};
    holds_text_ = false;
    end_ = {};
}

}  // namespace ncbridge
