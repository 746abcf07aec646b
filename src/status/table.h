// Columns aligned for a terminal, with colour where the caller allows it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::status {

enum class Tone { plain, strong, good, warning, bad };
enum class Align { left, right };

struct Cell {
    std::string text;
    Tone tone = Tone::plain;
};

struct Column {
    std::string heading;
    Align align = Align::left;
};

class Table {
public:
    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}

    // Texts from the files pass through terminal_text first.
    void add_row(std::vector<Cell> cells);

    // The heading and the rows, two spaces between columns, no spaces at the
    // end of a line. With `colour`, the heading is bold and cells take their
    // tone's colour.
    std::string render(bool colour) const;

private:
    std::vector<Column> columns_;
    std::vector<std::vector<Cell>> rows_;
};

// `text` safe to print on a terminal: invalid UTF-8 replaced by U+FFFD and
// control characters (C0, DEL and C1, escape sequences included) by '?'.
std::string terminal_text(std::string_view text);

// `text` in the tone's colour (SGR codes) when `colour`, else as it is.
std::string painted(std::string_view text, Tone tone, bool colour);

// Whether standard output gets colour: only on a terminal, and not when
// NO_COLOR is set to anything but the empty string.
bool colour_wanted();

}  // namespace ncbridge::status
