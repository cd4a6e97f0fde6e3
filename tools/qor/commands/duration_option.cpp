/*
 * Reads an option's text as digits plus at most one unit letter, and gives nullopt for any other
 * form or too large a value.
 */
#include "commands/duration_option.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace qor::cli {

std::optional<std::chrono::seconds> parse_duration(std::string_view text) noexcept {
    std::int64_t count = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, count);
    // Empty text already sets error, so front() has a character to read; from_chars accepts a
    // minus sign, hence the test of count.
    if (error != std::errc() || stop == text.data() || count < 0 || text.front() == '+') return std::nullopt;
    std::int64_t unit = 1;
    if (stop != end) {
        if (stop + 1 != end) return std::nullopt;
        switch (*stop) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
            default: return std::nullopt;
        }
    }
    // Kept well below the largest second, so that now plus the duration cannot overflow.
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 4;
    // Dividing the limit avoids overflow in the test itself; 2h passes as 2 times 3600, 7200
    // seconds.
    if (count > LIMIT / unit) return std::nullopt;
    return std::chrono::seconds(count * unit);
}

}  // namespace qor::cli
