/*
 * Makes arbitrary bytes fit for JSON output. with_valid_utf8 walks the input with sequence_length
 * and replaces what is not UTF-8, and json_string escapes and quotes that repaired text. The
 * repair has to come first, because the escaping copies bytes above 0x7f unchanged.
 */
#include "text_escape.h"

#include <cstdio>

namespace ncbridge {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `p`, or 0 when it is not one (no
// overlong forms, no surrogates, nothing above U+10FFFF).
size_t sequence_length(const unsigned char* p, const unsigned char* end) {
    unsigned char lead = *p;
    if (lead < 0x80) return 1;
    size_t length;
    // Bounds of the second byte, narrowed below for four leads: E0 80 would start an overlong
    // form, ED A0 a surrogate, F0 80 an overlong form and F4 90 a value above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Checked before p[1] is read, so a sequence cut off by the end of the input is not read past
    // it.
    if (static_cast<size_t>(end - p) < length) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace

std::string with_valid_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + bytes.size();
    while (p < end) {
        size_t length = sequence_length(p, end);
        if (length == 0) {
            text += replacement_character;
            // Only one byte is skipped, so a valid character after a broken lead survives: C3
            // followed by '(' gives U+FFFD and '('. Each replacement takes three bytes, so the
            // text can outgrow the reserve.
            ++p;
        } else {
            text.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
    return text;
}

std::string json_string(std::string_view text) {
    std::string valid = with_valid_utf8(text);
    std::string literal = "\"";
    literal.reserve(valid.size() + 2);
    for (char c : valid) {
        switch (c) {
            case '"': literal += "\\\""; break;
            case '\\': literal += "\\\\"; break;
            case '\n': literal += "\\n"; break;
            case '\r': literal += "\\r"; break;
            case '\t': literal += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    literal += escape;
                } else {
                    literal += c;
                }
        }
    }
    literal += '"';
    return literal;
}

}  // namespace ncbridge
