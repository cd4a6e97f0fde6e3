// Plain-text tables for the human forms: columns aligned by characters, two spaces apart,
// every cell on one line.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

// text made safe for one line of a terminal, as error texts are (base/printable_text.h):
// control characters (C0, DEL and C1, so also ESC and CSI) become escapes such as \n, \t,
// \x1b or \u{9B}, the bidirectional controls and the line and paragraph separators escapes
// such as \u{202E}, and bytes that are not UTF-8 \xNN. Everything else stays as it is.
std::string printable(std::string_view text);

// printable(text) in double quotes, for a stored text inside a message.
std::string quoted_text(std::string_view text);

// printable(text), cut to at most max_chars characters; a cut text ends in "…" (counted).
std::string one_line(std::string_view text, std::size_t max_chars);

// The number of characters (code points) of valid UTF-8 text.
std::size_t char_count(std::string_view text) noexcept;

enum class Align { Left, Right };

class TextTable {
public:
    struct Column {
        std::string header;
        Align align = Align::Left;
    };

    explicit TextTable(std::vector<Column> columns);

    // One row with a cell per column; cells should be printable already.
    void add_row(std::vector<std::string> cells);

    // The header line and every row, each column as wide as its widest cell, no trailing
    // spaces.
    void write(std::ostream& out) const;
    // The same without the header line, for lists of names and values.
    void write_rows(std::ostream& out) const;

private:
    void write_lines(std::ostream& out, bool with_header) const;

    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace qor::cli
