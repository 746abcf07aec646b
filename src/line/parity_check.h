// The parity of a 7-bit line checked by the bridge itself. Many USB
// adapters do not mark a character received with a parity error, or mark
// the wrong ones; with the UART set to 8 data bits without parity, every
// character arrives with its parity bit as the eighth, and is judged here
// whatever the adapter reports.
#pragma once

#include "line/line_settings.h"

#include <cstdint>
#include <span>
#include <string>

namespace ncbridge::serial {

class ParityCheck {
public:
    explicit ParityCheck(Parity parity) : parity_(parity) {}

    // The line's bytes of one read (8-bit characters, error marks as the
    // line discipline sets them under PARMRK) as 7-bit characters: a
    // character of the right parity loses its parity bit, one of the wrong
    // parity is marked as the line marks a damaged character (0xFF 0x00 and
    // the character), and the line's own marks pass with their character's
    // parity bit taken off. A mark split across reads is finished by the
    // read that brings its rest. Replaces `out`; returns how many
    // characters had the wrong parity.
    uint64_t apply(std::span<const char> bytes, std::string& out);

private:
    Parity parity_;
    bool after_lead_ = false;  // a 0xFF that begins a mark or a real 0xFF
    bool in_mark_ = false;     // 0xFF 0x00 seen: the mark's character is next
};

}  // namespace ncbridge::serial
