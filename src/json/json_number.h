// RFC 8259's number grammar, for the reader and the writer alike:
//   number = [ minus ] int [ frac ] [ exp ]; int = zero / ( digit1-9 *DIGIT );
//   frac = "." 1*DIGIT; exp = ( "e" / "E" ) [ "-" / "+" ] 1*DIGIT.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qor {

// A JSON number's text split into its parts: sign, the digits before and after the point,
// and the exponent's text (with its sign, without the "e"), and how many bytes it spans.
struct JsonNumberParts {
    bool negative = false;
    std::string_view integer;
    std::string_view fraction;
    std::string_view exponent;
    std::size_t length = 0;
};

// The number that text starts with; nothing when text does not start with one, or when a
// point or an exponent mark is not followed by its digits. What follows the number is not
// looked at.
std::optional<JsonNumberParts> leading_json_number(std::string_view text) noexcept;

// The same for a text that must be one number and nothing else.
std::optional<JsonNumberParts> whole_json_number(std::string_view text) noexcept;

}  // namespace qor
