// The UTF-8 check against a plain decoder written from the definition, and
// the position of the first bad byte.
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// The length of the valid sequence at `at`, or 0: decodes the code point
// and rejects overlong forms, surrogates and values above U+10FFFF.
size_t reference_length(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || text.size() - at < length) return 0;
    uint32_t code = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t valid_prefix = 0;
    while (valid_prefix < text.size()) {
        const size_t length = reference_length(text, valid_prefix);
        if (ncbridge::valid_sequence_length(text.substr(valid_prefix)) != length) std::abort();
        if (length == 0) break;
        valid_prefix += length;
    }
    const std::optional<size_t> bad = ncbridge::first_invalid_utf8(text);
    if (bad.has_value() != (valid_prefix < text.size())) std::abort();
    if (bad && *bad != valid_prefix) std::abort();
    if (ncbridge::is_valid_utf8(text) == bad.has_value()) std::abort();

    const ncbridge::TextPosition at = ncbridge::text_position(text, valid_prefix);
    if (at.line < 1 || at.column < 1 || at.column > valid_prefix + 1) std::abort();
    return 0;
}
