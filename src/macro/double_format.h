// The three ways the macro export writes a double. Each is derived from the
// double's exact value and never depends on the locale:
//
//   list form    shortest digits that read back to the same double, at least
//                one digit after the point, exponent form when the magnitude
//                is at least 1e16 or is non-zero and below 1e-4
//                (1.0, -0.1234, 0.0001, 1e-5, 1.5e16, -0.0);
//   fixed-3 form exactly three digits after the point, the exact value
//                rounded to nearest with exact ties to the even digit, a minus
//                sign whenever the sign bit is set (0.062, -0.000);
//   plain form   shortest digits that read back to the same double, never an
//                exponent, no point for whole numbers (7, 2.5, 0.0000001,
//                100000000000000000000, -0).
//
// In all three a not-a-number is "NaN" whatever its sign bit, and the
// infinities are "inf" and "-inf".
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

namespace ncbridge {

namespace double_format_detail {

using limits = std::numeric_limits<double>;

// The plain form is longest for the tiniest magnitudes. The smallest normal
// double has its leading digit at the 10^-308 place (one below
// min_exponent10) and may need max_digits10 significant digits, which reach
// down to the 10^-324 place. A subnormal never needs a digit below that
// place either: the gap between neighbouring subnormals (about 4.9e-324) is
// wider than 10^-324, so a number ending at that place always reads back to
// it. Hence "-0." and 324 digits after the point.
inline constexpr std::size_t deepest_fraction_place =
    static_cast<std::size_t>(-(limits::min_exponent10 - 1)) + static_cast<std::size_t>(limits::max_digits10 - 1);
inline constexpr std::size_t longest_plain_form = 3 + deepest_fraction_place;

// The fixed-3 form is longest for the largest magnitude: a sign, every digit
// of the integer part, and ".000".
inline constexpr std::size_t longest_fixed3_form = 1 + static_cast<std::size_t>(limits::max_exponent10 + 1) + 4;

// The list form never has more than a sign, max_digits10 digits, a point,
// and an exponent ("e-308") in its exponent form, and in its positional form
// never more than the seventeen whole digits below 1e16 or "-0.000" before
// the digits of a value just above 1e-4.
inline constexpr std::size_t longest_list_form = 1 + static_cast<std::size_t>(limits::max_digits10) + 1 + 5;

}  // namespace double_format_detail

// Longest text any of the three forms can produce for any double, sign included.
inline constexpr std::size_t max_rendered_double =
    std::max({double_format_detail::longest_plain_form, double_format_detail::longest_fixed3_form,
              double_format_detail::longest_list_form});

// Each writes its rendering of `value` at `out`, which must have room for
// max_rendered_double chars, and returns the end of what it wrote. No NUL is
// written, so values can be streamed through one fixed buffer.
char* write_list_form(char* out, double value);
char* write_fixed3_form(char* out, double value);
char* write_plain_form(char* out, double value);

std::string list_form(double value);
std::string fixed3_form(double value);
std::string plain_form(double value);

}  // namespace ncbridge
