// The durations that options take (--lease, --for): whole seconds, written as a number with
// an optional unit: 90, 90s, 15m, 2h or 1d. Checked on the text, so that a negative value or
// one too big for the spool's seconds is refused as a usage error rather than wrapped.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qor::cli {

// The duration that text spells; nothing for any other text, or for one of more than about
// 290 thousand million years, beyond the spool's seconds.
std::optional<std::chrono::seconds> parse_duration(std::string_view text) noexcept;

}  // namespace qor::cli
