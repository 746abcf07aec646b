/*
 * Splits a byte stream into receipts with a state machine fed one byte at a time. receive() first
 * lets expire() settle the silence before the new bytes, then take() decodes error marks and hands
 * each character to take_data() or take_marked(). A receipt leaves through finish() or reject(),
 * and both reset the state for the next one. There is no timer inside: the caller must call
 * expire() when deadline() is reached, or a receipt that ends by silence stays open until the next
 * receive().
 */
#include "program_framing.h"

#include "nc_program.h"

namespace ncbridge {
namespace {

// Kept as a char so that it compares equal to incoming bytes also where char is signed; the
// integer 0xFF would not.
constexpr char mark_lead = '\xff';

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

std::string_view reason_code(RejectReason reason) {
    switch (reason) {
        case RejectReason::damaged: return "damaged";
        case RejectReason::incomplete: return "incomplete";
        case RejectReason::not_utf8: return "not_utf8";
        case RejectReason::too_large: return "too_large";
        case RejectReason::duplicate: return "duplicate";
        case RejectReason::refused: return "refused";
        case RejectReason::lost: return "lost";
    }
    return "unknown";
}

std::vector<Receipt> ProgramFramer::receive(std::string_view bytes, SteadyTime arrival) {
    // Must run before the new bytes are taken and before `last_arrival_` moves. Otherwise a
    // program that ended in silence would be joined to the one now arriving.
    std::vector<Receipt> out = expire(arrival);
    for (char byte : bytes) take(byte, out);
    last_arrival_ = arrival;
    return out;
}

std::optional<SteadyTime> ProgramFramer::deadline() const {
    switch (state_) {
        case State::framed: return last_arrival_ + unfinished_program_silence;
        case State::unframed:
        case State::discarding: return last_arrival_ + end_of_program_silence;
        case State::between: break;
    }
    // Between receipts only a remembered overrun needs a deadline: it is forgotten after the
    // silence, so it does not spoil a program that starts much later.
    return overrun_before_next_ ? std::optional(last_arrival_ + end_of_program_silence) : std::nullopt;
}

std::vector<Receipt> ProgramFramer::expire(SteadyTime now) {
    std::vector<Receipt> out;
    const std::optional<SteadyTime> due = deadline();
    if (!due || now < *due) return out;
    switch (state_) {
        case State::framed:
            reject(RejectReason::incomplete,
                   "no closing % after " + std::to_string(unfinished_program_silence.count()) + " s of silence",
                   std::nullopt, out);
            break;
        case State::unframed: finish(out); break;
        case State::discarding: start_over(); break;
        case State::between: overrun_before_next_ = false; break;
    }
    return out;
}

void ProgramFramer::overrun() {
    if (in_progress()) {
        // Within a receipt the overrun damages it at the current position; otherwise it is held
        // until the next receipt begins.
        damage(Damage::overrun);
    } else {
        overrun_before_next_ = true;
    }
}

std::vector<Receipt> ProgramFramer::cut_off(std::string_view why) {
    std::vector<Receipt> out;
    if (in_progress()) reject(RejectReason::incomplete, std::string(why), std::nullopt, out);
    start_over();
    return out;
}

void ProgramFramer::take(char byte, std::vector<Receipt>& out) {
    if (state_ == State::discarding) return;
    // The raw bytes are kept before decoding, so a rejected receipt still shows its marks.
    raw_ += byte;
    // The progress lives in a member, so a mark cut in two by separate reads is still recognised.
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
    // The limit counts raw bytes, so a marked character weighs three. A receipt that the same byte
    // completed has already left and is not affected.
    if (raw_.size() >= limit_ && in_progress()) {
        reject(RejectReason::too_large, std::to_string(limit_) + " bytes without an end", std::nullopt, out);
        // Must follow reject(), whose start_over() sets the state to `between`.
        state_ = State::discarding;
    }
}

void ProgramFramer::take_data(char byte, std::vector<Receipt>& out) {
    switch (state_) {
        case State::between:
            if (is_leader_byte(byte)) {
                // take() has already stored the leader byte, so it is removed again here.
                raw_.clear();
                return;
            }
            state_ = byte == '%' ? State::framed : State::unframed;
            // Runs before advance(), so the loss is placed at the first character of the new
            // receipt.
            if (overrun_before_next_) damage(Damage::overrun);
            overrun_before_next_ = false;
            advance(byte);
            return;
        case State::framed:
            advance(byte);
            // The opening '%' is handled in the `between` case above, so only a later one can
            // close the program.
            if (byte == '%') finish(out);
            return;
        case State::unframed: advance(byte); return;
        case State::discarding: return;
    }
}

void ProgramFramer::take_marked(char byte, std::vector<Receipt>&) {
    if (state_ == State::between) {
        // A damaged first character may have been the '%': the receipt is
        // taken as unframed and ends with silence, whole.
        state_ = State::unframed;
        overrun_before_next_ = false;
    }
    if (byte == '\0') {
        ++marked_.breaks;
        damage(Damage::line_break);
    } else {
        ++marked_.parity_or_framing;
        damage(Damage::parity_or_framing);
    }
    // A marked character takes one column although it came as three bytes. There is no check for
    // '%' here, so a damaged closing '%' does not end a framed program.
    advance(byte);
}

void ProgramFramer::damage(Damage kind) {
    // Only the first damage is kept, so the reported kind and position belong together.
    if (damage_ != Damage::none) return;
    damage_ = kind;
    damage_at_ = next_;
}

void ProgramFramer::advance(char byte) {
    if (byte == '\n') {
        ++next_.line;
        next_.column = 1;
    } else {
        ++next_.column;
    }
}

void ProgramFramer::finish(std::vector<Receipt>& out) {
    // Checked before UTF-8, because an error mark holds 0xFF, which is never valid UTF-8, and
    // would hide the real cause.
    if (damage_ != Damage::none) {
        reject(RejectReason::damaged, std::string(damage_text(damage_)), damage_at_, out);
        return;
    }
    if (std::optional<size_t> bad = first_invalid_utf8(raw_)) {
        reject(RejectReason::not_utf8, "not valid UTF-8", text_position(raw_, *bad), out);
        return;
    }
    Receipt receipt;
    receipt.complete = true;
    // No decoding is needed: text that passed the UTF-8 check holds no 0xFF, so it contains
    // neither marks nor doubled bytes.
    receipt.text = std::move(raw_);
    out.push_back(std::move(receipt));
    start_over();
}

void ProgramFramer::reject(RejectReason reason, std::string why, std::optional<TextPosition> where,
                           std::vector<Receipt>& out) {
    Receipt receipt;
    receipt.reason = reason;
    receipt.why = std::move(why);
    receipt.where = where;
    receipt.text = std::move(raw_);
    out.push_back(std::move(receipt));
    start_over();
}

void ProgramFramer::start_over() {
    state_ = State::between;
    // The text may have been moved out, which leaves the string in an unspecified state, so a
    // fresh one is assigned. `overrun_before_next_` is deliberately untouched here, since it
    // concerns the next receipt.
    raw_ = std::string();
    mark_progress_ = 0;
    next_ = {1, 1};
    damage_ = Damage::none;
}

}  // namespace ncbridge
