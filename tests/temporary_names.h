// Temporary files' names without the part that makes each one unique, as
// tests compare them: ".ncbridge-temp.txt.4711-18f1d1c8766e8e4a-0.tmp"
// reads ".ncbridge-temp.txt.tmp".
#pragma once

#include <regex>
#include <string>

namespace ncbridge::testing {

inline std::string without_unique_parts(const std::string& text) {
    static const std::regex unique(R"(\.[0-9]+-[0-9a-f]+-[0-9]+\.tmp)");
    return std::regex_replace(text, unique, ".tmp");
}

}  // namespace ncbridge::testing
