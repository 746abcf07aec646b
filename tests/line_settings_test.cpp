// The line setting as a user writes it.
#include "line/line_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace ncbridge::serial {
namespace {

// Checks parse_line_settings and the three functions that turn a LineSettings back into something
// usable: to_string, describe and bits_per_character. A default-constructed value is checked
// first, then a table of accepted texts is parsed and sent through all three. A last table holds
// texts that must fail, each with the same description of what is accepted.
TEST(LineSettings, TheDefaultIs4800Baud7DataBitsEvenParity2StopBits) {
    const LineSettings settings;
    EXPECT_EQ(to_string(settings), "4800 7E2");
    EXPECT_EQ(describe(settings), "4800 baud, 7 data bits, even parity, 2 stop bits");
    EXPECT_EQ(bits_per_character(settings), 11);
}

// The bits of a character are one start bit, the data bits, a parity bit unless parity is none,
// and the stop bits: 8E2 gives 1 + 8 + 1 + 2 = 12, and 8N1 gives 1 + 8 + 0 + 1 = 10.
TEST(LineSettings, AcceptsBaudThenDataBitsParityAndStopBits) {
    struct Case {
        const char* text;
        LineSettings settings;
        // May differ from text: blanks around the setting are dropped and the parity letter
        // becomes a capital, so " \t9600 8n1 \t" comes back as "9600 8N1".
        const char* canonical;
        const char* described;
        int bits;
    };
    const Case cases[] = {
        {"4800 7E2", {4800, 7, Parity::even, 2}, "4800 7E2", "4800 baud, 7 data bits, even parity, 2 stop bits", 11},
        {"9600 8N1", {9600, 8, Parity::none, 1}, "9600 8N1", "9600 baud, 8 data bits, no parity, 1 stop bit", 10},
        {"19200 7O1", {19200, 7, Parity::odd, 1}, "19200 7O1", "19200 baud, 7 data bits, odd parity, 1 stop bit", 10},
        {"115200 8N2", {115200, 8, Parity::none, 2}, "115200 8N2", "115200 baud, 8 data bits, no parity, 2 stop bits",
         11},
        {"250000 8N1", {250000, 8, Parity::none, 1}, "250000 8N1", "250000 baud, 8 data bits, no parity, 1 stop bit",
         10},
        {" \t9600 8n1 \t", {9600, 8, Parity::none, 1}, "9600 8N1", "9600 baud, 8 data bits, no parity, 1 stop bit", 10},
        {"50 8e2", {50, 8, Parity::even, 2}, "50 8E2", "50 baud, 8 data bits, even parity, 2 stop bits", 12},
        {"4294967295 7o2", {4294967295u, 7, Parity::odd, 2}, "4294967295 7O2",
         "4294967295 baud, 7 data bits, odd parity, 2 stop bits", 11},
    };
    for (const Case& c : cases) {
        Result<LineSettings> parsed = parse_line_settings(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.value(), c.settings) << c.text;
        EXPECT_EQ(to_string(parsed.value()), c.canonical);
        EXPECT_EQ(describe(parsed.value()), c.described);
        EXPECT_EQ(bits_per_character(parsed.value()), c.bits) << c.text;
    }
}

// Blanks are accepted around the setting, but between its two parts there must be exactly one
// space, so two spaces or a tab are refused. 4294967296 is one more than a 32-bit baud can hold
// and must not wrap to 0.
TEST(LineSettings, RefusesAnythingElseAndSaysWhatIsAccepted) {
    const char* const refused[] = {
        "9600",          "9600 9N1",   "9600 8X1",       "fast 8N1",       "",          "0 8N1",
        "9600 8N3",      " ",          "9600  8N1",      "9600\t8N1",      "9600 8N 1", "9600 8N12",
        "9600 8N",       "9600 N81",   "+9600 8N1",      "-9600 8N1",      "9 600 8N1", "4294967296 8N1",
        "9600.0 8N1",    "8N1 9600",   "9600 6N1",       "9600 8M1",       "9600 8S1",  "9600 8N1.5",
        "9600 8N1\n9600", " 8N1",      "0x2580 8N1",
    };
    for (const char* text : refused) {
        Result<LineSettings> parsed = parse_line_settings(text);
        ASSERT_FALSE(parsed.ok()) << '"' << text << '"';
        EXPECT_EQ(parsed.error().description(),
                  "write BAUD DATABITS PARITY STOPBITS, such as 9600 8N1 (baud a whole number from 1 to 4294967295, "
                  "data bits 7 or 8, parity N, E or O, stop bits 1 or 2)");
    }
    // A zero byte inside the value is not the end of it.
    EXPECT_FALSE(parse_line_settings(std::string("9600 8N1\0", 9)).ok());
}

}  // namespace
}  // namespace ncbridge::serial
