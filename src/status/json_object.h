// Reads one line of JSON holding a flat object, as transfers.log has them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ncbridge::status {

struct JsonValue {
    enum class Type { null, boolean, number, string };
    Type type = Type::null;
    // The decoded string, or the number as written, or "true"/"false".
    std::string text;
};

using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// The members of the object that `text` holds (white space around it
// allowed); none when it is not one object of plain values: a nested object
// or array, a syntax error or text after it. A member named twice keeps its
// last value.
std::optional<JsonObject> parse_flat_json_object(std::string_view text);

}  // namespace ncbridge::status
