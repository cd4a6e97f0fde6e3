#include "platform/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_retry.h"

namespace qor::platform {

Result<PrivateCreate, std::error_code> create_private_file(const std::filesystem::path& path) {
    // O_EXCL also refuses a symbolic link at the name instead of creating its target.
    const int fd = retry_on_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR); });
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST) return PrivateCreate::Existed;
        return Failure{std::error_code(error, std::generic_category())};
    }
    // Nothing was written; a failed close loses nothing.
    if (::close(fd) != 0 && errno != EINTR) return Failure{std::error_code(errno, std::generic_category())};
    return PrivateCreate::Created;
}

}  // namespace qor::platform
