// The ASCII character classes that the texts of the system's files and addresses use,
// independent of the C locale.
#pragma once

namespace qor {

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace qor
