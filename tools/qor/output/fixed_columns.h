// Rows printed as they are read: every column has a fixed width, so a listing of a million
// rows needs neither the rows in memory nor a first pass to measure them. A longer text is cut
// to its column's width and ends in "…"; the JSON forms are never cut.
#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output/text_table.h"

namespace qor::cli {

struct FixedColumn {
    std::string header;
    std::size_t width = 0;  // in characters; the last column is cut to it too, but not padded
    Align align = Align::Left;
};

class FixedColumns {
public:
    FixedColumns(std::ostream& out, std::vector<FixedColumn> columns);

    void write_header() const;

    // One row, a cell per column. Cells are stored texts: each is made printable
    // (text_table.h's printable) and cut to its column's width. No trailing spaces.
    void write_row(const std::vector<std::string_view>& cells) const;

    // The same lines, line feed included, appended to text instead of written, for a caller
    // that writes many rows at once (chunked_output.h).
    void append_header(std::string& text) const;
    void append_row(std::string& text, std::span<const std::string_view> cells) const;

private:
    void append_line(std::string& text, std::span<const std::string_view> cells, bool cut) const;

    std::ostream& out_;
    std::vector<FixedColumn> columns_;
    mutable std::string line_;  // one line's text, kept so that rows reuse its buffer
};

}  // namespace qor::cli
