// UTF-8 validation and decoding (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF), with generalized UTF-8 (WTF-8), which also takes the three-byte forms of U+D800
// to U+DFFF, where a caller asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

bool is_valid_utf8(std::string_view text) noexcept;

// The length of the UTF-8 sequence that text starts with, or 0 when its first bytes are not
// one (or text is empty). With allow_surrogates, the three-byte forms of U+D800 to U+DFFF
// count as sequences too, as in generalized UTF-8 (WTF-8).
std::size_t utf8_sequence_length(std::string_view text, bool allow_surrogates) noexcept;

// How much of one sequence text starts with (not empty): the whole sequence (complete), or,
// when it breaks off, the longest start of a sequence it holds, at least one byte: the part
// that Unicode's "maximal subpart" practice replaces with one U+FFFD.
struct Utf8Prefix {
    std::size_t length;
    bool complete;
};
Utf8Prefix scan_utf8_sequence(std::string_view text, bool allow_surrogates) noexcept;

// The code point of the sequence that text starts with and the sequence's length in bytes;
// nothing where utf8_sequence_length gives 0.
struct Utf8CodePoint {
    std::uint32_t code_point;
    std::size_t length;
};
std::optional<Utf8CodePoint> decode_utf8_sequence(std::string_view text, bool allow_surrogates) noexcept;

// Appends code_point (at most U+10FFFF) in UTF-8's encoding form. A surrogate gets its
// three-byte form, which is generalized UTF-8 rather than UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace qor
