/*
 * Makes stored text printable and lays out tables aligned by code points rather than bytes.
 * TextTable only collects rows in add_row; write and write_rows share write_lines, which measures
 * everything first and then prints.
 */
#include "output/text_table.h"

#include <algorithm>

#include "base/printable_text.h"

namespace qor::cli {
namespace {

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
constexpr std::string_view COLUMN_GAP = "  ";

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so counting the others counts
// characters.
bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string printable(std::string_view text) { return printable_text(text); }

std::string quoted_text(std::string_view text) {
    // Appended piece by piece: "\"" + printable(text) trips a false -Wrestrict in g++ 12 at -O2.
    std::string result = "\"";
    result += printable(text);
    result += '"';
    return result;
}

std::string one_line(std::string_view text, std::size_t max_chars) {
    const std::string shown = printable(text);
    // A max_chars of 0 means no limit.
    if (char_count(shown) <= max_chars || max_chars == 0) return shown;
    // Keep max_chars - 1 characters and make room for the ellipsis.
    std::size_t end = 0;
    // With max_chars 4, "abcdef" keeps "abc" before the ellipsis; with 1 only the ellipsis is
    // left. The inner loop takes a character's remaining bytes, so none is split.
    for (std::size_t kept = 0; end < shown.size() && kept + 1 < max_chars; ++kept) {
        ++end;
        while (end < shown.size() && is_continuation(static_cast<unsigned char>(shown[end]))) ++end;
    }
    return shown.substr(0, end) + std::string(ELLIPSIS);
}

std::size_t char_count(std::string_view text) noexcept {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return !is_continuation(static_cast<unsigned char>(c));
    }));
}

TextTable::TextTable(std::vector<Column> columns) : columns_(std::move(columns)) {}

void TextTable::add_row(std::vector<std::string> cells) {
    // Short rows gain empty cells and extra cells are dropped, so indexing widths by cell stays in
    // range.
    cells.resize(columns_.size());
    rows_.push_back(std::move(cells));
}

void TextTable::write(std::ostream& out) const { write_lines(out, true); }

void TextTable::write_rows(std::ostream& out) const { write_lines(out, false); }

void TextTable::write_lines(std::ostream& out, bool with_header) const {
    std::vector<std::size_t> widths;
    for (const Column& column : columns_) widths.push_back(with_header ? char_count(column.header) : 0);
    for (const auto& row : rows_)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], char_count(row[i]));

    const auto write_line = [&](const auto& cell_of) {
        std::string line;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const std::string& cell = cell_of(i);
            // Cannot go below zero, as widths[i] is the maximum over every cell printed.
            const std::string padding(widths[i] - char_count(cell), ' ');
            if (i > 0) line += COLUMN_GAP;
            if (columns_[i].align == Align::Right) line += padding + cell;
            else line += cell + padding;
        }
        // For a line of spaces only, npos + 1 is 0 and the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    };
    if (with_header) write_line([&](std::size_t i) -> const std::string& { return columns_[i].header; });
    for (const auto& row : rows_) write_line([&](std::size_t i) -> const std::string& { return row[i]; });
}

}  // namespace qor::cli
