// POSIX side of create_private_file (platform.h): one exclusive open.
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/native.h"

namespace qor::platform {

Result<PrivateCreate, std::error_code> create_private_file(const std::filesystem::path& path) {
    // O_EXCL also refuses a symbolic link at the name instead of creating its target.
    const int fd = retry_on_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR); });
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST) return PrivateCreate::Existed;
        return Failure{last_error(error)};
    }
    // Nothing was written; a failed close loses nothing.
    if (::close(fd) != 0 && errno != EINTR) return Failure{last_error()};
    return PrivateCreate::Created;
}

}  // namespace qor::platform
