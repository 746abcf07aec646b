#include "framing/sender_hint.h"

#include <bit>
#include <optional>

namespace ncbridge {
namespace {

// A signature must hold for all but one character in this many.
constexpr size_t nearly_every = 20;
// Fewer characters than this show nothing.
constexpr size_t fewest_telling = 8;

bool nearly_all(size_t holding, size_t of) { return of >= fewest_telling && holding * nearly_every >= of * (nearly_every - 1); }

bool odd_ones_in_seven(unsigned char c) { return std::popcount(static_cast<unsigned>(c & 0x7f)) % 2 == 1; }

// What the characters of a rejected receipt came as. A receipt keeps the
// line's marks: 0xFF 0x00 and the character for a parity or framing error,
// 0xFF 0x00 0x00 for a break.
struct Tally {
    size_t characters = 0;  // breaks aside
    size_t breaks = 0;
    size_t marked = 0;
    size_t text = 0;  // printable, a tab or a line end, in the seven bits
    // The receipt runs from '%' to '%', line ends before it aside.
    bool framed = false;
    // On a line with parity: marked exactly when the seven bits hold an odd
    // (even) number of ones, as for a sender without parity.
    size_t marked_when_odd_ones = 0;
    size_t marked_when_even_ones = 0;
    // On a line without parity, unmarked characters: the eighth bit set,
    // and equal to the even (odd) parity bit of the seven below it.
    size_t unmarked = 0;
    size_t eighth_bit_set = 0;
    size_t even_parity_bit = 0;
    size_t odd_parity_bit = 0;
};

Tally tally(std::string_view received) {
    Tally counted;
    std::optional<unsigned char> first, last;
    for (size_t at = 0; at < received.size(); ++at) {
        bool marked = false;
        if (received[at] == '\xff' && at + 2 < received.size() && received[at + 1] == '\0') {
            at += 2;
            if (received[at] == '\0') {
                ++counted.breaks;
                continue;
            }
            marked = true;
        }
        const auto c = static_cast<unsigned char>(received[at]);
        if (!first && c != '\r' && c != '\n') first = c;
        last = c;
        const bool odd_ones = odd_ones_in_seven(c);
        ++counted.characters;
        const unsigned char seven = c & 0x7f;
        if ((seven >= 0x20 && seven < 0x7f) || seven == '\t' || seven == '\n' || seven == '\r') ++counted.text;
        if (marked) {
            ++counted.marked;
        } else {
            ++counted.unmarked;
            const bool eighth = (c & 0x80) != 0;
            if (eighth) ++counted.eighth_bit_set;
            if (eighth == odd_ones) ++counted.even_parity_bit;
            if (eighth != odd_ones) ++counted.odd_parity_bit;
        }
        if (marked == odd_ones) ++counted.marked_when_odd_ones;
        if (marked != odd_ones) ++counted.marked_when_even_ones;
    }
    counted.framed = first == '%' && last == '%';
    return counted;
}

std::string format_words(const serial::LineSettings& settings) {
    if (settings.parity == serial::Parity::none) return std::to_string(settings.data_bits) + " data bits, no parity";
    return std::to_string(settings.data_bits) + " data bits, " +
           (settings.parity == serial::Parity::even ? "even" : "odd") + " parity";
}

}  // namespace

std::optional<serial::LineSettings> sender_settings_shown(std::string_view received, const serial::LineSettings& line) {
    const Tally counted = tally(received);
    // A sender at the same rate and another format gives no breaks, and on
    // a line without parity no marks at all: where they come, the rate
    // differs too, and the bytes are noise that may fit any pattern.
    if (!nearly_all(counted.characters, counted.characters + counted.breaks)) return std::nullopt;
    const serial::LineSettings seven_even{line.baud, 7, serial::Parity::even, 2};
    const serial::LineSettings seven_odd{line.baud, 7, serial::Parity::odd, 2};
    const serial::LineSettings eight_none{line.baud, 8, serial::Parity::none, 1};
    if (line.data_bits == 8 && line.parity == serial::Parity::none) {
        if (!nearly_all(counted.unmarked, counted.characters + counted.breaks)) return std::nullopt;
        if (counted.eighth_bit_set * 8 < counted.unmarked) return std::nullopt;
        if (nearly_all(counted.even_parity_bit, counted.unmarked)) return seven_even;
        if (nearly_all(counted.odd_parity_bit, counted.unmarked)) return seven_odd;
        return std::nullopt;
    }
    if (line.data_bits != 7 || line.parity == serial::Parity::none) return std::nullopt;
    // With parity, a marked character keeps its seven bits: from a sender at
    // the same rate they are the text it sent; from one at another rate,
    // whose marks can fit any pattern too, they are noise.
    if (!nearly_all(counted.text, counted.characters)) return std::nullopt;
    const bool even = line.parity == serial::Parity::even;
    // Every character marked: a sender of the other parity, when the
    // receipt is a whole program; noise from another rate can be marked
    // throughout as well, but does not run from '%' to '%'.
    if (nearly_all(counted.marked, counted.characters)) {
        if (!counted.framed) return std::nullopt;
        return even ? seven_odd : seven_even;
    }
    if (counted.marked == 0 || counted.marked == counted.characters) return std::nullopt;
    if (nearly_all(even ? counted.marked_when_odd_ones : counted.marked_when_even_ones, counted.characters)) {
        return eight_none;
    }
    return std::nullopt;
}

std::optional<std::string> sender_mismatch_hint(const Receipt& receipt, const serial::LineSettings& line) {
    if (receipt.complete) return std::nullopt;
    if (const std::optional<serial::LineSettings> sender = sender_settings_shown(receipt.text, line)) {
        return " (the sender seems set to " + format_words(*sender) + ": set NCBRIDGE_LINE_SETTINGS to \"" +
               serial::to_string(*sender) + "\", or the sender to " + serial::to_string(line) + ")";
    }
    if (receipt.reason != RejectReason::damaged) return std::nullopt;
    const ReceivedCharacters& characters = receipt.characters;
    const size_t marked = characters.parity_or_framing + characters.breaks;
    std::string what;
    if (marked * 2 > characters.total) {
        what = "most characters arrived damaged";
    } else if (characters.breaks >= burst_of_breaks) {
        what = std::to_string(characters.breaks) + " breaks on the line";
    } else {
        return std::nullopt;
    }
    return " (" + what + ": is the sender set to " + serial::to_string(line) + "? see NCBRIDGE_LINE_SETTINGS)";
}

}  // namespace ncbridge
