// Texts made safe to print: stored texts and error messages can hold any bytes, and a
// terminal obeys some of them (line breaks, ESC and CSI sequences, 0x9b as CSI on 8-bit
// terminals, the bidirectional controls that reorder what is shown) and shows others as
// nothing at all (a zero width space, a soft hyphen), so that two ids can look alike.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// text on one line that a terminal shows as it is, every character that steers the terminal
// or the line, or that may show as nothing, written as an escape:
//   - line feed, carriage return and tab as \n, \r and \t; the other C0 controls and DEL as
//     \xNN (two lowercase hexadecimal digits);
//   - each byte that is not part of valid UTF-8 as \xNN;
//   - the C1 controls (U+0080 to U+009F), the line and paragraph separators (U+2028,
//     U+2029), and every format character (general category Cf) and default-ignorable
//     code point of Unicode 15.1, the bidirectional controls among them (the zero width
//     characters U+200B to U+200F, U+202A to U+202E, U+2060 to U+206F, U+FEFF, U+00AD,
//     the fillers, the variation selectors, the tags U+E0000 to U+E0FFF, ...) as \u{XXXX},
//     the code point in uppercase hexadecimal without leading zeros (\u{9B}, \u{202E},
//     \u{E0041}).
// Everything else, all other valid UTF-8 included, stays as it is. A backslash is not
// escaped: the result is for reading, not for reading back.
std::string printable_text(std::string_view text);

}  // namespace qor
