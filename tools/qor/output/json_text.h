// Texts in the --json forms. JSON text is UTF-8, so a stored text that is not (an id, a
// sender or a body another program wrote) cannot be written as it is: its member shows it with
// U+FFFD in place of each bad byte, and a twin member beside it, the member's name followed
// by "_bytes_hex", holds every byte of it in lower-case hex. The twin is there only when the
// text is not valid UTF-8, so that the common form stays as it was; a reader that needs the
// bytes takes the twin when it is there and the text otherwise.
#pragma once

#include <string>
#include <string_view>

#include "output/json_output.h"

namespace qor::cli {

inline constexpr std::string_view BYTES_HEX_SUFFIX = "_bytes_hex";

// Two lower-case hex digits for each byte of bytes.
std::string hex_of_bytes(std::string_view bytes);

// object[name] = text, and object[name + "_bytes_hex"] beside it when text is not valid UTF-8.
void put_text(Json& object, const std::string& name, std::string_view text);

}  // namespace qor::cli
