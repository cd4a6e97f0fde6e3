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

// {"home": ..., "source": ...}
Json home_json(const HomeChoice& choice);
// [{"id", "address", "pid", "started", "alive", "loopback"}, ...]; "alive" is null when the
// pid is no process id.
Json agents_json(const std::vector<AgentRow>& agents);
// ["id", ...]
Json ids_json(const std::vector<std::string>& ids);
// [{"id", "from_id", "body", "created_at", "ttl_seconds", "delivered", "deferred"}, ...]
Json spool_json(const std::vector<SpoolMessage>& messages);
// [{"owl", "perch", "messages", "undelivered", "marker"}, ...]
Json counts_json(const std::vector<PerchCount>& counts);

// value with two spaces of indentation and a line feed after it. Bytes of stored texts that
// are not UTF-8 are written as U+FFFD, since JSON text must be UTF-8.
void write_json(std::ostream& out, const Json& value);

}  // namespace qor::cli
