/*
 * Finds out from the bytes of an NC program whether it may have ended and what it is called.
 * ProgramEndReader is a small state machine: take gathers an M word digit by digit, finish_word
 * adds its verdict to the current block, and a line end turns that into the verdict on the last
 * block. program_label works separately, on the head of a whole text.
 */
#include "framing/nc_program.h"

#include <algorithm>

namespace ncbridge {
namespace {

constexpr size_t max_digits = 8;
constexpr size_t max_name = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' || c == '.' ||
           c == '+';
}

}  // namespace

bool is_leader_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0 || byte == 0x7F || c == '\r' || c == '\n' || c == ' ' || c == '\t' ||
           (byte >= 0x11 && byte <= 0x14);
}

void ProgramEndReader::take(char c) {
    if (c == '\n' || c == '\r') {
        comment_ = Comment::none;
        finish_word();
        // An empty block leaves the verdict alone, so the LF of a CR LF pair or blank lines after
        // M30 do not undo it.
        if (block_has_words_) last_block_ends_ = block_ends_;
        block_has_words_ = false;
        block_ends_ = false;
        return;
    }
    if (comment_ == Comment::to_end_of_block) return;
    if (comment_ == Comment::parenthesis) {
        if (c == ')') comment_ = Comment::none;
        return;
    }
    // A space ends the word only after a digit; before one it is skipped below.
    if (in_m_word_ && m_digits_ > 0 && (c == ' ' || c == '\t')) {
        finish_word();
        return;
    }
    // The controller skips these inside a block: "M 30" is M30.
    if (is_leader_byte(c)) return;
    if (is_digit(c) && in_m_word_) {
        // The cap keeps a long run of digits from wrapping round to an end code. "M030" goes 0, 3,
        // 30.
        m_value_ = std::min(m_value_ * 10 + static_cast<unsigned>(c - '0'), 1000u);
        ++m_digits_;
        return;
    }
    if (c == '.' && in_m_word_) {
        // M30.0 is no word the controller ends a program with.
        in_m_word_ = false;
        return;
    }
    finish_word();
    if (c == '(' || c == ';') {
        comment_ = c == '(' ? Comment::parenthesis : Comment::to_end_of_block;
        return;
    }
    block_has_words_ = true;
    if (c == 'M' || c == 'm') {
        in_m_word_ = true;
        m_value_ = 0;
        m_digits_ = 0;
    }
}

bool ProgramEndReader::word_is_end() const {
    return in_m_word_ && m_digits_ > 0 && (m_value_ == 2 || m_value_ == 30 || m_value_ == 99);
}

void ProgramEndReader::finish_word() {
    // One end word is enough, wherever it stands in the block.
    block_ends_ = block_ends_ || word_is_end();
    in_m_word_ = false;
}

// Until the new block has a word, the block before it still decides.
bool ProgramEndReader::at_end_of_program() const { return block_has_words_ ? block_ends_ : last_block_ends_; }

std::optional<std::string> program_label(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_leader_byte(text[i])) ++i;
    if (i < text.size() && text[i] == '%') ++i;
    while (i < text.size() && is_leader_byte(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    if (text[i] == 'O' || text[i] == 'o') {
        size_t end = i + 1;
        while (end < text.size() && is_digit(text[end])) ++end;
        const size_t digits = end - i - 1;
        // A ninth digit gives no label rather than a shortened one that could name another
        // program.
        if (digits < 1 || digits > max_digits) return std::nullopt;
        // Lower case is evened out but zeros stay: "o0012" gives "O0012".
        std::string label(1, 'O');
        label.append(text.substr(i + 1, digits));
        return label;
    }
    if (text[i] == '<') {
        const size_t close = text.find('>', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view name = text.substr(i + 1, close - i - 1);
        if (name.empty() || name.size() > max_name || name.front() == '.') return std::nullopt;
        for (char c : name) {
            if (!is_name_char(c)) return std::nullopt;
        }
        std::string label(1, '<');
        label.append(name);
        label += '>';
        return label;
    }
    return std::nullopt;
}

}  // namespace ncbridge
