// Texts in the JSON forms of the command line and of qor mcp. JSON text is UTF-8, so a stored
// text that is not (an id, a sender or a body another program wrote) cannot be written as it
// is: its member shows it with U+FFFD in place of each bad byte, and a twin member beside it,
// the member's name followed by "_base64", holds every byte of it (RFC 4648 base64, padded).
// The twin is there only when the text is not valid UTF-8, so that the common form stays as
// it was; a reader that needs the bytes takes the twin when it is there and the text otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "output/json_output.h"

namespace qor::cli {

inline constexpr std::string_view BYTES_TWIN_SUFFIX = "_base64";

// object[name] = text, with U+FFFD for each bad byte, and object[name + "_base64"] beside it
// when text is not valid UTF-8.
void put_text(Json& object, const std::string& name, std::string_view text);

std::string base64_encode(std::string_view bytes);
// The bytes of a base64 text (padding required, no line breaks); nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qor::cli
