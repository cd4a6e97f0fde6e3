// The diagnostic form of an operating-system error, shared by fatal errors and store errors.
#pragma once

#include <string>
#include <system_error>

namespace qor {

// Its description, its kind and its code, for example:
// Not a directory (NotADirectory, os error 20).
std::string describe_error(const std::error_code& error);

}  // namespace qor
