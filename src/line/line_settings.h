// The line's rate and character format as a user writes them: "9600 8N1",
// "4800 7E2". Kept free of the terminal interface, so the demo's virtual
// line reads the same setting with the same rules.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ncbridge::serial {

enum class Parity { none, even, odd };

// Who checks the parity of a line with 7 data bits and parity: the bridge
// (the UART set to 8 data bits without parity, so every character arrives
// with its parity bit), the line (the UART and its driver), or, by default,
// the bridge on a serial port and the line on a pseudo-terminal, whose peer
// sends characters without parity bits.
enum class ParityChecker { automatic, bridge, line };

struct LineSettings {
    uint32_t baud = 4800;
    int data_bits = 7;  // 7 or 8
    Parity parity = Parity::even;
    int stop_bits = 2;  // 1 or 2
    ParityChecker parity_checker = ParityChecker::automatic;  // lines with 7 data bits and parity only

    bool operator==(const LineSettings&) const = default;
};

// BAUD, one space, then data bits, parity and stop bits as one group of three
// characters: "9600 8N1". The baud is any whole number from 1 to 4294967295;
// data bits 7 or 8; parity N, E or O (lower case too); stop bits 1 or 2.
// Spaces and tabs around the whole are allowed. The error says what is
// accepted; the caller names where the value came from.
Result<LineSettings> parse_line_settings(std::string_view text);

// What a value that cannot be parsed is told, for the caller's own message.
inline constexpr std::string_view accepted_line_settings =
    "write BAUD DATABITS PARITY STOPBITS, such as 9600 8N1 (baud a whole number from 1 to 4294967295, data bits 7 or "
    "8, parity N, E or O, stop bits 1 or 2)";

// The canonical short form: "4800 7E2".
std::string to_string(const LineSettings& settings);

// The long form for messages: "4800 baud, 7 data bits, even parity, 2 stop bits".
std::string describe(const LineSettings& settings);

// Bits one character takes on the wire: start bit, data bits, parity bit if
// any, stop bits.
int bits_per_character(const LineSettings& settings);

}  // namespace ncbridge::serial
