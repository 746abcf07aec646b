// What the bridge can tell of an NC program from its text alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ncbridge {

// Bytes a tape or sender puts around programs, which are not program text:
// NUL, DEL, CR, LF, space, tab and DC1 to DC4.
bool is_leader_byte(char c);

// Follows a program's text byte by byte as it arrives, as far as telling
// where the program may end: whether the byte read last stands inside a
// comment, and whether the last block, comments aside, holds an end of
// program (M2, M30 or M99, written as the controller reads them: leading
// zeros, spaces and lower case as it would) as a word of its own.
class ProgramEndReader {
public:
    void take(char c);
    bool in_comment() const { return in_comment_; }
    bool at_end_of_program() const;

private:
    void finish_word();
    bool word_is_end() const;

    bool in_comment_ = false;
    bool in_m_word_ = false;
    unsigned m_value_ = 0;
    unsigned m_digits_ = 0;
    bool block_has_words_ = false;
    bool block_ends_ = false;
    bool last_block_ends_ = false;
};

// The program number ("O1234") or name ("<NAME>") at the head of a text,
// after leader bytes and an opening '%', when it has one that is safe to show
// and to use in a file name (letters, digits, '_', '-', '.' and '+').
std::optional<std::string> program_label(std::string_view text);

}  // namespace ncbridge
