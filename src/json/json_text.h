// JSON text for files that several features share: reading takes every text that RFC 8259's
// grammar allows and loses nothing of it (json_value.h); writing gives one fixed form, byte
// for byte, whatever the text read: two spaces of indentation, one member or element per
// line, only the escapes JSON needs, numbers as the shortest text that keeps their value
// (json_text.cpp spells the form out).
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

// The one JSON value (RFC 8259) that text holds, with JSON's white space around it. Nothing
// when text is not valid UTF-8, starts with a byte-order mark or breaks the grammar in any
// way (comments, trailing commas, ...); no other limit applies. A key given more than once
// keeps its last value at its first place; keys compare as decoded ("\u0073ync" is "sync").
std::optional<JsonValue> parse_json_text(std::string_view text);

// value in the written form described above. Fails with errc::illegal_byte_sequence when a
// string or key is not generalized UTF-8 (json_value.h), and with errc::invalid_argument for
// a number whose text is not a JSON number, or arrays and objects nested deeper than
// MAX_JSON_NESTING.
Result<std::string, std::error_code> render_json_text(const JsonValue& value);

}  // namespace qor
