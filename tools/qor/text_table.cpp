/*
 * Makes text fit to show on a terminal and lays rows of it out in aligned columns. Widths and
 * limits count code points through char_count(), not bytes. The table keeps its rows until it is
 * written, because a column's width is known only once its cells have been measured. It writes
 * cells as they are given, so text that may hold control characters goes through printable() or
 * one_line() first.
 */
#include "text_table.h"

#include <algorithm>

#include "base/utf8.h"

namespace qor::cli {
namespace {

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
constexpr std::string_view COLUMN_GAP = "  ";

void append_hex_digits(std::string& out, unsigned char byte) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0f];
}

void append_hex_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    append_hex_digits(out, byte);
}

void append_control(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_hex_escape(out, byte);
    }
}

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

// A backslash in the text passes unchanged, so the result is for reading and can't be turned back
// into the original bytes.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_sequence_length(text.substr(i), /*allow_surrogates=*/false);
        if (length == 1) {
            if (lead < 0x20 || lead == 0x7F) append_control(out, lead);
            else out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Only this one byte is escaped and decoding starts afresh at the next, so good text after
        // a bad byte still shows.
        if (length == 0) {
            append_hex_escape(out, lead);
            ++i;
            continue;
        }
        const std::string_view sequence = text.substr(i, length);
        // U+0080 to U+009F: the C1 controls, which terminals obey as CSI and the like.
        if (lead == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0) {
            out += "\\u00";
            append_hex_digits(out, static_cast<unsigned char>(sequence[1]));
        } else {
            out += sequence;
        }
        i += length;
    }
    return out;
}

// Escapes first and cuts afterwards, so the limit holds for what is shown; a limit of 0 means
// none. With a limit of 4, "abcdef" becomes "abc" and the ellipsis.
std::string one_line(std::string_view text, std::size_t max_chars) {
    const std::string shown = printable(text);
    if (char_count(shown) <= max_chars || max_chars == 0) return shown;
    // Keep max_chars - 1 characters and make room for the ellipsis.
    std::size_t end = 0;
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
    // Fills a short row with empty cells and drops surplus ones; write_lines() indexes widths by
    // cell and relies on this.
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
            // The unsigned subtraction can't wrap: widths[i] is at least as wide as each cell
            // written, the header included when it is shown.
            const std::string padding(widths[i] - char_count(cell), ' ');
            if (i > 0) line += COLUMN_GAP;
            if (columns_[i].align == Align::Right) line += padding + cell;
            else line += cell + padding;
        }
        // On a line of blanks the search gives npos, and npos + 1 wraps to 0, so the whole line is
        // erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    };
    if (with_header) write_line([&](std::size_t i) -> const std::string& { return columns_[i].header; });
    for (const auto& row : rows_) write_line([&](std::size_t i) -> const std::string& { return row[i]; });
}

}  // namespace qor::cli
