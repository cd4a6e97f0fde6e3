// The --json forms of the commands. Member names and order are fixed; stored values keep
// their SQLite type (an integer stays a number, a text a string, NULL null).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <qor/delivery.h>

#include "records.h"

namespace qor::cli {

// The command line writes its own records; the settings file has its own reader and writer.
using Json = nlohmann::ordered_json;

// {"route": "live"} or {"route": "spooled"}
Json route_json(DeliveryRoute route);

// value with two spaces of indentation and a line feed after it. Bytes of stored texts that
// are not UTF-8 are written as U+FFFD, since JSON text must be UTF-8.
void write_json(std::ostream& out, const Json& value);

}  // namespace qor::cli
