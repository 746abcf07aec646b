// A receipt that arrives damaged in a telling way comes most likely from a
// sender whose line settings differ from the bridge's: the hint that says
// so, and which setting to change.
#pragma once

#include "line/line_settings.h"
#include "framing/program_framing.h"

#include <cstddef>
#include <optional>
#include <string>

namespace ncbridge {

// So many breaks in one receipt point to the sender, however few of its
// characters were damaged otherwise: a cable pulled out makes one.
inline constexpr size_t burst_of_breaks = 3;

// The sender's format, where a rejected receipt's bytes show it (the same
// rate assumed). On a line with 8 data bits and no parity: no character
// marked, no break, and the eighth bit of nearly every character is the even
// (odd) parity bit of the seven below it, set on at least one character in
// eight, so the sender sends 7 data bits with even (odd) parity. On a line
// with 7 data bits and even parity, nearly every character's seven bits
// being text and no break: the marks on nearly exactly the characters whose
// seven bits hold an odd number of ones, so the sender sends 8 data bits
// without parity; or nearly every character marked in a receipt that runs
// from '%' to '%', so the sender uses odd parity. Odd parity the other way
// round. A sender at another rate gives breaks, marks where no parity is,
// and noise that may fit a pattern of marks, but not all of this at once.
// "Nearly": all but one character in twenty, of at least 8 characters. Given
// with the line's rate and 2 stop bits for 7 data bits, 1 for 8, either of
// which a receiver of the other takes.
std::optional<serial::LineSettings> sender_settings_shown(std::string_view received, const serial::LineSettings& line);

// For a receipt rejected for any reason whose bytes show the sender's
// format: the words to end its rejection line with, " (the sender seems set
// to 7 data bits, even parity: set NCBRIDGE_LINE_SETTINGS to "9600 7E2", or
// the sender to 9600 8N1)". Otherwise, for a receipt rejected as damaged in
// which more than half of the characters came marked (a parity or framing
// error, or a break), or which held at least burst_of_breaks breaks:
// " (most characters arrived damaged: is the sender set to 4800 7E2? see
// NCBRIDGE_LINE_SETTINGS)". None for any other receipt.
std::optional<std::string> sender_mismatch_hint(const Receipt& receipt, const serial::LineSettings& line);

}  // namespace ncbridge
