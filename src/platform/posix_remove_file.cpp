// POSIX side of remove_regular_file (platform.h).
#include "platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/native.h"

namespace qor::platform {

Result<FileRemoval, std::error_code> remove_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return FileRemoval::Missing;
        return Failure{last_error()};
    }
    if (!S_ISREG(info.st_mode)) return FileRemoval::LeftAlone;
    // unlink never removes a directory, and removes a link rather than what it names, should
    // something else have taken the name since the look.
    if (::unlink(path.c_str()) == 0) return FileRemoval::Removed;
    if (errno == ENOENT) return FileRemoval::Missing;
    return Failure{last_error()};
}

}  // namespace qor::platform
