/*
 * Checks text against strict UTF-8 one sequence at a time, and turns byte offsets into lines and
 * columns. The scan skips blocks of eight ASCII bytes and hands the rest to the sequence check,
 * whose 0 makes the current offset the one reported. That offset can then be given to the position
 * function to tell people where the bad byte stands.
 */
#include "base/utf8.h"

#include <algorithm>
#include <cstring>

namespace ncbridge {

size_t valid_sequence_length(std::string_view bytes) {
    if (bytes.empty()) return 0;
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 A0 80 is U+0800, the first character that needs three bytes; a lower second byte
        // would be an overlong form.
        if (lead == 0xE0) low = 0xA0;
        // ED 9F BF is U+D7FF, the last character before the surrogates.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the reads below in
    // bounds.
    if (bytes.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
    }
    return length;
}

std::optional<size_t> first_invalid_utf8(std::string_view bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // Program text is nearly all ASCII: skip it eight bytes at a time.
        while (bytes.size() - at >= 8) {
            unsigned long long word;
            std::memcpy(&word, bytes.data() + at, sizeof word);
            // A top bit is set somewhere in these eight bytes: `at` stays, and the sequence check
            // steps up to that byte.
            if ((word & 0x8080808080808080ull) != 0) break;
            at += 8;
        }
        if (at == bytes.size()) break;
        size_t length = valid_sequence_length(bytes.substr(at));
        if (length == 0) return at;
        at += length;
    }
    return std::nullopt;
}

TextPosition text_position(std::string_view text, size_t offset) {
    std::string_view before = text.substr(0, offset);
    const size_t last_feed = before.rfind('\n');
    const size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
    const auto line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    // Continuation bytes belong to the character their lead byte started.
    const auto continuations = static_cast<size_t>(std::count_if(
        before.begin() + static_cast<std::ptrdiff_t>(line_start), before.end(),
        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }));
    return {line + 1, offset - line_start - continuations + 1};
}

}  // namespace ncbridge
