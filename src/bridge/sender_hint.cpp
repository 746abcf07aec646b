/*
 * Turns a rejected receipt's character counts into a hint for its rejection line, testing the
 * damaged share before the number of breaks.
 */
#include "bridge/sender_hint.h"

namespace ncbridge {

std::optional<std::string> sender_mismatch_hint(const Receipt& receipt, const serial::LineSettings& line) {
    if (receipt.complete || receipt.reason != RejectReason::damaged) return std::nullopt;
    const ReceivedCharacters& characters = receipt.characters;
    const size_t marked = characters.parity_or_framing + characters.breaks;
    std::string what;
    // Exactly half is not enough: 5 marked of 10 gives 10 > 10, false; 6 gives 12, true.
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
