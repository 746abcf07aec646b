// Where one program on the serial line ends and the next begins, and whether
// what arrived can be delivered at all. A pure function of the bytes and the
// times they arrived: how the line happened to cut them into reads does not
// matter.
#pragma once

#include "base/utf8.h"
#include "framing/nc_program.h"
#include "service/reject_reason.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge {

using SteadyTime = std::chrono::steady_clock::time_point;

// The silences that end programs when nothing else says how long they are
// (see FramerTimes).
inline constexpr std::chrono::milliseconds end_of_program_silence{500};
inline constexpr std::chrono::seconds unfinished_program_silence{10};

// How long the silences last that end programs, each taken from its
// constant here and only here.
struct FramerTimes {
    // A program that is not framed by '%' and whose last block ends it
    // ends when the line has been quiet this long; so does the rest of one
    // whose start was missed, and this much quiet right after the line is
    // opened tells the framer that the next byte begins a program.
    std::chrono::milliseconds end_silence = end_of_program_silence;
    // A program whose end has not come after this much silence (a closing
    // '%', or a last block that ends it) is given up as incomplete. Never
    // shorter than end_silence.
    std::chrono::seconds incomplete_silence = unfinished_program_silence;
};

// A receipt that reaches this size without an end is given up.
inline constexpr size_t max_program_size = 64 * 1024 * 1024;


// The characters of one receipt as the line delivered them: how a sender
// whose settings differ from the line's shows.
struct ReceivedCharacters {
    // Every character: the data, each character marked as damaged, each
    // break; a real 0xFF counts once.
    size_t total = 0;
    size_t parity_or_framing = 0;  // received with a parity or framing error
    size_t breaks = 0;
};

// What the framer makes of the bytes: a whole program to deliver, or a
// receipt that must not be delivered.
struct Receipt {
    bool complete = false;
    // A complete receipt: the program's text. A rejected one: the bytes as
    // they came from the line, error marks included, but a real 0xFF once,
    // as the sender sent it, not doubled as the line passes it on.
    std::string text;
    RejectReason reason = RejectReason::damaged;
    std::string why;                    // for people: what was wrong
    std::optional<TextPosition> where;  // the first damaged byte, when known
    ReceivedCharacters characters;
};

// A rejected receipt's why with the place it went wrong, when known:
// "a parity or framing error at line 3, column 3".
std::string failure_text(const Receipt& receipt);

// The program a whole text holds, judged as the line's programs are: a file
// someone put into outbox/, say. The text must be valid UTF-8 (checked over
// all of it, so a position is the text's own) and smaller than `limit`. A
// text with a '%' holds the program from its first '%' to the next one, as
// the framer takes it from the line; what stands before the first '%' and
// after the closing one is leader and trailer, and dropped. A text without
// '%' is one program, less the leader bytes it begins with. Complete with
// the program's text, or rejected, with an empty text (the caller has the
// bytes) and why.
Receipt program_in_text(std::string_view text, size_t limit = max_program_size);

// The receipts a whole text yields when it arrives at once on a line that
// is in step, followed by silence long enough for every silence the framer
// knows: how a file put into outbox/ is framed. The text is plain bytes,
// not line bytes: a 0xFF is data, there are no error marks. A text of
// leader bytes and '%' marks alone yields none.
std::vector<Receipt> receipts_in_text(std::string_view text, size_t limit = max_program_size);

// Errors the line marked in the byte stream (a parity or framing error, a
// break), counted since the framer was made.
struct MarkedLineErrors {
    uint64_t parity_or_framing = 0;
    uint64_t breaks = 0;
};

// The line's bytes come in with the line's error marks: each character
// received with a parity or framing error arrives as 0xFF 0x00 and the
// character, a break as 0xFF 0x00 0x00, and a real 0xFF as 0xFF 0xFF (with
// 7 data bits a real 0xFF cannot arrive). A receipt keeps the marks, and a
// real 0xFF once; each receipt counts its characters and the damaged ones.
//
// Leader bytes (see is_leader_byte) between programs are dropped. A program
// that begins with '%' ends with the next '%' outside a comment (a damaged
// '%' anywhere), and is complete at once; a comment is read as
// ProgramEndReader reads it, for every program alike; '%', leader bytes and '%' hold no program: the first is a mark
// whose program was lost, or a sender's habit, and the second opens the next
// program, and such a mark alone yields no receipt. Any other program ends
// where its text ends as a program: at a '%' outside a comment, which
// closes it as it closes a framed one, or after the end silence once its
// last block holds M02, M30 or M99 as a complete word (see
// ProgramEndReader); text that arrives before then belongs to it, and
// without an end it is given up as incomplete after the incomplete silence,
// unless the very last thing sent was an end word that nothing completed
// ("M30" with no end of block after it): that ends the program then. A receipt with a marked or lost
// byte is rejected as damaged however it ends; one that is not UTF-8, one
// cut off by the line and one that grows past the limit are rejected too.
// After a receipt that grew too large the rest of the stream is dropped until
// the line goes quiet, so its tail does not pass for a program.
//
// The framer can lose track of where programs begin: when a receipt ends
// any other way than whole at its program's end (damaged, given up for
// silence, cut off, too large), when bytes are lost between programs, when
// a receipt begins with a damaged character, and when the line is opened.
// Out of step, a receipt that begins with '%' and a leader byte is framed as
// usual and a whole one puts the framer back in step; one that begins with
// anything else (a program number too: subprograms follow a main program in
// one text; a '%' with text right after it, which may be one of a comment)
// is the rest of a program not seen whole, rejected as incomplete, and ends
// where a program not framed by '%' ends; ending there, it puts the framer
// back in step, unless it ends at a '%' on its first line, which may have
// been a comment's. Leader bytes and silence never do, however long: the rest of a
// stalled program may come after any pause. Only just after the line is
// opened does the end silence without a single byte put the framer in step.
class ProgramFramer {
public:
    explicit ProgramFramer(size_t limit = max_program_size, FramerTimes times = {})
        : limit_(limit), end_after_(times.end_silence), give_up_after_(times.incomplete_silence) {}

    // Bytes from one read, all of which had arrived by `arrival`. `overrun`:
    // the line lost bytes to an overrun up to this read, so every receipt that
    // takes a byte of it is damaged, and one may have begun unseen.
    std::vector<Receipt> receive(std::string_view bytes, SteadyTime arrival, bool overrun = false);

    // Time has passed: ends what the silence up to `now` ends.
    std::vector<Receipt> expire(SteadyTime now);

    // The line was opened (again) at `now`: whatever comes first may be the
    // rest of a program begun before, until the line has been quiet for the
    // end silence. Ends what the silence up to `now` ends; a receipt still in
    // progress after that cannot go on across the gap and is incomplete.
    std::vector<Receipt> line_opened(SteadyTime now);

    // Nothing more can arrive (the line was lost, or the bridge stops): a
    // receipt in progress is incomplete; `why` says what happened.
    std::vector<Receipt> cut_off(std::string_view why);

    // When expire() will next have something to do.
    std::optional<SteadyTime> deadline() const;

    // True while a receipt has begun and has not ended.
    bool in_progress() const {
        return state_ == State::framed || state_ == State::unframed || state_ == State::rest;
    }

    // True while the framer knows that the next byte after leader bytes
    // begins a program.
    bool in_step() const { return step_ == Step::in_step; }

    const MarkedLineErrors& marked_errors() const { return marked_; }

private:
    // `rest`: a receipt that began out of step without '%', or with a
    // damaged character.
    enum class State { between, framed, unframed, rest, discarding };
    enum class Step {
        in_step,
        // The line was just opened: back in step after the end silence
        // without a byte.
        out_until_quiet,
        // Back in step only where a program is seen to end: a whole
        // '%'-framed program, or text that ends as a program ends.
        out,
    };
    enum class Damage { none, parity_or_framing, line_break, overrun };
    // Why a receipt cannot be delivered however whole its bytes are.
    struct Failure {
        RejectReason reason;
        std::string why;
    };

    static std::string_view damage_text(Damage kind);
    void take(char byte, std::vector<Receipt>& out);
    void take_data(char byte, std::vector<Receipt>& out);
    void take_marked(char byte, std::vector<Receipt>& out);
    void begin(State kind);
    void take_text(char byte);
    void open_at_percent(std::vector<Receipt>& out);
    void close_at_percent(std::vector<Receipt>& out);
    void damage(Damage kind);
    void advance(char byte);
    void end_unframed(std::vector<Receipt>& out);
    void end(std::optional<Failure> failure, std::vector<Receipt>& out);
    void start_over();

    size_t limit_;
    std::chrono::milliseconds end_after_;
    std::chrono::seconds give_up_after_;
    State state_ = State::between;
    Step step_ = Step::in_step;
    std::string raw_;
    int mark_progress_ = 0;  // bytes of an error mark seen so far: 0, 1 or 2
    TextPosition next_{1, 1};
    Damage damage_ = Damage::none;
    TextPosition damage_at_{1, 1};
    ReceivedCharacters characters_;
    // The receipt holds more than '%' marks, leader bytes and damaged
    // characters.
    bool holds_text_ = false;
    // Where a receipt not framed by '%' may end.
    ProgramEndReader end_;
    bool overrun_in_read_ = false;
    SteadyTime last_arrival_{};
    MarkedLineErrors marked_;
};

}  // namespace ncbridge
