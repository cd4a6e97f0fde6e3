/*
 * Prints a table whose column widths are given up front, so no row has to wait for a later one.
 * Header and rows share write_line, but only row cells go through one_line with their column's
 * width.
 */
#include "fixed_columns.h"

#include <utility>

namespace qor::cli {

FixedColumns::FixedColumns(std::ostream& out, std::vector<FixedColumn> columns)
    : out_(out), columns_(std::move(columns)) {}

void FixedColumns::write_header() const {
    std::vector<std::string_view> headers;
    headers.reserve(columns_.size());
    for (const FixedColumn& column : columns_) headers.emplace_back(column.header);
    write_line(headers, false);
}

void FixedColumns::write_row(const std::vector<std::string_view>& cells) const { write_line(cells, true); }

void FixedColumns::write_line(const std::vector<std::string_view>& cells, bool cut) const {
    std::string line;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const FixedColumn& column = columns_[i];
        const std::string_view raw = i < cells.size() ? cells[i] : std::string_view();
        const std::string cell = cut ? one_line(raw, column.width) : std::string(raw);
        const std::size_t chars = char_count(cell);
        // Compared before subtracting because the sizes are unsigned: a 12-character header in a
        // column of 8 gets no padding, where 8 - 12 would wrap to a huge count.
        const std::string padding(chars < column.width ? column.width - chars : 0, ' ');
        if (i > 0) line += "  ";
        if (column.align == Align::Right) line += padding + cell;
        else line += cell + padding;
    }
    // On an all-blank line find_last_not_of gives npos, and npos + 1 is 0, so everything is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out_ << line << '\n';
}

}  // namespace qor::cli
