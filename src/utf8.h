// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above
// U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ncbridge {

// The offset of the first byte that is not part of a valid sequence.
std::optional<size_t> first_invalid_utf8(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

// Where a byte stands in a text, counted as people read it: lines from 1,
// columns from 1 in bytes, a line ending at each line feed.
struct TextPosition {
    size_t line;
    size_t column;
};
TextPosition position_of(std::string_view text, size_t offset);

}  // namespace ncbridge
