// SocketAddress in the system's own form and back, for the sockets of either platform. The
// socket structures are the same on POSIX and Winsock; only the headers that declare them
// differ.
#pragma once

#ifdef _WIN32
#include "platform/windows_prelude.h"
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/tcp_connection.h"

namespace qor::platform {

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

}  // namespace qor::platform
