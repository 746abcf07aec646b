#include "status/table.h"

#include "base/text_escape.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace ncbridge::status {
namespace {

// Characters on the screen: one per UTF-8 sequence (terminal_text has
// made the text valid).
size_t width_of(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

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

}  // namespace

std::string terminal_text(std::string_view text) {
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
            safe += '?';
        } else {
            safe += valid[at];
        }
    }
    return safe;
}

std::string painted(std::string_view text, Tone tone, bool colour) {
    if (!colour || tone == Tone::plain || text.empty()) return std::string(text);
    return std::string(colour_code(tone)) + std::string(text) + "\x1b[0m";
}

bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && *no_colour != '\0') return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

void Table::add_row(std::vector<Cell> cells) {
    cells.resize(columns_.size());
    rows_.push_back(std::move(cells));
}

std::string Table::render(bool colour) const {
    std::vector<size_t> widths(columns_.size());
    for (size_t column = 0; column < columns_.size(); ++column) {
        widths[column] = width_of(columns_[column].heading);
        for (const auto& row : rows_) widths[column] = std::max(widths[column], width_of(row[column].text));
    }
    // The last column with any text ends the lines.
    auto render_line = [&](const std::vector<Cell>& cells) {
        size_t last = cells.size();
        while (last > 0 && cells[last - 1].text.empty()) --last;
        std::string line;
        for (size_t column = 0; column < last; ++column) {
            const Cell& cell = cells[column];
            const std::string padding(widths[column] - width_of(cell.text), ' ');
            if (column > 0) line += "  ";
            if (columns_[column].align == Align::right) line += padding;
            line += painted(cell.text, cell.tone, colour);
            if (columns_[column].align == Align::left && column + 1 < last) line += padding;
        }
        return line + "\n";
    };
    std::vector<Cell> heading;
    for (const Column& column : columns_) heading.push_back(Cell{column.heading, Tone::strong});
    std::string text = render_line(heading);
    for (const auto& row : rows_) text += render_line(row);
    return text;
}

}  // namespace ncbridge::status
