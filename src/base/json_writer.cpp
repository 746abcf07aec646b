/*
 * Builds a JSON object as text in `members_`, without the braces: the typed methods turn their
 * values into JSON and hand them to `member`, which quotes the name and places the comma. `line`
 * adds the braces and the line feed. Repeated names are not detected.
 */
#include "base/json_writer.h"

#include "base/text_escape.h"

namespace ncbridge {

// `json` goes in unescaped, so callers must pass finished JSON: a quoted literal, a number, true,
// false, null or an array.
JsonObjectWriter& JsonObjectWriter::member(std::string_view name, std::string_view json) {
    if (!members_.empty()) members_ += ',';
    members_ += json_string(name);
    members_ += ':';
    members_ += json;
    return *this;
}

JsonObjectWriter& JsonObjectWriter::text(std::string_view name, std::string_view value) {
    return member(name, json_string(value));
}

JsonObjectWriter& JsonObjectWriter::text_or_null(std::string_view name, const std::optional<std::string>& value) {
    return value ? text(name, *value) : null(name);
}

JsonObjectWriter& JsonObjectWriter::number(std::string_view name, uint64_t value) {
    return member(name, std::to_string(value));
}

JsonObjectWriter& JsonObjectWriter::number_or_null(std::string_view name, const std::optional<uint64_t>& value) {
    return value ? number(name, *value) : null(name);
}

JsonObjectWriter& JsonObjectWriter::flag(std::string_view name, bool value) {
    return member(name, value ? "true" : "false");
}

JsonObjectWriter& JsonObjectWriter::flag_or_null(std::string_view name, const std::optional<bool>& value) {
    return value ? flag(name, *value) : null(name);
}

JsonObjectWriter& JsonObjectWriter::null(std::string_view name) { return member(name, "null"); }

JsonObjectWriter& JsonObjectWriter::texts(std::string_view name, const std::vector<std::string>& values) {
    std::string array = "[";
    for (const std::string& value : values) {
        // The opening bracket is one character, so a size over 1 means an element is already in;
        // even an empty string adds two quotes.
        if (array.size() > 1) array += ',';
        array += json_string(value);
    }
    return member(name, array + "]");
}

// Leaves `members_` untouched; without members the text is {}.
std::string JsonObjectWriter::line() const { return "{" + members_ + "}\n"; }

}  // namespace ncbridge
