#include "double_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace ncbridge {

namespace {

// The shortest decimal digits that read back to a finite double:
// value = (negative ? -1 : 1) * d0.d1d2... * 10^exponent.
struct ShortestDigits {
    bool negative = false;
    char digits[32] = {};
    int count = 0;
    int exponent = 0;
};

// std::to_chars's scientific form without a precision gives the shortest
// round-trip digits ("-1.5e+16", "5e-324", "0e+00"); only the point
// placement of the three forms is left to do here.
ShortestDigits shortest_digits(double value) {
    char text[32];
    const auto converted = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    const char* p = text;
    const char* const end = converted.ptr;

    ShortestDigits d;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    ++p;  // 'e'
    const bool negative_exponent = *p == '-';
    ++p;  // the exponent's sign is always there
    for (; p != end; ++p) d.exponent = d.exponent * 10 + (*p - '0');
    if (negative_exponent) d.exponent = -d.exponent;
    return d;
}

char* fill_zeros(char* out, int count) {
    std::memset(out, '0', static_cast<std::size_t>(count));
    return out + count;
}

char* copy_digits(char* out, const char* digits, int count) {
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    return out + count;
}

// Writes the digits with the point in place and no exponent; a whole number
// gets ".0" when `point_for_whole` is set and no point otherwise.
char* write_positional(char* out, const ShortestDigits& d, bool point_for_whole) {
    if (d.negative) *out++ = '-';
    if (d.exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        out = fill_zeros(out, -d.exponent - 1);
        return copy_digits(out, d.digits, d.count);
    }
    const int whole_digits = d.exponent + 1;
    if (d.count <= whole_digits) {
        out = copy_digits(out, d.digits, d.count);
        out = fill_zeros(out, whole_digits - d.count);
        if (point_for_whole) {
            *out++ = '.';
            *out++ = '0';
        }
        return out;
    }
    out = copy_digits(out, d.digits, whole_digits);
    *out++ = '.';
    return copy_digits(out, d.digits + whole_digits, d.count - whole_digits);
}

// "1e-5", "1.5e16": no plus sign, no leading zeros in the exponent.
char* write_exponential(char* out, const ShortestDigits& d) {
    if (d.negative) *out++ = '-';
    *out++ = d.digits[0];
    if (d.count > 1) {
        *out++ = '.';
        out = copy_digits(out, d.digits + 1, d.count - 1);
    }
    *out++ = 'e';
    return std::to_chars(out, out + 8, d.exponent).ptr;
}

// NaN and the infinities read the same in every form. Returns nullptr for a
// finite value.
char* write_non_finite(char* out, double value) {
    if (std::isnan(value)) {
        std::memcpy(out, "NaN", 3);
        return out + 3;
    }
    if (std::isinf(value)) {
        if (std::signbit(value)) *out++ = '-';
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    return nullptr;
}

template <char* (*write)(char*, double)>
std::string render(double value) {
    char text[max_rendered_double];
    return std::string(text, write(text, value));
}

}  // namespace

char* write_list_form(char* out, double value) {
    if (char* end = write_non_finite(out, value)) return end;
    const ShortestDigits d = shortest_digits(value);
    const double magnitude = std::fabs(value);
    // 1e16 is exact in binary; no double lies between the real 1e-4 and the
    // double nearest it, so comparing with either gives the same answer.
    if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) return write_exponential(out, d);
    return write_positional(out, d, true);
}

char* write_fixed3_form(char* out, double value) {
    if (char* end = write_non_finite(out, value)) return end;
    // With a precision, std::to_chars works on the exact binary value and
    // rounds ties to even, and it keeps the sign of values that round to zero.
    return std::to_chars(out, out + max_rendered_double, value, std::chars_format::fixed, 3).ptr;
}

char* write_plain_form(char* out, double value) {
    if (char* end = write_non_finite(out, value)) return end;
    // Not std::chars_format::fixed without a precision: for large numbers that
    // writes the exact binary value (99999999999999991611392 for 1e23) instead
    // of the shortest digits followed by zeros.
    return write_positional(out, shortest_digits(value), false);
}

std::string list_form(double value) { return render<write_list_form>(value); }
std::string fixed3_form(double value) { return render<write_fixed3_form>(value); }
std::string plain_form(double value) { return render<write_plain_form>(value); }

}  // namespace ncbridge
