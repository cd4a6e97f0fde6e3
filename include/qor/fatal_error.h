// Fatal conditions: the library cannot go on (no usable home, a directory that cannot be
// created, a clock before 1970). Raised out of the library and never caught inside it.
#pragma once

#include <stdexcept>
#include <string_view>

namespace qor {

class FatalError : public std::runtime_error {
public:
    // what() reads: message, ": ", cause.
    FatalError(std::string_view message, std::string_view cause);
};

}  // namespace qor
