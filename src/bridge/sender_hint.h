// A receipt that arrives mostly damaged, or broken up by breaks, comes most
// likely from a sender whose line settings differ from the bridge's: the
// hint that says so, and which setting to change.
#pragma once

#include "bridge/line_settings.h"
#include "bridge/program_framing.h"

#include <cstddef>
#include <optional>
#include <string>

namespace ncbridge {

// So many breaks in one receipt point to the sender, however few of its
// characters were damaged otherwise: a cable pulled out makes one.
inline constexpr size_t burst_of_breaks = 3;

// For a receipt rejected as damaged in which more than half of the
// characters came marked (a parity or framing error, or a break), or which
// held at least burst_of_breaks breaks: the words to end its rejection line
// with, " (most characters arrived damaged: is the sender set to 4800 7E2?
// see NCBRIDGE_LINE_SETTINGS)". None for any other receipt.
std::optional<std::string> sender_mismatch_hint(const Receipt& receipt, const serial::LineSettings& line);

}  // namespace ncbridge
