// The quoting of diagnostics: whatever the text, the result is valid UTF-8
// on one line, holds no control character, and stands in its quotes.
#include "base/fatal.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string quoted = ncbridge::quote_text(text);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
    if (!ncbridge::is_valid_utf8(quoted)) std::abort();
    for (char c : quoted) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) std::abort();
    }
    // Every quote inside is escaped, so the text cannot end the quotes early.
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\') ++i;
        else if (quoted[i] == '"') std::abort();
    }
    // Printable ASCII other than the two escaped characters is left alone.
    bool plain = true;
    for (char c : text) plain = plain && c >= 0x20 && c < 0x7F && c != '\\' && c != '"';
    if (plain && quoted != "\"" + std::string(text) + "\"") std::abort();

    const std::string diagnostic =
        ncbridge::diagnostic("context", ncbridge::Error::of_kind(ncbridge::Error::Kind::os, std::string(text)));
    if (diagnostic.find('\n') != diagnostic.size() - 1) std::abort();
    return 0;
}
