// Message texts in JSON, which holds only Unicode text: a body or sender id that is valid
// UTF-8 goes as it is; any other gets a text with each invalid byte as U+FFFD beside an
// escaped twin, "<name>_base64", which holds the bytes exactly (RFC 4648 base64).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "output/json_output.h"

namespace qor::cli {

// Sets object[name] to text, and object[name + "_base64"] to its bytes when text is not valid
// UTF-8.
void put_text(Json& object, const std::string& name, std::string_view text);

std::string base64_encode(std::string_view bytes);
// The bytes of a base64 text (padding required, no line breaks); nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qor::cli
