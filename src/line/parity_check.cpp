/*
 * Walks the line's bytes through a small state machine, kept between calls, that tells characters
 * from the line's own marks; characters are judged by all eight bits and written as seven.
 */
#include "line/parity_check.h"

#include <bit>

namespace ncbridge::serial {
namespace {

constexpr char mark_lead = '\xff';

bool right_parity(unsigned char character, Parity parity) {
    const bool even_ones = std::popcount(static_cast<unsigned>(character)) % 2 == 0;
    return parity == Parity::odd ? !even_ones : even_ones;
}

char seven_bits(unsigned char character) { return static_cast<char>(character & 0x7f); }

}  // namespace

uint64_t ParityCheck::apply(std::span<const char> bytes, std::string& out) {
    out.clear();
    uint64_t wrong = 0;
    auto character = [&](unsigned char c) {
        if (!right_parity(c, parity_)) {
            out += mark_lead;
            out += '\0';
            ++wrong;
        }
        // At most 0x7F is written here, so a 0xFF in the output can only begin a mark and needs no
        // doubling.
        out += seven_bits(c);
    };
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (in_mark_) {
            in_mark_ = false;
            // Written only once the character is here, so `out` never ends in half a mark; `wrong`
            // does not count it.
            out += mark_lead;
            out += '\0';
            out += seven_bits(c);
        } else if (after_lead_) {
            after_lead_ = false;
            if (byte == '\0') {
                in_mark_ = true;
            } else {
                // 0xFF 0xFF is a real 0xFF: a DEL with its parity bit set.
                character(0xff);
                if (byte != mark_lead) character(c);
            }
        } else if (byte == mark_lead) {
            after_lead_ = true;
        } else {
            character(c);
        }
    }
    return wrong;
}

}  // namespace ncbridge::serial
