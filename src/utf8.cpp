/*
 * Finds the first byte sequence that is not UTF-8 and turns a byte offset into a line and column.
 * Both work on the caller's bytes without copying them.
 */
#include "utf8.h"

#include <cstddef>
#include <cstring>

namespace ncbridge {

std::optional<size_t> first_invalid_utf8(std::string_view bytes) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* p = begin;
    const unsigned char* end = p + bytes.size();
    while (p < end) {
        // Program text is nearly all ASCII: skip it eight bytes at a time.
        while (end - p >= 8) {
            unsigned long long word;
            // memcpy reads the word from any alignment. The mask tests the top bit of all eight
            // bytes at once, so the byte order does not matter.
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ull) != 0) break;
            p += 8;
        }
        // The skip may have consumed the last bytes, and *p would then be read past the end.
        if (p == end) break;
        unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        ptrdiff_t length;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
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
            return static_cast<size_t>(p - begin);
        }
        if (end - p < length) return static_cast<size_t>(p - begin);
        // The offset is that of the lead byte, even when a later byte is the wrong one: 'a', C3,
        // '(' gives 1, not 2.
        if (p[1] < low || p[1] > high) return static_cast<size_t>(p - begin);
        for (ptrdiff_t k = 2; k < length; ++k) {
            if ((p[k] & 0xC0) != 0x80) return static_cast<size_t>(p - begin);
        }
        p += length;
    }
    return std::nullopt;
}

TextPosition position_of(std::string_view text, size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const size_t line_start = before.rfind('\n');
    TextPosition position{1, 0};
    for (char c : before) position.line += c == '\n' ? 1 : 0;
    position.column = (line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1) + 1;
    return position;
}

}  // namespace ncbridge
