// JSON text for files that several features share: reading takes every text that RFC 8259's
// grammar allows and loses nothing of it (json_value.h), and writing gives one fixed form,
// byte for byte, whatever the text read.
//
// The written form: two spaces of indentation per level; a non-empty object or array opens
// at the end of its line and has each member or element on a line of its own, separated by
// commas, with the closing bracket on a line at the opening line's indentation; "key": value
// with one space after the colon; {} and [] for empty ones; no line break at the end.
// Strings escape only the quotation mark, the backslash and characters below U+0020 (\b \t
// \n \f \r, else \u00xx in lower case); everything else is written as its UTF-8 bytes, but an
// unpaired surrogate, which UTF-8 cannot carry, as its escape \udxxx in lower case. Numbers
// written without fraction or exponent are plain decimal integers and keep their text; other
// numbers use the shortest digits that read back as the same double, and keep a fraction or
// an exponent so that they stay non-integers, unless those digits would change the number's
// decimal value (beyond the range or the precision of a double): then the number keeps its
// text. A Verbatim value is written as its text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <qor/result.h>

#include "json/json_value.h"

namespace qor {

// Arrays and objects nest this deep at most in the values the reader takes apart; one that
// would be deeper is kept whole as a Verbatim value. The written form grows with the square
// of the depth, so a deeper value is not laid out anew.
inline constexpr std::size_t MAX_JSON_NESTING = 128;

// The one JSON value (RFC 8259) that text holds, optionally surrounded by space, tab, line
// feed and carriage return. Nothing when text is not valid UTF-8, starts with a byte-order
// mark, or breaks the grammar in any way (anything else around the value, comments, trailing
// commas, control characters in strings, ...). No depth or size limit of its own applies; it
// recurses no deeper than MAX_JSON_NESTING. When an object holds a key more than once, the
// last value counts and stands where the first one stood; keys are compared as decoded, so
// "\u0073ync" is the key "sync".
std::optional<JsonValue> parse_json_text(std::string_view text);

// value in the written form described above. Fails with errc::illegal_byte_sequence when a
// string or key is not generalized UTF-8 (json_value.h), and with errc::invalid_argument for
// a number whose text is not a JSON number, or arrays and objects nested deeper than
// MAX_JSON_NESTING.
Result<std::string, std::error_code> render_json_text(const JsonValue& value);

}  // namespace qor
