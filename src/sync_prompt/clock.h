// The range of the time text (clock.cpp, format_rfc3339): RFC 3339 with four-digit years.
#pragma once

#include <cstdint>

namespace qor {

// The first second the four-digit year of the time text cannot hold: 10000-01-01T00:00:00Z.
inline constexpr std::int64_t FIRST_SECOND_OF_YEAR_10000 = 253402300800;

// True for the whole seconds since 1970-01-01T00:00:00Z that have a time text: from that
// second to the last one of the year 9999.
constexpr bool has_time_text(std::int64_t seconds_since_epoch) noexcept {
    return seconds_since_epoch >= 0 && seconds_since_epoch < FIRST_SECOND_OF_YEAR_10000;
}

}  // namespace qor
