/*
 * Finds a program's label in one forward scan that stops at the label's end. Leader bytes are
 * skipped on both sides of an optional '%', then the next character selects the number form or the
 * bracketed name form. Text that fits neither, or breaks a form's limits, gives no label.
 */
#include "bridge/nc_program.h"

namespace ncbridge {
namespace {

constexpr size_t max_digits = 8;
constexpr size_t max_name = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' || c == '.' ||
           c == '+';
}

}  // namespace

bool is_leader_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0 || byte == 0x7F || c == '\r' || c == '\n' || c == ' ' || c == '\t' ||
           (byte >= 0x11 && byte <= 0x14);
}

std::optional<std::string> program_label(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_leader_byte(text[i])) ++i;
    // Only one '%' is passed over; a second one matches neither form below.
    if (i < text.size() && text[i] == '%') ++i;
    while (i < text.size() && is_leader_byte(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    if (text[i] == 'O' || text[i] == 'o') {
        size_t end = i + 1;
        while (end < text.size() && is_digit(text[end])) ++end;
        const size_t digits = end - i - 1;
        // Nine digits give no label at all, never a shortened one that could name another program.
        if (digits < 1 || digits > max_digits) return std::nullopt;
        // Lower case is normalised and leading zeros stay: "o0012" gives "O0012".
        std::string label(1, 'O');
        label.append(text.substr(i + 1, digits));
        return label;
    }
    if (text[i] == '<') {
        const size_t close = text.find('>', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view name = text.substr(i + 1, close - i - 1);
        if (name.empty() || name.size() > max_name || name.front() == '.') return std::nullopt;
        for (char c : name) {
            if (!is_name_char(c)) return std::nullopt;
        }
        std::string label(1, '<');
        label.append(name);
        label += '>';
        return label;
    }
    return std::nullopt;
}

}  // namespace ncbridge
