// When a rejected receipt points to a sender whose settings differ from the
// line's, and what the hint says.
#include "framing/sender_hint.h"

#include <gtest/gtest.h>

#include <bit>
#include <string_view>

namespace ncbridge {
namespace {

// Checks how a receipt and the line's settings become an optional hint about a wrongly set sender.
// Two kinds of evidence are covered: counts of marked characters and breaks, which lead to a
// question about the present setting, and a parity pattern in the bytes, which names the sender's
// format and takes precedence over the counts. Small helpers rebuild what a mismatched line would
// read from ordinary program text. The cases compare the exact wording, and many expect no hint at
// all.
TEST(SenderHint, MostCharactersMarkedOrABurstOfBreaksOnADamagedReceipt) {
    const std::string most = " (most characters arrived damaged: is the sender set to 4800 7E2? see NCBRIDGE_LINE_SETTINGS)";
    struct Case {
        const char* what;
        RejectReason reason;
        ReceivedCharacters characters;
        std::optional<std::string> hint;
    };
    // The three numbers are characters received, characters marked and breaks. Marks and breaks
    // are added and must exceed half: 6 of 10 gives the hint, 5 of 10 does not, and 3 + 3 of 10
    // does. Below half, three breaks still give a hint of their own, but two do not.
    const Case cases[] = {
        {"more than half marked", RejectReason::damaged, {10, 6, 0}, most},
        {"exactly half is not most", RejectReason::damaged, {10, 5, 0}, std::nullopt},
        {"breaks are marked characters too", RejectReason::damaged, {10, 3, 3}, most},
        {"all marked", RejectReason::damaged, {1, 1, 0}, most},
        {"a stray error", RejectReason::damaged, {200, 1, 0}, std::nullopt},
        {"two breaks are no burst", RejectReason::damaged, {200, 0, 2}, std::nullopt},
        {"a burst of breaks", RejectReason::damaged, {200, 1, 3},
         " (3 breaks on the line: is the sender set to 4800 7E2? see NCBRIDGE_LINE_SETTINGS)"},
        {"lost to an overrun, nothing marked", RejectReason::damaged, {10, 0, 0}, std::nullopt},
        {"incomplete", RejectReason::incomplete, {10, 0, 0}, std::nullopt},
        {"not UTF-8", RejectReason::not_utf8, {10, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        Receipt receipt;
        receipt.reason = c.reason;
        receipt.characters = c.characters;
        EXPECT_EQ(sender_mismatch_hint(receipt, serial::LineSettings{}), c.hint) << c.what;
    }
}

// Looks at the low seven bits only, so a parity bit in the eighth does not change the answer. '1'
// is 0x31 with three ones, so true; '0' is 0x30 with two, so false.
bool odd_ones(char c) { return std::popcount(static_cast<unsigned>(c & 0x7f)) % 2 == 1; }

// What a line with 8 data bits and no parity reads from a sender of 7 data
// bits: the parity bit as the eighth.
std::string parity_in_eighth_bit(std::string_view text, serial::Parity parity) {
    std::string read;
    for (char c : text) {
        // Even parity sets the bit where the data bits hold an odd number of ones, making the
        // total even; odd parity does the reverse. Under even parity '1' becomes 0xb1 and '0'
        // stays 0x30.
        const bool bit = parity == serial::Parity::even ? odd_ones(c) : !odd_ones(c);
        read += static_cast<char>(bit ? c | 0x80 : c);
    }
    return read;
}

// `text` with the characters `damaged` picks marked as received with a
// parity or framing error.
std::string marked_where(std::string_view text, bool (*damaged)(char)) {
    std::string read;
    for (char c : text) {
        // The bytes 0xff 0x00 ahead of a character are the termios PARMRK form of an error mark.
        // The length 2 is given because the zero byte would otherwise end the string.
        if (damaged(c)) read += std::string("\xff\0", 2);
        read += c;
    }
    return read;
}

TEST(SenderHint, NamesTheSendersFormatWhereTheBytesShowIt) {
    const serial::LineSettings eight_none{9600, 8, serial::Parity::none, 1};
    const serial::LineSettings seven_even{4800, 7, serial::Parity::even, 2};
    const serial::LineSettings seven_odd{4800, 7, serial::Parity::odd, 1};
    const std::string program = "%\nO1001\nG0 X12.5 Y-3.\nM30\n%";
    // Which characters a 7-bit parity line marks depends on the sender. One with 8 data bits and
    // no parity sends a zero where the parity bit is due, which is wrong for odd counts of ones on
    // an even line and for even counts on an odd line. A sender of the opposite parity is wrong on
    // every character.
    auto all = [](char) { return true; };
    auto odd = [](char c) { return odd_ones(c); };
    auto even = [](char c) { return !odd_ones(c); };
    // 18 characters with even parity, then a plain '1', which should have been 0xb1, and a line
    // feed, which has two ones and fits as it is: 19 of 20 agree. The variant ending in "11\n" has
    // two that disagree, and the hint is gone.
    std::string one_in_twenty = parity_in_eighth_bit("O1001 G0 X12.5 Y3.", serial::Parity::even) + "1\n";
    struct Case {
        const char* what;
        serial::LineSettings line;
        std::string received;
        RejectReason reason;
        std::optional<std::string> hint;
    };
    // The format proposed for the line is 7E2, 7O2 or 8N1 whatever the line's own stop bits, while
    // the advice for the sender repeats the line's setting exactly, as in 4800 7O1.
    const Case cases[] = {
        {"7E sender, 8N1 line", eight_none, parity_in_eighth_bit(program, serial::Parity::even),
         RejectReason::not_utf8,
         " (the sender seems set to 7 data bits, even parity: set NCBRIDGE_LINE_SETTINGS to \"9600 7E2\", or the "
         "sender to 9600 8N1)"},
        {"7O sender, 8N1 line", eight_none, parity_in_eighth_bit(program, serial::Parity::odd),
         RejectReason::incomplete,
         " (the sender seems set to 7 data bits, odd parity: set NCBRIDGE_LINE_SETTINGS to \"9600 7O2\", or the "
         "sender to 9600 8N1)"},
        {"one character in twenty otherwise", eight_none, one_in_twenty, RejectReason::not_utf8,
         " (the sender seems set to 7 data bits, even parity: set NCBRIDGE_LINE_SETTINGS to \"9600 7E2\", or the "
         "sender to 9600 8N1)"},
        {"two in twenty otherwise", eight_none, one_in_twenty.substr(0, 18) + "11\n", RejectReason::not_utf8,
         std::nullopt},
        {"plain 7-bit text shows nothing", eight_none, "O1001 M30 N10", RejectReason::incomplete, std::nullopt},
        {"too short to tell", eight_none, parity_in_eighth_bit("O1 X1\n", serial::Parity::even),
         RejectReason::not_utf8, std::nullopt},
        {"8N sender, 7E2 line", seven_even, marked_where(program, odd), RejectReason::damaged,
         " (the sender seems set to 8 data bits, no parity: set NCBRIDGE_LINE_SETTINGS to \"4800 8N1\", or the "
         "sender to 4800 7E2)"},
        {"7O sender, 7E2 line", seven_even, marked_where(program, all), RejectReason::damaged,
         " (the sender seems set to 7 data bits, odd parity: set NCBRIDGE_LINE_SETTINGS to \"4800 7O2\", or the "
         "sender to 4800 7E2)"},
        {"8N sender, 7O1 line", seven_odd, marked_where(program, even), RejectReason::damaged,
         " (the sender seems set to 8 data bits, no parity: set NCBRIDGE_LINE_SETTINGS to \"4800 8N1\", or the "
         "sender to 4800 7O1)"},
        {"7E sender, 7O1 line", seven_odd, marked_where(program, all), RejectReason::damaged,
         " (the sender seems set to 7 data bits, even parity: set NCBRIDGE_LINE_SETTINGS to \"4800 7E2\", or the "
         "sender to 4800 7O1)"},
        {"marks the other way round: the present hint", seven_even, marked_where(program, even),
         RejectReason::damaged,
         " (most characters arrived damaged: is the sender set to 4800 7E2? see NCBRIDGE_LINE_SETTINGS)"},
        {"no signature on an 8N1 line with marks", eight_none, marked_where(program, all), RejectReason::damaged,
         " (most characters arrived damaged: is the sender set to 9600 8N1? see NCBRIDGE_LINE_SETTINGS)"},
    };
    for (const Case& c : cases) {
        Receipt receipt;
        receipt.reason = c.reason;
        receipt.text = c.received;
        // Damaged rows count every character as marked, so the majority hint is always available
        // to them. A row that expects a named format therefore also shows that the byte pattern is
        // preferred.
        receipt.characters = {program.size(), c.reason == RejectReason::damaged ? program.size() : 0, 0};
        EXPECT_EQ(sender_mismatch_hint(receipt, c.line), c.hint) << c.what;
    }
    // The text is that of the first row, which does earn a hint when rejected.
    Receipt delivered;
    delivered.complete = true;
    delivered.text = parity_in_eighth_bit(program, serial::Parity::even);
    EXPECT_EQ(sender_mismatch_hint(delivered, eight_none), std::nullopt) << "a delivered program has no hint";
}

TEST(SenderHint, NamesTheLineSettingsAsSet) {
    Receipt receipt;
    // All 4 of 4 characters are marked, and with no text there is no pattern to name a format
    // from. The reason stays at its default, for which the damage hint is expected.
    receipt.characters = {4, 4, 0};
    EXPECT_EQ(sender_mismatch_hint(receipt, serial::LineSettings{9600, 8, serial::Parity::none, 1}),
              " (most characters arrived damaged: is the sender set to 9600 8N1? see NCBRIDGE_LINE_SETTINGS)");
}

}  // namespace
}  // namespace ncbridge
