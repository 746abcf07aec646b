// Where one program on the serial line ends and the next begins, and whether
// what arrived can be delivered at all. A pure function of the bytes and the
// times they arrived: how the line happened to cut them into reads does not
// matter.
#pragma once

#include "utf8.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge {

using SteadyTime = std::chrono::steady_clock::time_point;

// A program that is not framed by '%' ends when the line has been quiet this long.
inline constexpr std::chrono::milliseconds end_of_program_silence{500};
// A '%'-framed program whose closing '%' has not come after this much silence
// is given up as incomplete.
inline constexpr std::chrono::seconds unfinished_program_silence{10};
// A receipt that reaches this size without an end is given up.
inline constexpr size_t max_program_size = 64 * 1024 * 1024;

// Why a program was not delivered; the code names it in metrics and logs.
// `lost`: complete, but it could be neither stored nor held in memory.
enum class RejectReason { damaged, incomplete, not_utf8, too_large, duplicate, refused, lost };
std::string_view reason_code(RejectReason reason);

// What the framer makes of the bytes: a whole program to deliver, or a
// receipt that must not be delivered.
struct Receipt {
    bool complete = false;
    // A complete receipt: the program's text. A rejected one: the bytes as
    // they came from the line (error marks included).
    std::string text;
    RejectReason reason = RejectReason::damaged;
    std::string why;                    // for people: what was wrong
    std::optional<TextPosition> where;  // the first damaged byte, when known
};

// Errors the line marked in the byte stream (a parity or framing error, a
// break), counted since the framer was made.
struct MarkedLineErrors {
    uint64_t parity_or_framing = 0;
    uint64_t breaks = 0;
};

// The line's bytes come in with the line's error marks: each character
// received with a parity or framing error arrives as 0xFF 0x00 and the
// character, a break as 0xFF 0x00 0x00, and a real 0xFF as 0xFF 0xFF (with
// 7 data bits a real 0xFF cannot arrive).
//
// Leader bytes (see is_leader_byte) between programs are dropped. A program
// that begins with '%' ends with the next '%' and is complete at once; any
// other program ends after end_of_program_silence. A receipt with a marked or
// lost byte, one that is not UTF-8, one cut off by the line, and one that
// grows past the limit is rejected. After a receipt that grew too large the
// rest of the stream is dropped until the line goes quiet, so its tail does
// not pass for a program.
class ProgramFramer {
public:
    explicit ProgramFramer(size_t limit = max_program_size) : limit_(limit) {}

    // Bytes from one read, all of which had arrived by `arrival`.
    std::vector<Receipt> receive(std::string_view bytes, SteadyTime arrival);

    // Time has passed: ends what the silence up to `now` ends.
    std::vector<Receipt> expire(SteadyTime now);

    // The line reported bytes lost to an overrun, before the next bytes.
    void overrun();

    // Nothing more can arrive (the line was lost, or the bridge stops): a
    // receipt in progress is incomplete; `why` says what happened.
    std::vector<Receipt> cut_off(std::string_view why);

    // When expire() will next have something to do.
    std::optional<SteadyTime> deadline() const;

    // True while a receipt has begun and has not ended.
    bool in_progress() const { return state_ == State::framed || state_ == State::unframed; }

    const MarkedLineErrors& marked_errors() const { return marked_; }

private:
    enum class State { between, framed, unframed, discarding };
    enum class Damage { none, parity_or_framing, line_break, overrun };

    static std::string_view damage_text(Damage kind);
    void take(char byte, std::vector<Receipt>& out);
    void take_data(char byte, std::vector<Receipt>& out);
    void take_marked(char byte, std::vector<Receipt>& out);
    void damage(Damage kind);
    void advance(char byte);
    void finish(std::vector<Receipt>& out);
    void reject(RejectReason reason, std::string why, std::optional<TextPosition> where, std::vector<Receipt>& out);
    void start_over();

    size_t limit_;
    State state_ = State::between;
    std::string raw_;
    int mark_progress_ = 0;  // bytes of an error mark seen so far: 0, 1 or 2
    TextPosition next_{1, 1};
    Damage damage_ = Damage::none;
    TextPosition damage_at_{1, 1};
    bool overrun_before_next_ = false;
    SteadyTime last_arrival_{};
    MarkedLineErrors marked_;
};

}  // namespace ncbridge
