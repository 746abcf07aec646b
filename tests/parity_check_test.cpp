// The bridge's own parity check, against a model of what a sender of 7 data
// bits with parity puts on a UART set to 8 data bits without parity, as the
// line discipline hands it over under PARMRK, cut into reads at random.
#include "line/parity_check.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <random>
#include <string>

namespace ncbridge::serial {
namespace {

std::string checked(Parity parity, const std::string& bytes) {
    ParityCheck check(parity);
    std::string out;
    check.apply(bytes, out);
    return out;
}

TEST(ParityCheck, TakesTheParityBitOffGoodCharactersAndMarksWrongOnes) {
    // '%' (0x25) has three ones: with even parity it is sent as 0xA5.
    EXPECT_EQ(checked(Parity::even, "\xa5\xcf\xb1\xb2"), "%O12");
    EXPECT_EQ(checked(Parity::odd, "%O12"), "%O12");
    EXPECT_EQ(checked(Parity::even, "%"), std::string("\xff\0%", 3)) << "wrong parity, marked";
    // DEL with even parity is 0xFF, which the line doubles; it is no mark.
    EXPECT_EQ(checked(Parity::even, "\xff\xff"), "\x7f");
    EXPECT_EQ(checked(Parity::odd, "\xff\xff"), std::string("\xff\0\x7f", 3));
    // The line's own marks pass, their character's parity bit taken off.
    EXPECT_EQ(checked(Parity::even, std::string("\xff\0\xb1\xff\0\0", 6)), std::string("\xff\0" "1\xff\0\0", 6));
}

// One character as the sender meant it and how it went wrong, if at all.
struct Sent {
    enum class Kind { good, wrong_parity, marked_by_line, line_break };
    Kind kind;
    unsigned char data;  // 7 bits; for marked_by_line the 8 bits the UART read
};

bool parity_bit(unsigned char data, Parity parity) {
    const bool odd_ones = std::popcount(static_cast<unsigned>(data)) % 2 == 1;
    return parity == Parity::even ? odd_ones : !odd_ones;
}

TEST(ParityCheck, TheCharactersNeverDependOnHowReadsCutTheLine) {
    const char* seed_text = std::getenv("NCBRIDGE_PARITY_SEED");
    const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261217u;
    std::mt19937 random(seed);
    for (int round = 0; round < 3000; ++round) {
        const Parity parity = round % 2 == 0 ? Parity::even : Parity::odd;
        std::string line, expected;
        uint64_t wrong = 0;
        const int length = std::uniform_int_distribution<int>(0, 40)(random);
        for (int i = 0; i < length; ++i) {
            const auto kind = static_cast<Sent::Kind>(std::discrete_distribution<int>({12, 3, 2, 1})(random));
            const auto data = static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 255)(random));
            const unsigned char seven = data & 0x7f;
            switch (kind) {
                case Sent::Kind::good:
                case Sent::Kind::wrong_parity: {
                    const bool bit = parity_bit(seven, parity) != (kind == Sent::Kind::wrong_parity);
                    const auto byte = static_cast<unsigned char>(seven | (bit ? 0x80 : 0));
                    line += static_cast<char>(byte);
                    if (byte == 0xff) line += '\xff';
                    if (kind == Sent::Kind::wrong_parity) {
                        expected += std::string("\xff\0", 2);
                        ++wrong;
                    }
                    expected += static_cast<char>(seven);
                    break;
                }
                case Sent::Kind::marked_by_line:
                    line += std::string("\xff\0", 2) + static_cast<char>(data == 0 || data == 0x80 ? 1 : data);
                    expected += std::string("\xff\0", 2) + static_cast<char>(data == 0 || data == 0x80 ? 1 : seven);
                    break;
                case Sent::Kind::line_break:
                    line += std::string("\xff\0\0", 3);
                    expected += std::string("\xff\0\0", 3);
                    break;
            }
        }
        ParityCheck check(parity);
        std::string out, read_out;
        uint64_t found = 0;
        for (size_t at = 0; at < line.size();) {
            const size_t size = std::uniform_int_distribution<size_t>(1, 5)(random);
            found += check.apply(std::string_view(line).substr(at, size), read_out);
            out += read_out;
            at += size;
        }
        ASSERT_EQ(out, expected) << "seed " << seed << ", round " << round;
        ASSERT_EQ(found, wrong) << "seed " << seed << ", round " << round;
    }
}

}  // namespace
}  // namespace ncbridge::serial
