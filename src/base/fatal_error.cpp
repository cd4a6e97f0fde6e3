/*
 * Builds the exception's what() text as the message, a colon and the cause.
 */
#include <qor/fatal_error.h>

#include <string>

namespace qor {

FatalError::FatalError(std::string_view message, std::string_view cause)
    : std::runtime_error(std::string(message) + ": " + std::string(cause)) {}

}  // namespace qor
