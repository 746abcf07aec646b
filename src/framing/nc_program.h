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
// zeros, spaces between the M and its number and lower case as it would)
// as a complete word of its own.
//
// One comment rule for every text, framed by '%' or not: a comment runs from
// '(' to ')', or from ';' to the end of its block (as CAM output writes
// them: "G0 X0 ; 50% FEED"), and at the latest to the end of its block, so
// a '(' never closed cannot hide the rest of the text.
//
// An end word counts once something follows that cannot continue its
// number: a space, another word, a comment, an end of block. "M2" may still
// become "M29" when the rest of the word comes after a pause.
class ProgramEndReader {
public:
    void take(char c);
    bool in_comment() const { return comment_ != Comment::none; }
    // The last block holds a complete end word.
    bool at_end_of_program() const;
    // The last block holds an end word, complete or the very last thing
    // read: it ends the program if nothing more ever comes.
    bool ends_if_nothing_follows() const { return at_end_of_program() || word_is_end(); }

private:
    enum class Comment { none, parenthesis, to_end_of_block };
    void finish_word();
    bool word_is_end() const;

    Comment comment_ = Comment::none;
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
