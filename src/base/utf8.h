// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ncbridge {

// Length (1 to 4) of the valid UTF-8 sequence that `bytes` starts with, or 0
// when it starts with none (an empty text included).
size_t valid_sequence_length(std::string_view bytes);

// Offset of the first byte that does not belong to a valid sequence, that is
// the length of the longest valid prefix; none when the whole text is valid.
std::optional<size_t> first_invalid_utf8(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

// Where a byte stands in a text, both counted from 1.
struct TextPosition {
    size_t line;
    size_t column;
};

// The position of the byte at `offset` (at most text.size()): lines end at
// line feeds, and the column is one more than the number of UTF-8 characters
// before the byte on its line (bytes other than continuation bytes), so it
// is exact when those bytes are valid UTF-8, as before first_invalid_utf8.
TextPosition text_position(std::string_view text, size_t offset);

}  // namespace ncbridge
