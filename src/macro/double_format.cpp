#include "macro/double_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace ncbridge {

namespace {

// The shortest decimal digits that read back to a finite double, as
// std::to_chars's scientific form without a precision writes them
// ("-1.5e+16", "5e-324", "0e+00"): value = sign d0.d1d2... * 10^exponent.
// Only the point placement of the three forms is left to do here. The digits
// stay where to_chars put them, so the forms copy them in at most two pieces.
class ShortestDigits {
public:
    explicit ShortestDigits(double value) {
        const char* const end = std::to_chars(text_, text_ + sizeof text_, value, std::chars_format::scientific).ptr;
        const int length = static_cast<int>(end - text_);
        // The exponent has a sign and two or three digits.
        exponent_at_ = text_[length - 4] == 'e' ? length - 4 : length - 5;
        int magnitude = 0;
        for (int i = exponent_at_ + 2; i < length; ++i) magnitude = magnitude * 10 + (text_[i] - '0');
        exponent_ = text_[exponent_at_ + 1] == '-' ? -magnitude : magnitude;
        first_ = text_[0] == '-' ? 1 : 0;
        count_ = exponent_at_ == first_ + 1 ? 1 : exponent_at_ - first_ - 1;
    }

    bool negative() const { return first_ == 1; }
    int count() const { return count_; }
    int exponent() const { return exponent_; }

    // Copies digits [from, to) of d0 d1 d2 ...
    char* copy(char* out, int from, int to) const {
        if (from == to) return out;
        if (from == 0) {
            *out++ = text_[first_];
            ++from;
        }
        const auto n = static_cast<std::size_t>(to - from);
        std::memcpy(out, text_ + first_ + 1 + from, n);
        return out + n;
    }

    // The mantissa exactly as to_chars wrote it, sign and point included.
    char* copy_mantissa(char* out) const {
        const auto n = static_cast<std::size_t>(exponent_at_);
        std::memcpy(out, text_, n);
        return out + n;
    }

private:
    char text_[32];
    int first_;        // index of d0, after any minus sign
    int count_;        // number of digits
    int exponent_at_;  // index of the 'e'
    int exponent_;
};

char* fill_zeros(char* out, int count) {
    std::memset(out, '0', static_cast<std::size_t>(count));
    return out + count;
}

// Writes the digits with the point in place and no exponent; a whole number
// gets ".0" when `point_for_whole` is set and no point otherwise.
char* write_positional(char* out, const ShortestDigits& d, bool point_for_whole) {
    if (d.negative()) *out++ = '-';
    const int exponent = d.exponent();
    const int count = d.count();
    if (exponent < 0) {
        *out++ = '0';
        *out++ = '.';
        out = fill_zeros(out, -exponent - 1);
        return d.copy(out, 0, count);
    }
    const int whole_digits = exponent + 1;
    if (count <= whole_digits) {
        out = d.copy(out, 0, count);
        out = fill_zeros(out, whole_digits - count);
        if (point_for_whole) {
            *out++ = '.';
            *out++ = '0';
        }
        return out;
    }
    out = d.copy(out, 0, whole_digits);
    *out++ = '.';
    return d.copy(out, whole_digits, count);
}

// "1e-5", "1.5e16": no plus sign, no leading zeros in the exponent.
char* write_exponential(char* out, const ShortestDigits& d) {
    out = d.copy_mantissa(out);
    *out++ = 'e';
    return std::to_chars(out, out + 8, d.exponent()).ptr;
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
    const ShortestDigits d(value);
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
    return write_positional(out, ShortestDigits(value), false);
}

std::string list_form(double value) { return render<write_list_form>(value); }
std::string fixed3_form(double value) { return render<write_fixed3_form>(value); }
std::string plain_form(double value) { return render<write_plain_form>(value); }

}  // namespace ncbridge
