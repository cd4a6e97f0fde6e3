// The system's own interface, for code that calls it directly: this layer's implementation
// files, and the peers, children and probes of the tests, benchmarks, fuzz targets and the
// command line's Windows sources. The library's modules above this layer never need it;
// platform.h and tcp.h are theirs.
//
// It holds
// - the system's headers, included the one way every source of the project needs them. On
//   Windows: without the min and max macros (which break std::min, std::max and
//   numeric_limits), without the rarely used parts of <windows.h>, and Winsock 2 ahead of
//   <windows.h>, which would otherwise pull in the old Winsock and clash with it; include this
//   header ahead of anything that may bring in <windows.h>. On POSIX: the socket headers;
// - SocketAddress in the system's own form and back (the socket structures are the same on
//   POSIX and Winsock; only the headers that declare them differ);
// - on POSIX, the one way from errno to an error code, the owner of a descriptor, and the one
//   way a system call survives a signal.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstring>
#include <system_error>
#include <utility>

#include <qor/result.h>

#include "platform/tcp.h"

namespace qor::platform {

// ---------------------------------------------------------------------------------------
// Socket addresses in the system's form

struct NativeSocketAddress {
    sockaddr_storage storage{};
    int length = 0;  // of the part of storage in use
    int family = 0;  // AF_INET or AF_INET6, for the socket call

    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline NativeSocketAddress to_native(const SocketAddress& address) noexcept {
    NativeSocketAddress native;
    if (address.family == SocketAddress::Family::V4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&native.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
        native.length = static_cast<int>(sizeof(sockaddr_in));
        native.family = AF_INET;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&native.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
        v6->sin6_scope_id = address.scope_id;
        native.length = static_cast<int>(sizeof(sockaddr_in6));
        native.family = AF_INET6;
    }
    return native;
}

// The SocketAddress of what the system reports (getsockname, accept).
inline SocketAddress from_native(const sockaddr_storage& storage) noexcept {
    SocketAddress address;
    if (storage.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        address.family = SocketAddress::Family::V6;
        std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
        address.port = ntohs(v6->sin6_port);
        address.scope_id = v6->sin6_scope_id;
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        address.family = SocketAddress::Family::V4;
        std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
        address.port = ntohs(v4->sin_port);
    }
    return address;
}

#ifndef _WIN32

// ---------------------------------------------------------------------------------------
// POSIX errors, descriptors and signals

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

// The one way POSIX system calls survive a signal: a call that fails with EINTR did nothing
// and is made again. Calls bounded by a deadline (poll) judge EINTR themselves, so that a
// stream of signals cannot stretch their wait.
//
// Calls call() until it returns anything but -1 with errno EINTR; returns that result, with
// errno as the last call left it.
template <class Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

#endif  // !_WIN32

}  // namespace qor::platform
