// Columns aligned for a terminal, with colour where the caller allows it,
// fitted to the terminal's width.
#pragma once

#include <cstddef>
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
    // Texts too long for the width are shortened in the middle ("cnc-l…e1").
    bool shrinkable = false;
};

// The width of a table when standard output is no terminal.
inline constexpr size_t default_width = 80;

class Table {
public:
    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}

    // Texts from the files pass through terminal_text first. `list` goes
    // after the last column: its items, separated by commas, as many as fit
    // on the row, the others on lines of their own under it. `notes` are
    // lines under the row, indented.
    void add_row(std::vector<Cell> cells, std::vector<std::string> list = {}, Tone list_tone = Tone::plain,
                 std::vector<std::string> notes = {});

    // The heading and the rows, two spaces between columns, no spaces at the
    // end of a line, no line wider than `width` where shrinkable columns and
    // the list allow. With `colour`, the heading is bold and cells take their
    // tone's colour.
    std::string render(bool colour, size_t width) const;

    // With a list, the heading of its column.
    void set_list_heading(std::string heading) { list_heading_ = std::move(heading); }

private:
    struct Row {
        std::vector<Cell> cells;
        std::vector<std::string> list;
        Tone list_tone;
        std::vector<std::string> notes;
    };
    std::vector<Column> columns_;
    std::string list_heading_;
    std::vector<Row> rows_;
};

// `text` safe to print on a terminal: invalid UTF-8 replaced by U+FFFD and
// control characters (C0, DEL and C1, escape sequences included) by '?'.
std::string terminal_text(std::string_view text);

// Characters on the screen: one per UTF-8 sequence.
size_t width_of(std::string_view text);

// `text` cut to `width` characters by leaving out its middle, marked "…".
std::string shortened(std::string_view text, size_t width);

// Lines of at most `width` (but at least 20) characters, broken at spaces
// where it can.
std::vector<std::string> wrapped(std::string_view text, size_t width);

// `text` in the tone's colour (SGR codes) when `colour`, else as it is.
std::string painted(std::string_view text, Tone tone, bool colour);

// Whether standard output gets colour: only on a terminal, and not when
// NO_COLOR is set to anything but the empty string.
bool colour_wanted();

// The terminal's width when standard output is one, else default_width.
size_t output_width();

}  // namespace ncbridge::status
