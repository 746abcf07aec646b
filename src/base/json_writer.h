// The one way this program writes JSON: an object on one line, members in
// the order given, absent values as null. transfers.log and the JSON Lines
// of ncbridge-status both come from it, so they agree on every detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge {

class JsonObjectWriter {
public:
    JsonObjectWriter& text(std::string_view name, std::string_view value);
    JsonObjectWriter& text_or_null(std::string_view name, const std::optional<std::string>& value);
    JsonObjectWriter& number(std::string_view name, uint64_t value);
    JsonObjectWriter& number_or_null(std::string_view name, const std::optional<uint64_t>& value);
    JsonObjectWriter& flag(std::string_view name, bool value);
    JsonObjectWriter& flag_or_null(std::string_view name, const std::optional<bool>& value);
    JsonObjectWriter& null(std::string_view name);
    JsonObjectWriter& texts(std::string_view name, const std::vector<std::string>& values);

    // The object and a line feed.
    std::string line() const;

private:
    JsonObjectWriter& member(std::string_view name, std::string_view json);
    std::string members_;
};

}  // namespace ncbridge
