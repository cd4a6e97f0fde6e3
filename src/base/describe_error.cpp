/*
 * Turns a system error code into one line for failure reports: the system's own text, a kind name
 * looked up by kind_of, and the raw number. The kind comes from the portable condition, while the
 * number printed stays the original code.
 */
#include "base/describe_error.h"

#include <cerrno>
#include <string_view>

namespace qor {
namespace {

// Names a few error conditions the way a reader of a failure report recognises them.
std::string_view kind_of(const std::error_code& error) {
    const std::error_condition condition = error.default_error_condition();
    // Only generic conditions carry errno values; a number from another category could match a
    // case below by accident.
    if (condition.category() != std::generic_category()) return "Other";
    switch (condition.value()) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case EROFS: return "ReadOnlyFilesystem";
        case ENOSPC: return "StorageFull";
        case EINVAL: return "InvalidInput";
        case EINTR: return "Interrupted";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EPIPE: return "BrokenPipe";
        case ETIMEDOUT: return "TimedOut";
        default: return "Other";
    }
}

}  // namespace

std::string describe_error(const std::error_code& error) {
    return error.message() + " (" + std::string(kind_of(error)) + ", os error " + std::to_string(error.value()) + ")";
}

}  // namespace qor
