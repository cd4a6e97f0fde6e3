// The POSIX side's one way from errno to an error code, and the one owner of a descriptor
// that the platform sources hold for a few steps.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <qor/result.h>

namespace qor::platform {

inline std::error_code last_error(int error = errno) { return {error, std::system_category()}; }

// Owns a descriptor while it is held; closed by the destructor unless released.
class UniqueFd {
public:
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Hands the descriptor to a new owner.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports the error, which a destructor would have to drop.
    Result<void, std::error_code> close() noexcept {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return last_error();
        return {};
    }

private:
    int fd_;
};

}  // namespace qor::platform
