/*
 * Identifies a file by its device and inode numbers together.
 */
#include <sys/stat.h>

#include "platform/platform.h"

namespace qor::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
    struct stat named {};
    // stat follows links, so a link yields its target's identity and a dangling one nullopt.
    if (::stat(path.c_str(), &named) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino)};
}

}  // namespace qor::platform
