// The texts of a long listing appended in place: the same bytes as one_line (text_table.h),
// stored_time_text (base/time_text.h) and a JSON string as json_output.h writes it, without a
// string made for each cell. Each takes the common case (printable ASCII, a text with nothing
// to escape) on a short road of its own and hands every other text to the general one; the
// times are computed here, in whole seconds, for every year from 1970 to 9999.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor::cli {

// True when every byte of text is printable ASCII (0x20 to 0x7E): a text that printable()
// leaves as it is and in which every byte is one character.
bool is_printable_ascii(std::string_view text) noexcept;

// is_valid_utf8 (base/utf8.h), with a text of ASCII alone taken without decoding it.
bool is_utf8_text(std::string_view text) noexcept;

// Appends one_line(text, max_chars) to out and gives its number of characters.
std::size_t append_one_line(std::string& out, std::string_view text, std::size_t max_chars);

// Appends stored_time_text(seconds_since_epoch) to out.
void append_stored_time(std::string& out, std::int64_t seconds_since_epoch);

// append_stored_time for the rows of a listing, which come in time order and so mostly share
// their day with the row before: the date of the last day is kept.
class StoredTimeAppender {
public:
    void append(std::string& out, std::int64_t seconds_since_epoch);

private:
    std::int64_t day_ = -1;  // the day since 1970 that date_ names; none at first
    char date_[11] = {};     // "2026-01-31T"
};

// Appends the decimal digits of value (a minus sign first when negative).
void append_integer(std::string& out, std::int64_t value);

// Appends text as a JSON string, quotes included, escaped as json_output.h's writer escapes it:
// the quote, the backslash, \b, \f, \n, \r, \t, the other controls below 0x20 as \u00XX in
// lowercase, everything else as it is. REQUIRES: text is valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qor::cli
