#include "output/fixed_columns.h"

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

namespace {

// Printable ASCII, which printable() leaves as it is and in which every byte is a character:
// the usual cell, taken without a copy.
bool plain_ascii(std::string_view text) noexcept {
    for (const char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

}  // namespace

void FixedColumns::write_line(const std::vector<std::string_view>& cells, bool cut) const {
    std::string& line = line_;
    line.clear();
    std::string shown;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const FixedColumn& column = columns_[i];
        const std::string_view raw = i < cells.size() ? cells[i] : std::string_view();
        std::string_view cell = raw;
        std::size_t chars = raw.size();
        if (!cut) {
            chars = char_count(raw);
        } else if (!plain_ascii(raw) || raw.size() > column.width) {
            shown = one_line(raw, column.width);
            cell = shown;
            chars = char_count(shown);
        }
        const std::size_t padding = chars < column.width ? column.width - chars : 0;
        if (i > 0) line += "  ";
        if (column.align == Align::Right) line.append(padding, ' ');
        line += cell;
        if (column.align == Align::Left) line.append(padding, ' ');
    }
    line.erase(line.find_last_not_of(' ') + 1);
    line += '\n';
    out_ << line;
}

}  // namespace qor::cli
