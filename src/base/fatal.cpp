#include "base/fatal.h"

#include "base/os.h"
#include "base/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace ncbridge {
namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

// From the Unicode Character Database, by scripts/nonprinting-table.sh.
constexpr CodeRange nonprinting[] = {
#include "base/nonprinting_table.inc"
};

constexpr bool sorted_and_apart() {
    for (size_t i = 1; i < std::size(nonprinting); ++i) {
        if (nonprinting[i].first <= nonprinting[i - 1].last + 1) return false;
    }
    return true;
}
static_assert(sorted_and_apart(), "the table must be sorted with its ranges merged");

// The code point of a valid sequence of `length` bytes.
char32_t decode(std::string_view sequence) {
    auto byte = [&](size_t at) { return static_cast<unsigned char>(sequence[at]); };
    const size_t length = sequence.size();
    char32_t code = length == 1 ? char32_t{byte(0)} : static_cast<char32_t>(byte(0) & (0x7Fu >> length));
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (byte(k) & 0x3F);
    return code;
}

}  // namespace

bool prints_on_its_own(char32_t c) {
    // The first range whose end is not below c holds it, if any does.
    const CodeRange* range = std::lower_bound(std::begin(nonprinting), std::end(nonprinting), c,
                                              [](const CodeRange& r, char32_t code) { return r.last < code; });
    return c <= 0x10FFFF && (range == std::end(nonprinting) || c < range->first);
}

std::string escape_text(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = valid_sequence_length(text.substr(i));
        char escape[16];
        if (length == 0) {
            // A byte that starts no valid sequence is shown as a byte, never
            // as the character of the same number.
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
            result += escape;
            ++i;
            continue;
        }
        const std::string_view sequence = text.substr(i, length);
        i += length;
        const char32_t c = decode(sequence);
        switch (c) {
            case '\\': result += "\\\\"; continue;
            case '"': result += "\\\""; continue;
            case '\t': result += "\\t"; continue;
            case '\r': result += "\\r"; continue;
            case '\n': result += "\\n"; continue;
            case '\0': result += "\\0"; continue;
            default: break;
        }
        if (prints_on_its_own(c)) {
            result.append(sequence);
        } else {
            std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
            result += escape;
        }
    }
    return result;
}

std::string quote_text(std::string_view text) { return "\"" + escape_text(text) + "\""; }

std::string diagnostic(std::string_view context, const Error& error) {
    std::string text(context);
    text += ": ";
    // Other errors carry no quotes, but may still hold a path the user typed.
    text += error.is_plain_text() ? quote_text(error.description()) : escape_text(error.description());
    text += '\n';
    return text;
}

void fatal_stop(std::string_view context, const Error& error) { fatal_stop_with(diagnostic(context, error)); }

void fatal_stop_with(std::string_view description) {
    // Straight to the descriptor: the console's failure handler may be what
    // brought us here. A diagnostic that cannot be written is lost. A
    // description that ends its line is written without a copy, so a stop
    // for want of memory allocates nothing.
    if (!description.empty() && description.back() == '\n') {
        (void)os::write_all(STDERR_FILENO, description, "");
    } else {
        std::string line(description);
        line += '\n';
        (void)os::write_all(STDERR_FILENO, line, "");
    }
    std::_Exit(fatal_exit_status);
}

void fatal_stop_out_of_memory() { fatal_stop_with("out of memory\n"); }

}  // namespace ncbridge
