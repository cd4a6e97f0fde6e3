// The time text of the stores and the settings: RFC 3339 in UTC with whole seconds and the
// suffix Z, 20 characters (2026-01-31T09:15:00Z). Pure formatting, for every layer above.
#pragma once

#include <chrono>
#include <string>

namespace qor {

// time as RFC 3339 in UTC, the fraction of a second dropped. Raises qor::FatalError for a time
// before 1970-01-01T00:00:00Z or after the year 9999, which the text cannot hold.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace qor
