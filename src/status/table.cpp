/*
 * Lays out rows of text as aligned columns for a terminal, with an optional list after the last
 * column and notes beneath a row. Table::render measures the cells, narrows shrinkable columns
 * until the total fits, then writes the heading and the rows through one shared lambda. Widths are
 * counted in UTF-8 characters and taken before painted adds its codes, which take no room on the
 * screen. Cells, list items and notes are printed as given, so outside text has to pass through
 * terminal_text before add_row.
 */
#include "status/table.h"

#include "base/text_escape.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace ncbridge::status {
namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";
// A shrinkable column keeps at least this many characters.
constexpr size_t narrowest_column = 8;
// The room the list keeps on its row before columns are shortened.
constexpr size_t list_room = 20;
constexpr size_t note_indent = 2;
constexpr size_t list_indent = 4;

std::string_view colour_code(Tone tone) {
    switch (tone) {
        case Tone::plain: return "";
        case Tone::strong: return "\x1b[1m";
        case Tone::good: return "\x1b[32m";
        case Tone::warning: return "\x1b[33m";
        case Tone::bad: return "\x1b[1;31m";
    }
    return "";
}

// The first `count` characters of valid UTF-8 text, and the rest.
size_t byte_offset(std::string_view text, size_t count) {
    size_t at = 0;
    for (size_t seen = 0; at < text.size(); ++at) {
        // Continuation bytes have the form 10xxxxxx and are passed over, so the result never falls
        // inside a character. For "é1" and a count of 1 it is 2, the offset of the "1"; with fewer
        // characters than `count` it is the text's size.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            if (seen == count) break;
            ++seen;
        }
    }
    return at;
}

}  // namespace

std::vector<std::string> wrapped(std::string_view text, size_t width) {
    std::vector<std::string> lines;
    // A width of at least 20 also keeps `limit` above 0, so every pass removes some text and the
    // loop ends.
    width = std::max<size_t>(width, 20);
    while (width_of(text) > width) {
        const size_t limit = byte_offset(text, width);
        // The search includes the character just past the limit, so a word that ends exactly at
        // `width` stays on its line.
        size_t cut = text.rfind(' ', limit);
        // Without a usable space the word itself is cut at the limit. A cut at 0 would add an
        // empty line.
        if (cut == std::string_view::npos || cut == 0) cut = limit;
        lines.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
    // Empty text gives no lines at all, not one empty line.
    if (!text.empty()) lines.emplace_back(text);
    return lines;
}

size_t width_of(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string shortened(std::string_view text, size_t width) {
    const size_t length = width_of(text);
    // Below 3 there is no room for a character on both sides of the mark, so the text comes back
    // whole and wider than asked.
    if (length <= width || width < 3) return std::string(text);
    const size_t kept = width - 1;
    // The head gets the odd character: "abcdefghij" at width 6 keeps 5, 3 in front and 2 behind,
    // which gives "abc…ij".
    const size_t head = (kept + 1) / 2;
    const size_t tail = kept - head;
    return std::string(text.substr(0, byte_offset(text, head))) + std::string(ellipsis) +
           std::string(text.substr(byte_offset(text, length - tail)));
}

std::string terminal_text(std::string_view text) {
    // Repairing the text first means that a C2 byte below is the start of a two-byte character, so
    // skipping its second byte is right.
    std::string valid = with_valid_utf8(text);
    std::string safe;
    safe.reserve(valid.size());
    for (size_t at = 0; at < valid.size(); ++at) {
        const auto byte = static_cast<unsigned char>(valid[at]);
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (byte == 0xC2 && at + 1 < valid.size() && static_cast<unsigned char>(valid[at + 1]) <= 0x9F) {
            safe += '?';
            ++at;
        } else if (byte < 0x20 || byte == 0x7F) {
            // Newlines and tabs are replaced too, as either would break the alignment of a row.
            safe += '?';
        } else {
            safe += valid[at];
        }
    }
    return safe;
}

// The closing code resets all attributes, so text painted inside other painted text would end the
// outer colour early.
std::string painted(std::string_view text, Tone tone, bool colour) {
    if (!colour || tone == Tone::plain || text.empty()) return std::string(text);
    return std::string(colour_code(tone)) + std::string(text) + "\x1b[0m";
}

bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && *no_colour != '\0') return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

size_t output_width() {
    winsize size{};
    // A terminal may report 0 columns when its size is unknown; that falls back to the default as
    // well.
    if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return default_width;
}

void Table::add_row(std::vector<Cell> cells, std::vector<std::string> list, Tone list_tone,
                    std::vector<std::string> notes) {
    // render indexes the cells by column, so short rows are filled up with empty cells and surplus
    // cells are dropped.
    cells.resize(columns_.size());
    rows_.push_back(Row{std::move(cells), std::move(list), list_tone, std::move(notes)});
}

std::string Table::render(bool colour, size_t width) const {
    const bool has_list = !list_heading_.empty();
    std::vector<size_t> widths(columns_.size());
    size_t longest_item = width_of(list_heading_);
    for (size_t column = 0; column < columns_.size(); ++column) {
        widths[column] = width_of(columns_[column].heading);
        for (const Row& row : rows_) widths[column] = std::max(widths[column], width_of(row.cells[column].text));
    }
    for (const Row& row : rows_) {
        // One more for the comma that may follow the item.
        for (const std::string& item : row.list) longest_item = std::max(longest_item, width_of(item) + 1);
    }
    // Shorten the widest shrinkable column, a character at a time, until
    // the columns leave the list its room or fit the width themselves.
    auto used = [&] {
        // Two spaces follow each column. With a list the last two separate it from the columns,
        // otherwise they are not written: widths 10 and 8 use 22 with a list and 20 without.
        size_t sum = 0;
        for (size_t w : widths) sum += w + 2;
        return has_list ? sum : sum - 2;
    };
    // At width 80 a longest item of 30 reserves 20 and leaves the columns 60; a longest item of 5
    // leaves them 75.
    const size_t wanted = has_list ? width - std::min(width / 2, std::min(longest_item, list_room)) : width;
    while (used() > wanted) {
        size_t widest = columns_.size();
        for (size_t column = 0; column < columns_.size(); ++column) {
            // A column never gets narrower than its heading, so headings are not shortened.
            const size_t floor = std::max(narrowest_column, width_of(columns_[column].heading));
            if (columns_[column].shrinkable && widths[column] > floor &&
                (widest == columns_.size() || widths[column] > widths[widest])) {
                widest = column;
            }
        }
        // Nothing is left to shrink, so the lines may be wider than `width`.
        if (widest == columns_.size()) break;
        --widths[widest];
    }
    const size_t list_start = used();
    const size_t list_width = width > list_start ? width - list_start : 0;

    auto render_cells = [&](const std::vector<Cell>& cells, std::string list_text, Tone list_tone) {
        // Trailing empty cells are left out to avoid spaces at the line's end, unless a list
        // follows that has to start at its own position.
        size_t last = cells.size();
        while (last > 0 && cells[last - 1].text.empty()) --last;
        const bool with_list = !list_text.empty();
        if (with_list) last = cells.size();
        std::string line;
        for (size_t column = 0; column < last; ++column) {
            const std::string text = columns_[column].shrinkable ? shortened(cells[column].text, widths[column])
                                                                 : cells[column].text;
            // Measured on the bare text, since colour codes would count as characters.
            const std::string padding(widths[column] - std::min(widths[column], width_of(text)), ' ');
            if (column > 0) line += "  ";
            if (columns_[column].align == Align::right) line += padding;
            line += painted(text, cells[column].tone, colour);
            if (columns_[column].align == Align::left && (column + 1 < last || with_list)) line += padding;
        }
        if (with_list) line += "  " + painted(list_text, list_tone, colour);
        return line + "\n";
    };

    std::vector<Cell> heading;
    for (const Column& column : columns_) heading.push_back(Cell{column.heading, Tone::strong});
    std::string text = render_cells(heading, list_heading_, Tone::strong);
    for (const Row& row : rows_) {
        // The list's items, as many to a line as fit; when one is wider than
        // the column, all go under the row, indented.
        const bool beneath = std::any_of(row.list.begin(), row.list.end(),
                                         [&](const std::string& item) { return width_of(item) + 1 > list_width; });
        const size_t room = beneath ? width - list_indent : list_width;
        std::vector<std::string> lines;
        for (size_t i = 0; i < row.list.size(); ++i) {
            const std::string item = row.list[i] + (i + 1 < row.list.size() ? "," : "");
            // `room` may be used up exactly, because the item already carries its comma.
            if (!lines.empty() && width_of(lines.back()) + 1 + width_of(item) <= room) {
                lines.back() += " " + item;
            } else {
                for (std::string& part : wrapped(item, room)) lines.push_back(std::move(part));
            }
        }
        std::vector<std::string> under;
        // A moved-from vector has no promised content; clearing it makes the checks on `lines`
        // below reliable.
        if (beneath) under = std::move(lines), lines.clear();
        text += render_cells(row.cells, lines.empty() ? "" : lines.front(), row.list_tone);
        // The first line already stands on the row itself.
        for (size_t i = 1; i < lines.size(); ++i) {
            text += std::string(list_start, ' ') + painted(lines[i], row.list_tone, colour) + "\n";
        }
        for (const std::string& line : under) {
            text += std::string(list_indent, ' ') + painted(line, row.list_tone, colour) + "\n";
        }
        for (const std::string& note : row.notes) {
            for (const std::string& part : wrapped(note, width - note_indent)) {
                text += std::string(note_indent, ' ') + part + "\n";
            }
        }
    }
    return text;
}

}  // namespace ncbridge::status
