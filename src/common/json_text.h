// Strict JSON text for files that several features share: reading keeps object members in
// document order, and writing gives one fixed form, byte for byte, whatever the text read.
//
// The written form: two spaces of indentation per level; a non-empty object or array opens
// at the end of its line and has each member or element on a line of its own, separated by
// commas, with the closing bracket on a line at the opening line's indentation; "key": value
// with one space after the colon; {} and [] for empty ones; no line break at the end.
// Strings escape only the quotation mark, the backslash and characters below U+0020 (\b \t
// \n \f \r, else \u00xx in lower case); everything else is written as its UTF-8 bytes.
// Integers are plain decimal; other numbers use the shortest digits that read back as the
// same double, and keep a fraction or an exponent so that they stay non-integers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include <qor/result.h>

namespace qor {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused on reading: the written form grows
// with the square of the depth, and such a file cannot be meant as settings.
inline constexpr std::size_t MAX_JSON_NESTING = 128;

// The one JSON value (RFC 8259) that text holds, optionally surrounded by space, tab, line
// feed and carriage return. Nothing when text is not valid UTF-8, starts with a byte-order
// mark, holds anything else around the value, comments or trailing commas, or nests deeper
// than MAX_JSON_NESTING. When an object holds a key more than once, the last value counts
// and stands where the first one stood.
std::optional<Json> parse_json_text(std::string_view text);

// value in the written form described above. Fails with errc::illegal_byte_sequence when a
// string or key is not valid UTF-8, and with errc::invalid_argument for what JSON text cannot
// hold (binary values, discarded values, infinite or NaN numbers, nesting deeper than
// MAX_JSON_NESTING).
Result<std::string, std::error_code> render_json_text(const Json& value);

}  // namespace qor
