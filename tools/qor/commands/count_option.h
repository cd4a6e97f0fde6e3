// The counts that options take (--limit, --count): a whole number of at least 1, checked on its
// text before CLI11 converts it, which would let a negative count wrap around.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace qor::cli {

// The count that text spells in plain decimal digits; nothing for anything else, 0 included.
inline std::optional<std::uint64_t> positive_count(std::string_view text) noexcept {
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size() || count == 0) return std::nullopt;
    return count;
}

}  // namespace qor::cli
