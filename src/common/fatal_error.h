// Fatal conditions: the library cannot go on (no usable home, a directory that cannot be
// created, a clock before 1970). Raised out of the library and never caught inside it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace qor {

class FatalError : public std::runtime_error {
public:
    // what() reads: message, ": ", cause.
    FatalError(std::string_view message, std::string_view cause);
};

// The diagnostic form of an operating-system error: its description, its kind and its code,
// for example: Not a directory (NotADirectory, os error 20).
std::string describe_error(const std::error_code& error);

}  // namespace qor
