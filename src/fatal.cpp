#include "fatal.h"

#include "os.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ncbridge {
namespace {

// Decodes one UTF-8 sequence at `text[i]`; texts reaching here are valid
// UTF-8, but a stray byte still comes out as one escaped unit.
char32_t decode(std::string_view text, size_t& i) {
    auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return lead;
    }
    char32_t code = length == 1 ? char32_t{lead} : static_cast<char32_t>(lead & (0x7Fu >> length));
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (byte(i + k) & 0x3F);
    i += length;
    return code;
}

// Characters that would be invisible or would move the cursor rather than
// show: controls, format characters, separators other than the space,
// combining marks that would join the preceding quote, private use and
// noncharacters.
bool prints_on_its_own(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
    if (c >= 0x300 && c <= 0x36F) return false;
    if ((c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF)) return false;
    if (c >= 0xFE20 && c <= 0xFE2F) return false;
    if (c == 0x061C || c == 0x180E || c == 0x1680 || (c >= 0x2000 && c <= 0x200F)) return false;
    if ((c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
    if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE) return false;
    if (c >= 0xFE00 && c <= 0xFE0F) return false;
    if (c >= 0xE0000 && c <= 0xE0FFF) return false;
    return true;
}

}  // namespace

std::string quote_text(std::string_view text) {
    std::string result = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        char32_t c = decode(text, i);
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
            result.append(text.substr(start, i - start));
        } else {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
            result += escape;
        }
    }
    result += '"';
    return result;
}

std::string diagnostic(std::string_view context, const Error& error) {
    std::string text(context);
    text += ": ";
    text += error.is_plain_text() ? quote_text(error.description()) : error.description();
    text += '\n';
    return text;
}

void fatal_stop(std::string_view context, const Error& error) { fatal_stop_with(diagnostic(context, error)); }

void fatal_stop_with(std::string_view description) {
    std::string line(description);
    if (line.empty() || line.back() != '\n') line += '\n';
    // Straight to the descriptor: the console's failure handler may be what
    // brought us here. A diagnostic that cannot be written is lost.
    (void)os::write_all(STDERR_FILENO, line, "");
    std::_Exit(fatal_exit_status);
}

}  // namespace ncbridge
