#include "macro/double_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ncbridge {
namespace {

using limits = std::numeric_limits<double>;

std::string zeros(std::size_t count) { return std::string(count, '0'); }

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
std::uint64_t to_bits(double value) { return std::bit_cast<std::uint64_t>(value); }

std::string printf_fixed3(double value) {
    char text[512];
    const int length = std::snprintf(text, sizeof text, "%.3f", value);
    return std::string(text, static_cast<std::size_t>(length));
}

struct Rendering {
    const char* name;
    double value;
    std::string list;
    std::string fixed3;
    std::string plain;
};

void PrintTo(const Rendering& r, std::ostream* os) { *os << r.name; }

class Renderings : public ::testing::TestWithParam<Rendering> {};

TEST_P(Renderings, AllThreeForms) {
    const Rendering& r = GetParam();
    EXPECT_EQ(list_form(r.value), r.list);
    EXPECT_EQ(fixed3_form(r.value), r.fixed3);
    EXPECT_EQ(plain_form(r.value), r.plain);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(DoubleFormat, Renderings, ::testing::Values(
    // The values a macro export typically shows.
    Rendering{"one", 1.0, "1.0", "1.000", "1"},
    Rendering{"two_and_a_half", 2.5, "2.5", "2.500", "2.5"},
    Rendering{"negative_fraction", -0.1234, "-0.1234", "-0.123", "-0.1234"},
    Rendering{"seven", 7.0, "7.0", "7.000", "7"},
    Rendering{"tenth", 0.1, "0.1", "0.100", "0.1"},
    Rendering{"minus_half", -0.5, "-0.5", "-0.500", "-0.5"},
    Rendering{"mixed", 123456.789, "123456.789", "123456.789", "123456.789"},
    Rendering{"two_pow_53", 9007199254740992.0, "9007199254740992.0", "9007199254740992.000", "9007199254740992"},
    // Zeros keep their sign everywhere.
    Rendering{"zero", 0.0, "0.0", "0.000", "0"},
    Rendering{"negative_zero", -0.0, "-0.0", "-0.000", "-0"},
    // The list form's upper exponent threshold.
    Rendering{"ten_pow_16", 1e16, "1e16", "10000000000000000.000", "10000000000000000"},
    Rendering{"below_ten_pow_16", std::nextafter(1e16, 0.0), "9999999999999998.0", "9999999999999998.000", "9999999999999998"},
    Rendering{"negative_ten_pow_16", -1e16, "-1e16", "-10000000000000000.000", "-10000000000000000"},
    Rendering{"one_and_a_half_e16", 1.5e16, "1.5e16", "15000000000000000.000", "15000000000000000"},
    Rendering{"ten_pow_20", 1e20, "1e20", "100000000000000000000.000", "100000000000000000000"},
    // Not exact in binary: the plain form keeps the shortest digits, the
    // fixed-3 form shows the exact value.
    Rendering{"ten_pow_23", 1e23, "1e23", "99999999999999991611392.000", "1" + zeros(23)},
    // The list form's lower exponent threshold.
    Rendering{"ten_pow_minus_4", 1e-4, "0.0001", "0.000", "0.0001"},
    Rendering{"below_ten_pow_minus_4", std::nextafter(1e-4, 0.0), "9.999999999999999e-5", "0.000", "0.00009999999999999999"},
    Rendering{"ten_pow_minus_5", 1e-5, "1e-5", "0.000", "0.00001"},
    Rendering{"ten_pow_minus_7", 1e-7, "1e-7", "0.000", "0.0000001"},
    Rendering{"negative_small", -1.25e-7, "-1.25e-7", "-0.000", "-0.000000125"},
    // Rounding to three places works on the exact binary value; exact ties go to even.
    Rendering{"tie_down_to_even", 0.0625, "0.0625", "0.062", "0.0625"},
    Rendering{"tie_up_to_even", 0.1875, "0.1875", "0.188", "0.1875"},
    Rendering{"negative_tie", -0.3125, "-0.3125", "-0.312", "-0.3125"},
    Rendering{"exact_thousandths", 0.125, "0.125", "0.125", "0.125"},
    Rendering{"just_above_tie", 0.0005, "0.0005", "0.001", "0.0005"},
    Rendering{"just_above_tie_2", 2.5e-3, "0.0025", "0.003", "0.0025"},
    Rendering{"just_below_tie", 1.0005, "1.0005", "1.000", "1.0005"},
    Rendering{"carry_into_units", 0.9995, "0.9995", "1.000", "0.9995"},
    Rendering{"negative_rounds_to_zero", -0.0004, "-0.0004", "-0.000", "-0.0004"},
    // Extremes of the double range.
    Rendering{"largest", limits::max(), "1.7976931348623157e308",
              "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878"
              "171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075"
              "868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026"
              "184124858368.000",
              "17976931348623157" + zeros(292)},
    Rendering{"smallest_normal", limits::min(), "2.2250738585072014e-308", "0.000", "0." + zeros(307) + "22250738585072014"},
    Rendering{"largest_subnormal", std::nextafter(limits::min(), 0.0), "2.225073858507201e-308", "0.000",
              "0." + zeros(307) + "2225073858507201"},
    Rendering{"smallest_subnormal", limits::denorm_min(), "5e-324", "0.000", "0." + zeros(323) + "5"},
    Rendering{"negative_smallest_subnormal", -limits::denorm_min(), "-5e-324", "-0.000", "-0." + zeros(323) + "5"},
    // Not-a-number never shows a sign; the infinities do.
    Rendering{"nan", limits::quiet_NaN(), "NaN", "NaN", "NaN"},
    Rendering{"negative_nan", std::copysign(limits::quiet_NaN(), -1.0), "NaN", "NaN", "NaN"},
    Rendering{"nan_with_payload", from_bits(0xfff8'0000'dead'beefU), "NaN", "NaN", "NaN"},
    Rendering{"infinity", limits::infinity(), "inf", "inf", "inf"},
    Rendering{"negative_infinity", -limits::infinity(), "-inf", "-inf", "-inf"}),
    [](const ::testing::TestParamInfo<Rendering>& param) { return std::string(param.param.name); });
// clang-format on

// The writers stream into one buffer of max_rendered_double chars: nothing
// beyond what they return may be touched, and no NUL is added.
TEST(DoubleFormat, WritersStayInsideTheBoundAndReturnTheEnd) {
    constexpr char guard = '#';
    std::vector<char> buffer(max_rendered_double + 8, guard);
    const double values[] = {-limits::max(), -limits::min(), -limits::denorm_min(), std::nextafter(-1e-4, 0.0),
                             -1.2345678901234567e-300, -1234567890123456.7, 1e23, -0.0};
    for (const double value : values) {
        for (auto write : {write_list_form, write_fixed3_form, write_plain_form}) {
            std::fill(buffer.begin(), buffer.end(), guard);
            char* const end = write(buffer.data(), value);
            const auto length = static_cast<std::size_t>(end - buffer.data());
            ASSERT_LE(length, max_rendered_double) << value;
            for (std::size_t i = length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], guard) << value;
        }
    }
    // The bound is tight: the smallest normal needs all of it.
    EXPECT_EQ(plain_form(-limits::min()).size(), max_rendered_double);
}

// Reads a rendering back and checks it is the very same double.
void expect_reads_back(const std::string& text, double value, const char* form) {
    char* end = nullptr;
    const double read = std::strtod(text.c_str(), &end);
    ASSERT_EQ(end, text.c_str() + text.size()) << form << " \"" << text << "\" is not a whole number";
    ASSERT_EQ(to_bits(read), to_bits(value)) << form << " \"" << text << "\" reads back as another double";
}

// Significant digits in a rendering, leading and trailing zeros not counted.
int significant_digits(const std::string& text) {
    std::string digits;
    for (const char c : text) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9') digits += c;
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 1;
    return static_cast<int>(digits.find_last_not_of('0') - first + 1);
}

// True when printf's correctly rounded scientific form with `digits`
// significant digits reads back to the value.
bool printf_reads_back_with(int digits, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", digits - 1, value);
    return to_bits(std::strtod(text, nullptr)) == to_bits(value);
}

// Checks every property of the three forms that does not need a hand-made
// expected text.
void check_value(double value, bool check_shortest) {
    const std::string list = list_form(value);
    const std::string fixed3 = fixed3_form(value);
    const std::string plain = plain_form(value);
    ASSERT_LE(list.size(), max_rendered_double);
    ASSERT_LE(fixed3.size(), max_rendered_double);
    ASSERT_LE(plain.size(), max_rendered_double);

    if (std::isnan(value)) {
        ASSERT_EQ(list, "NaN");
        ASSERT_EQ(fixed3, "NaN");
        ASSERT_EQ(plain, "NaN");
        return;
    }
    expect_reads_back(list, value, "list form");
    expect_reads_back(plain, value, "plain form");
    if (!std::isfinite(value)) return;

    ASSERT_EQ(fixed3, printf_fixed3(value));
    ASSERT_EQ(plain.find_first_of("e+"), std::string::npos) << plain;
    const double magnitude = std::fabs(value);
    const bool exponent_form = magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4);
    ASSERT_EQ(list.find('e') != std::string::npos, exponent_form) << list;
    if (!exponent_form) {
        ASSERT_NE(list.find('.'), std::string::npos) << list;
    }
    if (check_shortest) {
        // Had one digit fewer been enough, the digits would not be the shortest.
        const int digits = significant_digits(list);
        ASSERT_EQ(significant_digits(plain), digits) << plain;
        if (digits > 1) {
            ASSERT_FALSE(printf_reads_back_with(digits - 1, value)) << list;
        }
    }
}

std::uint64_t sample_count() {
    // A million by default; slow builds (emulated or sanitized) may ask for fewer.
    if (const char* text = std::getenv("NCBRIDGE_DOUBLE_FORMAT_SAMPLES")) {
        return std::strtoull(text, nullptr, 10);
    }
    return 1'000'000;
}

TEST(DoubleFormat, RandomBitPatternsReadBackAndMatchPrintf) {
    constexpr std::uint64_t exponent_mask = 0x7ff0'0000'0000'0000U;
    std::mt19937_64 random(20240611);
    const std::uint64_t count = sample_count();
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t bits = random();
        // Uniform bit patterns are nearly all huge or tiny; every other sample
        // is moved to magnitudes between about 1e-12 and 1e18, where the
        // fixed-3 form has digits on both sides of the point to round.
        if (i % 2 == 1) {
            const std::uint64_t biased_exponent = 1023 - 40 + (bits >> 52) % 100;
            bits = (bits & ~exponent_mask) | (biased_exponent << 52);
        }
        const double value = from_bits(bits);
        ASSERT_NO_FATAL_FAILURE(check_value(value, i % 4 == 0)) << "bits 0x" << std::hex << bits;
    }
}

// The tiniest magnitudes have the longest plain form; around the smallest
// normal and from the smallest subnormal up every double is checked.
TEST(DoubleFormat, TiniestMagnitudesReadBack) {
    constexpr std::uint64_t span = 1U << 14;
    const std::uint64_t smallest_normal = to_bits(limits::min());
    for (std::uint64_t bits = smallest_normal - span; bits < smallest_normal + span; ++bits) {
        ASSERT_NO_FATAL_FAILURE(check_value(from_bits(bits), false));
        ASSERT_NO_FATAL_FAILURE(check_value(-from_bits(bits), false));
    }
    for (std::uint64_t bits = 1; bits < span; ++bits) {
        ASSERT_NO_FATAL_FAILURE(check_value(from_bits(bits), true));
        ASSERT_NO_FATAL_FAILURE(check_value(-from_bits(bits), true));
    }
}

// Every odd multiple of 1/16 lies exactly halfway between two thousandths.
TEST(DoubleFormat, ExactTiesRoundToEvenLikePrintf) {
    std::mt19937_64 random(7);
    for (std::uint64_t k = 1; k < (1U << 16); k += 2) {
        const double tie = static_cast<double>(k) / 16.0;
        ASSERT_EQ(fixed3_form(tie), printf_fixed3(tie));
        ASSERT_EQ(fixed3_form(-tie), printf_fixed3(-tie));
    }
    for (int i = 0; i < 10'000; ++i) {
        const std::uint64_t k = (random() >> 11) | 1U;  // odd and below 2^53, so k/16 is exact
        const double tie = static_cast<double>(k) / 16.0;
        ASSERT_EQ(fixed3_form(tie), printf_fixed3(tie));
    }
    EXPECT_EQ(fixed3_form(2.0625), "2.062");
    EXPECT_EQ(fixed3_form(-2.1875), "-2.188");
}

}  // namespace
}  // namespace ncbridge
