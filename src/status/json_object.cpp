/*
 * Reads one flat JSON object from a text into a map of names to plain values. A single cursor,
 * at_, moves forward over text_, and the methods of Parser share it: each takes what it recognises
 * and leaves the cursor behind it. object() drives the parse, asking string() for a name and
 * value() for what follows the colon. A failure comes back as an empty optional and ends the whole
 * parse, because the cursor is not put back to where the failed piece began.
 */
#include "status/json_object.h"

#include "base/utf8.h"

#include <cstdint>

namespace ncbridge::status {
namespace {

// Holds only a view, so the text must outlive the parser, and one parser serves one parse. The
// methods rely on at_ staying at or below text_.size(): substr throws beyond it, and the
// subtraction in hex4() would wrap.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<JsonObject> object() {
        JsonObject members;
        skip_space();
        if (!take('{')) return std::nullopt;
        skip_space();
        if (take('}')) return finished(std::move(members));
        for (;;) {
            skip_space();
            // After a comma the loop comes back here and needs another name, so {"a":1,} fails at
            // the brace.
            std::optional<std::string> name = string();
            if (!name) return std::nullopt;
            skip_space();
            if (!take(':')) return std::nullopt;
            skip_space();
            std::optional<JsonValue> member = value();
            if (!member) return std::nullopt;
            members[*name] = std::move(*member);
            skip_space();
            if (take('}')) return finished(std::move(members));
            if (!take(',')) return std::nullopt;
        }
    }

private:
    // Both ways out of object() pass here, so that {"a":1} x is refused while white space at the
    // end is not.
    std::optional<JsonObject> finished(JsonObject members) {
        skip_space();
        if (at_ != text_.size()) return std::nullopt;
        return members;
    }

    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // substr cuts off at the end of the text, so a rest that is too short just compares unequal.
    // Nothing checks what follows the word: in nullx the x is left for object(), which wants a
    // comma or a brace there.
    bool take_word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    std::optional<JsonValue> value() {
        if (at_ >= text_.size()) return std::nullopt;
        const char first = text_[at_];
        if (first == '"') {
            std::optional<std::string> text = string();
            if (!text) return std::nullopt;
            return JsonValue{JsonValue::Type::string, std::move(*text)};
        }
        if (take_word("null")) return JsonValue{JsonValue::Type::null, {}};
        if (take_word("true")) return JsonValue{JsonValue::Type::boolean, "true"};
        if (take_word("false")) return JsonValue{JsonValue::Type::boolean, "false"};
        // Whatever is left must be a number. A nested object or array ends here too, since
        // number() finds no digit at its bracket.
        return number();
    }

    bool digits() {
        const size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > start;
    }

    std::optional<JsonValue> number() {
        const size_t start = at_;
        take('-');
        // A leading 0 stands alone: for 012 the number ends after the 0, and object() then refuses
        // the 1.
        if (take('0')) {
            // No leading zeros.
        } else if (!digits()) {
            return std::nullopt;
        }
        if (take('.') && !digits()) return std::nullopt;
        if (take('e') || take('E')) {
            // The minus is tried only when there is no plus, so 1e+-5 fails for want of digits.
            if (!take('+')) take('-');
            if (!digits()) return std::nullopt;
        }
        // The number stays text, so no digits are lost and no range applies: -1.50e3 is kept just
        // so.
        return JsonValue{JsonValue::Type::number, std::string(text_.substr(start, at_ - start))};
    }

    // Reads four hex digits, each shifting the earlier ones up by four bits: 00e9 gives 0xE9.
    std::optional<uint32_t> hex4() {
        if (text_.size() - at_ < 4) return std::nullopt;
        uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<uint32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return code;
    }

    // Spreads the bits over one to four bytes, six in each byte after the first: 0x20AC becomes E2
    // 82 AC. It expects no surrogate and nothing above 0x10FFFF, which escaped_code_point()
    // ensures.
    static void append_utf8(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // A \u escape; a surrogate must come in a pair.
    std::optional<uint32_t> escaped_code_point() {
        std::optional<uint32_t> code = hex4();
        if (!code) return std::nullopt;
        if (*code >= 0xDC00 && *code <= 0xDFFF) return std::nullopt;
        if (*code < 0xD800 || *code > 0xDBFF) return code;
        if (!take_word("\\u")) return std::nullopt;
        std::optional<uint32_t> low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
        // Each half brings ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }

    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return out;
            }
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and be
            // refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                // Copies a whole UTF-8 sequence at a time; a length of 0 refuses the text.
                const size_t length = valid_sequence_length(text_.substr(at_));
                if (length == 0) return std::nullopt;
                out.append(text_.substr(at_, length));
                at_ += length;
                continue;
            }
            ++at_;
            if (at_ >= text_.size()) return std::nullopt;
            const char escape = text_[at_++];
            switch (escape) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::optional<uint32_t> code = escaped_code_point();
                    if (!code) return std::nullopt;
                    append_utf8(out, *code);
                    break;
                }
                default: return std::nullopt;
            }
        }
        // The text ended before the closing quote, as in a line cut short.
        return std::nullopt;
    }

    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace

std::optional<JsonObject> parse_flat_json_object(std::string_view text) { return Parser(text).object(); }

}  // namespace ncbridge::status
