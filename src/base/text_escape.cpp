/*
 * Repairs invalid UTF-8 first, then replaces or escapes control characters, so both `shown_name`
 * and `json_string` work on valid text from `with_valid_utf8`.
 */
#include "base/text_escape.h"

#include "base/utf8.h"

#include <cstdio>

namespace ncbridge {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace

std::string with_valid_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t length = valid_sequence_length(bytes);
        if (length == 0) {
            text += replacement_character;
            // Skips a single byte, so valid text right after it survives: "a", 0xFF, "b" keeps
            // both letters around one replacement character.
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

std::string shown_name(std::string_view name) {
    std::string text = with_valid_utf8(name);
    for (char& c : text) {
        // Bytes of multi-byte sequences are 0x80 or higher and stay as they are. The cast matters
        // where char is signed, since they would otherwise be negative and count as below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = '?';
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
