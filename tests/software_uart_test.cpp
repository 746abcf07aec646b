// The software UART itself: a sender and a bridge set alike carry every
// character; set otherwise, they give the damage a real UART gives; and the
// line discipline marks as the kernel does under each flag.
#include "software_uart.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string_view>

namespace ncbridge::testing {

// Stands in the type's own namespace, outside the unnamed one, because GoogleTest finds it by
// argument-dependent lookup.
void PrintTo(const UartCharacter& c, std::ostream* out) {
    // Indexed by the value of the status, so the order must follow the enumeration.
    constexpr const char* statuses[] = {"good", "parity error", "framing error", "break"};
    *out << "{0x" << std::hex << static_cast<unsigned>(c.data) << std::dec << ", "
         << statuses[static_cast<int>(c.status)] << "}";
}

namespace {

using serial::LineSettings;
using serial::Parity;
using Status = UartCharacter::Status;

const LineSettings formats[] = {{4800, 7, Parity::even, 2}, {4800, 7, Parity::odd, 2}, {4800, 8, Parity::none, 1},
                                {4800, 8, Parity::none, 2}, {9600, 7, Parity::even, 2}, {9600, 8, Parity::none, 1}};

// INPCK has damage reported at all, and PARMRK has it marked in the text rather than read as a
// zero byte.
constexpr tcflag_t bridge_flags = INPCK | PARMRK;

TEST(SoftwareUart, ASenderAndAReceiverSetAlikeCarryEveryCharacterTheFormatHolds) {
    for (const LineSettings& format : formats) {
        std::string every;
        // All 128 or 256 values, so the zero byte is among them. At even parity only its stop bit
        // at mark keeps it from being a break.
        for (unsigned c = 0; c < (1u << format.data_bits); ++c) every += static_cast<char>(c);
        // With no idle bits the next start bit follows the last stop bit directly; with three the
        // receiver has to wait for it.
        for (const int idle_bits : {0, 3}) {
            Wire wire{format.baud, {}};
            wire.idle(5);
            wire.send(every, format, idle_bits);
            const std::vector<UartCharacter> received = uart_receive(wire, format);
            // Must stop the test on a mismatch, since the loop below indexes `received` by the
            // sent characters.
            ASSERT_EQ(received.size(), every.size()) << to_string(format);
            std::string expected;
            for (size_t i = 0; i < every.size(); ++i) {
                EXPECT_EQ(received[i], (UartCharacter{static_cast<unsigned char>(every[i]), Status::good}))
                    << to_string(format) << " character " << i;
                // Reached only by the eight-bit formats; seven bits end at 0x7F.
                if (every[i] == '\xff') expected += '\xff';
                expected += every[i];
            }
            EXPECT_EQ(line_discipline(received, bridge_flags), expected) << "a real 0xFF doubled";
        }
    }
}

TEST(SoftwareUart, SettingsThatDifferGiveTheDamageAUartGives) {
    struct Case {
        const char* what;
        Wire wire;
        LineSettings receiver;
        std::vector<UartCharacter> received;
    };
    // Two idle bits put the first fall at tick 32 when both ends run at the same rate.
    auto sent = [](std::string_view bytes, const LineSettings& sender) {
        Wire wire{sender.baud, {}};
        wire.idle(2);
        wire.send(bytes, sender);
        return wire;
    };
    // 0x41 with its stop bit at space.
    Wire stop_at_space{9600, {true, true, false, true, false, false, false, false, false, true, false, false}};
    // The line returns to idle and a good character follows, which shows that the receiver finds
    // its place again after the error.
    stop_at_space.idle(4);
    stop_at_space.send("K", {9600, 8, Parity::none, 1});
    Wire held_low{9600, {true, true}};
    // Forty bits would hold four ten-bit characters, so a receiver that did not wait for the line
    // to go idle would report more than one break.
    held_low.hold_low(40);
    held_low.idle(3);
    held_low.send("K", {9600, 8, Parity::none, 1});
    // '1' is 0x31 with three ones, and its eighth bit, 0, is read where even parity wants 1. '%'
    // is 0x25, also with three ones, so its even parity bit is 1 and reads as 0x80 on top: 0xA5.
    // 'A' has two ones and passes in both cases. Read with seven bits, the eighth bit of 0x01 is a
    // stop bit at space, while that of 0x81 is 1 and passes for a proper stop bit.
    const Case cases[] = {
        {"8N1 into 7E2: a parity error where the seven bits hold an odd number of ones",
         sent("A1", {4800, 8, Parity::none, 1}), {4800, 7, Parity::even, 2},
         {{'A', Status::good}, {'1', Status::parity_error}}},
        {"7E2 into 8N1: the parity bit as the eighth bit", sent("%A", {9600, 7, Parity::even, 2}),
         {9600, 8, Parity::none, 1}, {{0xa5, Status::good}, {'A', Status::good}}},
        {"7O2 into 7E2: every character a parity error", sent("%A", {4800, 7, Parity::odd, 2}),
         {4800, 7, Parity::even, 2}, {{'%', Status::parity_error}, {'A', Status::parity_error}}},
        {"8N1 into 7N1: the eighth bit where the stop bit should be", sent("\x01\x81", {4800, 8, Parity::none, 1}),
         {4800, 7, Parity::none, 1}, {{0x01, Status::framing_error}, {0x01, Status::good}}},
        {"a stop bit at space", stop_at_space, {9600, 8, Parity::none, 1},
         {{'A', Status::framing_error}, {'K', Status::good}}},
        {"the line held at space: one break", held_low, {9600, 8, Parity::none, 1},
         {{0, Status::line_break}, {'K', Status::good}}},
        {"a zero byte at 4800 read at 9600: a break", sent(std::string(1, '\0'), {4800, 8, Parity::none, 1}),
         {9600, 8, Parity::none, 1}, {{0, Status::line_break}}},
    };
    // In the last case the start bit and eight zero bits at 4800 last as long as 18 bits at 9600,
    // so all ten bits the receiver samples are space. It then waits for mark, so the rest of the
    // space gives no second character.
    for (const Case& c : cases) EXPECT_EQ(uart_receive(c.wire, c.receiver), c.received) << c.what;
}

TEST(SoftwareUart, TheLineDisciplineMarksAsTheInputFlagsSay) {
    const std::vector<UartCharacter> damaged = {{'X', Status::parity_error}, {'Y', Status::framing_error}};
    const std::vector<UartCharacter> line_break = {{0, Status::line_break}};
    const std::vector<UartCharacter> real_ff = {{0xff, Status::good}};
    struct Case {
        const char* what;
        // A reference to one of the vectors above, which therefore have to outlive the table.
        const std::vector<UartCharacter>& characters;
        tcflag_t iflag;
        std::string read;
    };
    // Expected texts with a zero byte carry their length, or they would end at it: two marked
    // characters make 2 * 3 = 6 bytes. The cases that set several flags pin which one wins:
    // IGNPAR, IGNBRK and BRKINT each over PARMRK, and ISTRIP before the doubling.
    const Case cases[] = {
        {"marked", damaged, INPCK | PARMRK, std::string("\xff\0X\xff\0Y", 6)},
        {"checked, not marked: zero bytes", damaged, INPCK, std::string("\0\0", 2)},
        {"checked and ignored", damaged, INPCK | IGNPAR | PARMRK, ""},
        {"not checked: passed as good text", damaged, PARMRK, "XY"},
        {"a break marked", line_break, PARMRK, std::string("\xff\0\0", 3)},
        {"a break ignored", line_break, IGNBRK | PARMRK, ""},
        {"a break as a signal", line_break, BRKINT | PARMRK, ""},
        {"a break as a zero byte", line_break, INPCK, std::string(1, '\0')},
        {"a real 0xFF doubled", real_ff, INPCK | PARMRK, "\xff\xff"},
        {"a real 0xFF stripped", real_ff, INPCK | PARMRK | ISTRIP, "\x7f"},
        {"a real 0xFF alone without marks", real_ff, INPCK, "\xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(line_discipline(c.characters, c.iflag), c.read) << c.what;
    // Counting takes no input flags. Each kind of damage raises its own counter by one, and the
    // good 'Z' raises none.
    EXPECT_EQ(driver_counts({{'X', Status::parity_error}, {'Y', Status::framing_error}, {0, Status::line_break},
                             {'Z', Status::good}}),
              (serial::LineCounters{1, 1, 1, 0}));
}

// Ten characters in packets of four, the sixth received with a parity
// error: each profile marks and counts it where its driver does.
TEST(SoftwareUart, EachDriverProfileMarksAndCountsADamagedCharacterAsItsDriverDoes) {
    std::vector<UartCharacter> received;
    for (const char c : std::string_view("ABCDEFGHIJ")) received.push_back({static_cast<unsigned char>(c), Status::good});
    // Index 5 is 'F', the second character of the second packet, EFGH.
    received[5].status = Status::parity_error;
    const std::string mark("\xff\0", 2);
    const serial::LineCounters none{}, one{1, 0, 0, 0};
    // The first read already shows the error because its counters reach to the end of the second
    // packet.
    const std::vector<DriverRead> per_character = {{"ABCD", one}, {"E" + mark + "FGH", one}, {"IJ", one}};
    const std::vector<DriverRead> per_packet = {
        {"ABCD", one}, {mark + "E" + mark + "F" + mark + "G" + mark + "H", one}, {"IJ", one}};
    // The mark lands on the third packet, on characters that arrived whole, while the damaged 'F'
    // reads as good. This profile has no counters, hence no value rather than zeros.
    const std::vector<DriverRead> next_packet = {
        {"ABCD", std::nullopt}, {"EFGH", std::nullopt}, {mark + "I" + mark + "J", std::nullopt}};
    // Nothing shows in the text, and the counters are present but stay at zero.
    const std::vector<DriverRead> nothing = {{"ABCD", none}, {"EFGH", none}, {"IJ", none}};
    // Keyed by the profile's name, since two rows share the driver name cp210x.
    const std::map<std::string_view, std::vector<DriverRead>> expected = {
        {"16550", per_character},  {"FTDI", per_packet}, {"pl2303", next_packet},
        {"ch341", nothing},        {"cp210x without events", nothing},
        {"cp210x with events", per_character}};
    // A profile added to the table needs a row here too, or the test stops at this point.
    ASSERT_EQ(expected.size(), std::size(driver_profiles));
    // A copy, because the table is constant; a packet of four for each profile lets them share the
    // same cuts.
    for (DriverProfile profile : driver_profiles) {
        profile.packet = 4;
        const std::vector<DriverRead> reads = driver_reads(received, profile, bridge_flags);
        const std::vector<DriverRead>& wanted = expected.at(profile.name);
        ASSERT_EQ(reads.size(), wanted.size()) << profile.name;
        for (size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].bytes, wanted[i].bytes) << profile.name << ", read " << i;
            EXPECT_EQ(reads[i].counted, wanted[i].counted) << profile.name << ", read " << i;
        }
    }
}

}  // namespace
}  // namespace ncbridge::testing
