/*
 * Lays cells out in padded columns, two spaces apart. Header and rows share append_line, which
 * adds one line to the end of the given text. The write methods build that line in line_, which
 * they clear first, so two threads must not write through one object at once.
 */
#include "output/fixed_columns.h"

#include <utility>

#include "output/listing_text.h"

namespace qor::cli {

FixedColumns::FixedColumns(std::ostream& out, std::vector<FixedColumn> columns)
    : out_(out), columns_(std::move(columns)) {}

void FixedColumns::write_header() const {
    line_.clear();
    append_header(line_);
    out_ << line_;
}

void FixedColumns::write_row(const std::vector<std::string_view>& cells) const {
    line_.clear();
    append_row(line_, cells);
    out_ << line_;
}

void FixedColumns::append_header(std::string& text) const {
    std::vector<std::string_view> headers;
    headers.reserve(columns_.size());
    for (const FixedColumn& column : columns_) headers.emplace_back(column.header);
    append_line(text, headers, false);
}

void FixedColumns::append_row(std::string& text, std::span<const std::string_view> cells) const {
    append_line(text, cells, true);
}

void FixedColumns::append_line(std::string& text, std::span<const std::string_view> cells, bool cut) const {
    const std::size_t line_start = text.size();
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const FixedColumn& column = columns_[i];
        // A row with too few cells gets empty ones, and cells past the last column are ignored.
        const std::string_view raw = i < cells.size() ? cells[i] : std::string_view();
        if (i > 0) text += "  ";
        const std::size_t cell_start = text.size();
        std::size_t chars = 0;
        // In printable ASCII a byte is a character, so the size is the width: "1234" in a column
        // of 10 gets 6 spaces.
        if (cut && column.align == Align::Right && raw.size() <= column.width && is_printable_ascii(raw)) {
            // The usual right-aligned cell, a number: its padding goes first, measured at once.
            text.append(column.width - raw.size(), ' ');
            text += raw;
            continue;
        }
        if (cut) {
            chars = append_one_line(text, raw, column.width);
        } else {
            text += raw;
            chars = char_count(raw);
        }
        // A header is not cut and may be wider than its column; the unsigned subtraction would
        // then wrap.
        const std::size_t padding = chars < column.width ? column.width - chars : 0;
        // The padding is inserted before the cell afterwards, because its length is known only
        // once it is appended.
        if (column.align == Align::Right) text.insert(cell_start, padding, ' ');
        else text.append(padding, ' ');
    }
    // No trailing spaces, within this line only.
    std::size_t end = text.size();
    while (end > line_start && text[end - 1] == ' ') --end;
    text.resize(end);
    text += '\n';
}

}  // namespace qor::cli
