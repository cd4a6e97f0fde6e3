// POSIX side of move_file_no_replace (platform.h).
#include "platform/platform.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/native.h"

namespace qor::platform {

Result<void, std::error_code> move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // A file system or kernel without the flag answers EINVAL or ENOSYS: the link below does it.
    if (errno != EINVAL && errno != ENOSYS) return Failure{last_error()};
#endif
    // link(2) never replaces: it fails with EEXIST when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) return Failure{last_error()};
    if (::unlink(from.c_str()) != 0) {
        const std::error_code error = last_error();
        ::unlink(to.c_str());
        return Failure{error};
    }
    return {};
}

}  // namespace qor::platform
