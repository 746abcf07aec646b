/*
 * Converts between a line setting as text and a LineSettings. Parsing keeps no state: it trims,
 * splits at the first space, checks the rate and then the three format characters, and returns the
 * same error at the first thing that does not fit. Both text forms leave out parity_checker.
 */
#include "line/line_settings.h"

#include <charconv>

namespace ncbridge::serial {
namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t";
    const size_t first = text.find_first_not_of(blanks);
    // Without this return, substr would be called with npos and throw on an empty or all-blank
    // text.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<LineSettings> parse_line_settings(std::string_view text) {
    const Error refused = Error::message(std::string(accepted_line_settings));
    const std::string_view value = trim(text);
    const size_t space = value.find(' ');
    if (space == std::string_view::npos) return refused;
    const std::string_view baud_text = value.substr(0, space);
    const std::string_view group = value.substr(space + 1);
    // A second space between the parts stays in the group: "9600  8N1" gives " 8N1", four
    // characters, and is refused.
    if (baud_text.empty() || group.size() != 3) return refused;

    LineSettings settings;
    // Digits only: from_chars alone would take a sign or stop early.
    for (char c : baud_text) {
        if (!is_digit(c)) return refused;
    }
    // A rate beyond 32 bits, such as 4294967296, comes back as a problem with settings.baud still
    // at its default, so the problem must be tested; 0 parses well and needs its own test.
    const auto [end, problem] = std::from_chars(baud_text.data(), baud_text.data() + baud_text.size(), settings.baud);
    if (problem != std::errc{} || end != baud_text.data() + baud_text.size() || settings.baud == 0) return refused;

    switch (group[0]) {
        case '7': settings.data_bits = 7; break;
        case '8': settings.data_bits = 8; break;
        default: return refused;
    }
    switch (group[1]) {
        case 'N': case 'n': settings.parity = Parity::none; break;
        case 'E': case 'e': settings.parity = Parity::even; break;
        case 'O': case 'o': settings.parity = Parity::odd; break;
        default: return refused;
    }
    switch (group[2]) {
        case '1': settings.stop_bits = 1; break;
        case '2': settings.stop_bits = 2; break;
        default: return refused;
    }
    return settings;
}

std::string to_string(const LineSettings& settings) {
    const char parity = settings.parity == Parity::none ? 'N' : settings.parity == Parity::even ? 'E' : 'O';
    return std::to_string(settings.baud) + ' ' + std::to_string(settings.data_bits) + parity +
           std::to_string(settings.stop_bits);
}

std::string describe(const LineSettings& settings) {
    const char* parity = settings.parity == Parity::none ? "no" : settings.parity == Parity::even ? "even" : "odd";
    return std::to_string(settings.baud) + " baud, " + std::to_string(settings.data_bits) + " data bits, " + parity +
           " parity, " + std::to_string(settings.stop_bits) + (settings.stop_bits == 1 ? " stop bit" : " stop bits");
}

int bits_per_character(const LineSettings& settings) {
    // 4800 7E2 takes 1 + 7 + 1 + 2 = 11 bits, 9600 8N1 takes 1 + 8 + 0 + 1 = 10.
    return 1 + settings.data_bits + (settings.parity == Parity::none ? 0 : 1) + settings.stop_bits;
}

}  // namespace ncbridge::serial
