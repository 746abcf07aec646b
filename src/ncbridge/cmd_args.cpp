/*
 * Turns the argument list into a CmdArgs, starting from its defaults and changing only what the
 * options name. One closure hands out the arguments in order, checking each for UTF-8, and the
 * loop takes an option word and then, except for --nonserial, its value. The first error returns
 * at once. A repeated option overwrites the earlier value.
 */
#include "ncbridge/cmd_args.h"

#include "base/utf8.h"

#include <cstring>
#include <string_view>

namespace ncbridge {
namespace {

Error number_error(std::string_view description) {
    return Error::of_kind(Error::Kind::number_format, std::string(description));
}

}  // namespace

Result<uint32_t> parse_u32(std::string_view text) {
    if (text.empty()) return number_error("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    // A lone '+' is a value whose only character is not a digit.
    if (digits.empty()) return number_error("invalid digit found in string");
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return number_error("invalid digit found in string");
        auto digit = static_cast<uint32_t>(c - '0');
        // Tests before multiplying, so value never wraps. After 429496729 a digit 5 passes, since
        // (4294967295 - 5) / 10 is 429496729, while a 6 lowers the limit to 429496728 and is
        // refused.
        if (value > (UINT32_MAX - digit) / 10) return number_error("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

Result<CmdArgs> get_args(std::span<const char* const> arguments) {
    size_t index = 0;
    // Each argument is checked as parsing reaches it, so an option error
    // before a bad argument is the one reported.
    auto next_text = [&](std::string_view& text) -> Result<bool> {
        // False means the arguments ran out, which is no error here; the caller decides whether
        // that is acceptable.
        if (index >= arguments.size()) return false;
        const char* raw = arguments[index];
        text = std::string_view(raw, std::strlen(raw));
        if (!is_valid_utf8(text)) {
            return Error::of_kind(Error::Kind::invalid_utf8,
                                  "argument " + std::to_string(index) + " is not valid UTF-8");
        }
        ++index;
        return true;
    };

    std::string_view word;
    Result<bool> has_name = next_text(word);
    if (!has_name) return has_name.error();

    CmdArgs args;
    for (;;) {
        Result<bool> has_word = next_text(word);
        if (!has_word) return has_word.error();
        if (!has_word.value()) break;

        if (word == "--nonserial") {
            args.serial_mode = false;
            continue;
        }
        // The option word is judged before its value is fetched, so an unknown option is reported
        // even when a bad argument follows it.
        const char* missing = nullptr;
        if (word == "-p") missing = "usage: -p <serial port>";
        else if (word == "--cncip") missing = "usage: --cncip <CNC IP addrees>";
        else if (word == "-s") missing = "usage: -s <start custom macro variable number>";
        else if (word == "-l") missing = "usage: -l <number of custom macro variable>";
        else return Error::message("invalid argument");

        std::string_view value;
        // The value is taken whatever it looks like: "-p --nonserial" names a port called
        // "--nonserial" and leaves serial_mode set.
        Result<bool> has_value = next_text(value);
        if (!has_value) return has_value.error();
        if (!has_value.value()) return Error::message(missing);

        if (word == "-p") {
            args.serial_port = value;
        } else if (word == "--cncip") {
            args.cnc_ip = value;
        } else {
            Result<uint32_t> number = parse_u32(value);
            if (!number) return number.error();
            (word == "-s" ? args.macro_start : args.macro_count) = number.value();
            // Either number alone leaves serial mode, wherever it stands among the options.
            args.serial_mode = false;
        }
    }
    return args;
}

}  // namespace ncbridge
