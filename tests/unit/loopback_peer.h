// Test peers on the loopback interface only (127.0.0.1 and ::1): a listener that accepts
// and reads one connection, a peer that resets, a port on which nothing listens and a
// listener whose queue is full so that new connections hang. Every wait is bounded in time.
//
// The same peers on POSIX sockets and on Winsock: the few calls that differ are wrapped in
// the section below, and everything after it is written once.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tcp_connection.h"

namespace qor::test {

// ---------------------------------------------------------------------------------------
// What differs between POSIX sockets and Winsock

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket NO_SOCKET = INVALID_SOCKET;
using pollfd = WSAPOLLFD;

// Winsock is usable only between WSAStartup and WSACleanup, which count: each owner of a
// socket holds one start for as long as it lives.
class SocketLibrary {
public:
    SocketLibrary() noexcept {
        WSADATA data{};
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    SocketLibrary(const SocketLibrary&) = delete;
    SocketLibrary& operator=(const SocketLibrary&) = delete;
    ~SocketLibrary() {
        if (started_) ::WSACleanup();
    }

private:
    bool started_ = false;
};

inline void close_socket(NativeSocket socket) noexcept { ::closesocket(socket); }
inline int poll_sockets(pollfd* entries, unsigned long count, int timeout_ms) {
    return ::WSAPoll(entries, count, timeout_ms);
}
inline bool interrupted() { return false; }
inline NativeSocket open_socket(int domain) { return ::socket(domain, SOCK_STREAM, 0); }
inline NativeSocket accept_socket(NativeSocket listener) { return ::accept(listener, nullptr, nullptr); }
inline bool set_non_blocking(NativeSocket socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}
inline bool connect_in_progress() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
#else
using NativeSocket = int;
constexpr NativeSocket NO_SOCKET = -1;

// Nothing to start for POSIX sockets.
class SocketLibrary {};

inline void close_socket(NativeSocket socket) noexcept { ::close(socket); }
inline int poll_sockets(pollfd* entries, nfds_t count, int timeout_ms) { return ::poll(entries, count, timeout_ms); }
inline bool interrupted() { return errno == EINTR; }
inline NativeSocket open_socket(int domain) { return ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline NativeSocket accept_socket(NativeSocket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
inline bool set_non_blocking(NativeSocket socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}
inline bool connect_in_progress() { return errno == EINPROGRESS; }
#endif

// ---------------------------------------------------------------------------------------

// One socket, closed when the owner goes.
class SocketFd {
public:
    SocketFd() noexcept = default;
    explicit SocketFd(NativeSocket fd) noexcept : fd_(fd) {}
    SocketFd(SocketFd&& other) noexcept : fd_(std::exchange(other.fd_, NO_SOCKET)) {}
    SocketFd& operator=(SocketFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, NO_SOCKET);
        }
        return *this;
    }
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    ~SocketFd() { reset(); }

    // A new TCP socket of the domain (AF_INET or AF_INET6); invalid when there is none.
    static SocketFd open(int domain) {
        [[maybe_unused]] const SocketLibrary library;  // started before the call, kept by the new owner
        return SocketFd(open_socket(domain));
    }

    NativeSocket get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ != NO_SOCKET; }
    void reset() noexcept {
        if (valid()) close_socket(fd_);
        fd_ = NO_SOCKET;
    }

private:
    [[maybe_unused]] SocketLibrary library_;  // declared first: ends after the socket
    NativeSocket fd_ = NO_SOCKET;
};

// True when this system can make IPv6 sockets at all.
inline bool has_ipv6_sockets() { return SocketFd::open(AF_INET6).valid(); }

enum class LoopbackFamily { V4, V6 };

// Milliseconds left until deadline, at least 0, for poll().
inline int poll_budget(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits up to timeout for fd to report one of events; false on timeout or error.
inline bool wait_for(NativeSocket fd, short events, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll_sockets(&entry, 1, poll_budget(deadline));
        if (ready > 0) return true;
        if (ready == 0 || !interrupted()) return false;
    }
}

// A TCP socket bound to a fresh port of the loopback address of its family. With listening
// false it is bound only, so connections to its port are refused while it lives.
class LoopbackSocket {
public:
    // Nothing when the family's loopback address cannot be bound here (no IPv6, say).
    static std::optional<LoopbackSocket> bind(LoopbackFamily family, bool listening, int backlog = 16) {
        const int domain = family == LoopbackFamily::V4 ? AF_INET : AF_INET6;
        SocketFd fd = SocketFd::open(domain);
        if (!fd.valid()) return std::nullopt;
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == LoopbackFamily::V4) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
        if (listening && ::listen(fd.get(), backlog) != 0) return std::nullopt;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
        const std::uint16_t port = family == LoopbackFamily::V4
                                       ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
        return LoopbackSocket(std::move(fd), family, port);
    }

    std::uint16_t port() const noexcept { return port_; }

    // The address as the registry holds it: "127.0.0.1:port" or "[::1]:port".
    std::string address_text() const {
        return family_ == LoopbackFamily::V4 ? "127.0.0.1:" + std::to_string(port_) : "[::1]:" + std::to_string(port_);
    }

    SocketAddress address() const {
        SocketAddress address;
        if (family_ == LoopbackFamily::V4) {
            address.family = SocketAddress::Family::V4;
            address.bytes[0] = 127;
            address.bytes[3] = 1;
        } else {
            address.family = SocketAddress::Family::V6;
            address.bytes[15] = 1;
        }
        address.port = port_;
        return address;
    }

    // True when a connection waits to be accepted, after waiting up to timeout.
    bool has_pending_connection(std::chrono::milliseconds timeout) const {
        return wait_for(fd_.get(), POLLIN, timeout);
    }

    // The next connection, or an invalid descriptor when none came within timeout.
    SocketFd accept(std::chrono::milliseconds timeout) const {
        if (!has_pending_connection(timeout)) return SocketFd();
        return SocketFd(accept_socket(fd_.get()));
    }

private:
    LoopbackSocket(SocketFd fd, LoopbackFamily family, std::uint16_t port) noexcept
        : fd_(std::move(fd)), family_(family), port_(port) {}

    SocketFd fd_;
    LoopbackFamily family_;
    std::uint16_t port_;
};

// What a peer read from one connection.
struct Received {
    std::string bytes;
    bool ended = false;  // the sender closed the connection (end of stream) in time
};

// Reads until the sender closes, until limit bytes have come or until timeout has passed.
inline Received read_until_closed(const SocketFd& connection, std::chrono::milliseconds timeout,
                                  std::size_t limit = std::size_t{64} << 20) {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> buffer(std::size_t{1} << 16);
    while (received.bytes.size() <= limit) {
        if (!wait_for(connection.get(), POLLIN, std::chrono::milliseconds(poll_budget(deadline)))) break;
        const auto got = ::recv(connection.get(), buffer.data(), static_cast<int>(buffer.size()), 0);
        if (got == 0) {
            received.ended = true;
            break;
        }
        if (got < 0) {
            if (interrupted()) continue;
            break;
        }
        received.bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return received;
}

// Accepts one connection within timeout and reads it to its end; the listener is closed
// afterwards, so a sender can never stay blocked on it. Meant to run on its own thread.
inline Received accept_and_read(LoopbackSocket listener, std::chrono::milliseconds timeout) {
    const SocketFd connection = listener.accept(timeout);
    if (!connection.valid()) return {};
    return read_until_closed(connection, timeout);
}

// Closes the connection with a reset (SO_LINGER with a zero time) instead of an orderly end.
inline void close_with_reset(SocketFd connection) {
    linger option{1, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
    connection.reset();
}

// Accepts one connection within timeout and resets it at once; the listener is closed
// afterwards. True when a connection was accepted.
inline bool accept_and_reset(LoopbackSocket listener, std::chrono::milliseconds timeout) {
    SocketFd connection = listener.accept(timeout);
    if (!connection.valid()) return false;
    close_with_reset(std::move(connection));
    return true;
}

// A loopback listener whose accept queue is full, so that a further connection attempt gets
// no answer and hangs until its own time limit. Linux queues backlog + 1 connections for a
// listen backlog of 0 and drops the handshakes beyond that silently.
class FullListener {
public:
    // Nothing when the queue could not be filled within a few bounded attempts.
    static std::optional<FullListener> make() {
        auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true, 0);
        if (!listener) return std::nullopt;
        FullListener full(std::move(*listener));
        for (int attempt = 0; attempt < 8; ++attempt) {
            SocketFd filler = SocketFd::open(AF_INET);
            if (!filler.valid() || !set_non_blocking(filler.get())) return std::nullopt;
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            target.sin_port = htons(full.listener_.port());
            const int rc = ::connect(filler.get(), reinterpret_cast<sockaddr*>(&target), sizeof target);
            if (rc != 0 && !connect_in_progress()) return std::nullopt;
            const bool completed = rc == 0 || wait_for(filler.get(), POLLOUT, std::chrono::milliseconds(300));
            full.fillers_.push_back(std::move(filler));
            // The first attempt that gets no answer proves the queue full.
            if (!completed) return full;
        }
        return std::nullopt;
    }

    std::string address_text() const { return listener_.address_text(); }

private:
    explicit FullListener(LoopbackSocket listener) : listener_(std::move(listener)) {}

    LoopbackSocket listener_;
    std::vector<SocketFd> fillers_;
};

// The first four bytes of a frame: the text's length, most significant byte first.
inline std::string length_prefix(std::size_t length) {
    std::string prefix(4, '\0');
    for (int i = 0; i < 4; ++i)
        prefix[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
    return prefix;
}

}  // namespace qor::test
