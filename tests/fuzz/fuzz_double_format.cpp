// The three renderings of a double, for any bit pattern: within the
// promised length, reading back to the same value where the form promises
// it, with exactly three decimals in the fixed-3 form.
#include "macro/double_format.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool reads_back(const std::string& text, double value) {
    if (std::isnan(value)) return text == "NaN";
    if (std::isinf(value)) return text == (value > 0 ? "inf" : "-inf");
    const double back = std::strtod(text.c_str(), nullptr);
    return std::memcmp(&back, &value, sizeof value) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(double)) return 0;
    double value;
    std::memcpy(&value, data, sizeof value);

    char buffer[ncbridge::max_rendered_double];
    using Writer = char* (*)(char*, double);
    for (Writer write : {Writer{ncbridge::write_list_form}, Writer{ncbridge::write_fixed3_form},
                         Writer{ncbridge::write_plain_form}}) {
        const char* end = write(buffer, value);
        if (end <= buffer || end > buffer + sizeof buffer) std::abort();
    }

    const std::string list = ncbridge::list_form(value);
    const std::string plain = ncbridge::plain_form(value);
    if (!reads_back(list, value) || !reads_back(plain, value)) std::abort();
    if (plain.find_first_of("eE") != std::string::npos && std::isfinite(value)) std::abort();
    // Positional list forms keep a digit after the point.
    if (std::isfinite(value) && list.find_first_of(".e") == std::string::npos) std::abort();

    const std::string fixed3 = ncbridge::fixed3_form(value);
    if (std::isfinite(value)) {
        const size_t point = fixed3.find('.');
        if (point == std::string::npos || fixed3.size() - point != 4) std::abort();
        // Off by at most half a unit of the last place shown, plus the
        // rounding of reading the text back.
        if (std::fabs(std::strtod(fixed3.c_str(), nullptr) - value) > 0.0005 + std::fabs(value) * 2.3e-16) std::abort();
    }
    return 0;
}
