// What the --json forms share: the JSON type they are built with and how a whole value is
// written. Each command's members, names and order fixed, are in its own output file.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

namespace qor::cli {

// The command line writes its own records; the settings file has its own reader and writer.
using Json = nlohmann::ordered_json;

// value with two spaces of indentation and a line feed after it. Bytes of stored texts that
// are not UTF-8 are written as U+FFFD, since JSON text must be UTF-8; the forms keep such a
// text's bytes in a twin member beside it (json_text.h).
void write_json(std::ostream& out, const Json& value);

}  // namespace qor::cli
