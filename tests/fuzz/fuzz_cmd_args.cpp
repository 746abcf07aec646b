// The command line: any arguments, split at NUL bytes, parse or fail without
// a crash, and a parsed number is the decimal text it came from.
#include "ncbridge/cmd_args.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> words{"ncbridge"};
    for (size_t start = 0;;) {
        size_t end = input.find('\0', start);
        words.push_back(input.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<const char*> arguments;
    for (const std::string& word : words) arguments.push_back(word.c_str());
    ncbridge::Result<ncbridge::CmdArgs> args = ncbridge::get_args(arguments);
    if (args) {
        const ncbridge::CmdArgs& parsed = args.value();
        // -s and -l always leave the serial bridge.
        if (parsed.macro_start || parsed.macro_count) {
            if (parsed.serial_mode) std::abort();
        }
    }

    ncbridge::Result<uint32_t> number = ncbridge::parse_u32(input);
    if (number) {
        std::string digits = input.substr(input.size() > 0 && input[0] == '+' ? 1 : 0);
        digits.erase(0, digits.find_first_not_of('0'));
        if (digits.empty()) digits = "0";
        if (std::to_string(number.value()) != digits) std::abort();
    }
    return 0;
}
