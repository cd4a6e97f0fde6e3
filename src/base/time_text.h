// The time text of the stores and the settings: RFC 3339 in UTC with whole seconds and the
// suffix Z, 20 characters (2026-01-31T09:15:00Z). Pure formatting, for every layer above.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qor {

// The first second the four-digit year of the time text cannot hold: 10000-01-01T00:00:00Z.
inline constexpr std::int64_t FIRST_SECOND_OF_YEAR_10000 = 253402300800;

// True for the whole seconds since 1970-01-01T00:00:00Z that have a time text: from that
// second to the last one of the year 9999.
constexpr bool has_time_text(std::int64_t seconds_since_epoch) noexcept {
    return seconds_since_epoch >= 0 && seconds_since_epoch < FIRST_SECOND_OF_YEAR_10000;
}

// time as RFC 3339 in UTC, the fraction of a second dropped. Raises qor::FatalError for a time
// before 1970-01-01T00:00:00Z or after the year 9999, which the text cannot hold.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// A stored time in whole seconds since 1970, for a person: its time text when it has one
// (has_time_text), else the number itself. Never raises.
std::string stored_time_text(std::int64_t seconds_since_epoch);

}  // namespace qor
