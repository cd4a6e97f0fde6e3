// Peers on the loopback interface only (127.0.0.1 and ::1), for the unit, Windows and
// benchmark code: a listener that accepts and reads one connection, a peer that resets, a
// port on which nothing listens, a listener whose queue is full so that new connections hang,
// and a sink that drains every connection on a thread of its own. Every wait is bounded.
//
// The same peers on POSIX sockets and on Winsock: the few calls that differ are wrapped in
// the section below, and everything after it is written once.
#pragma once

#ifdef _WIN32
#include "platform/native.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tcp.h"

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
    bool started() const noexcept { return started_; }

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
inline bool set_receive_timeout(NativeSocket socket, std::chrono::milliseconds timeout) {
    const DWORD ms = static_cast<DWORD>(timeout.count());
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}
#else
using NativeSocket = int;
constexpr NativeSocket NO_SOCKET = -1;

// Nothing to start for POSIX sockets.
class SocketLibrary {
public:
    bool started() const noexcept { return true; }
};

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
inline bool set_receive_timeout(NativeSocket socket, std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval limit{};
    limit.tv_sec = static_cast<decltype(limit.tv_sec)>(seconds.count());
    limit.tv_usec = static_cast<decltype(limit.tv_usec)>((timeout - seconds).count() * 1000);
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}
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
bool has_ipv6_sockets();

enum class LoopbackFamily { V4, V6 };

// Milliseconds left until deadline, at least 0, for poll().
int poll_budget(std::chrono::steady_clock::time_point deadline);

// Waits up to timeout for fd to report one of events; false on timeout or error.
bool wait_for(NativeSocket fd, short events, std::chrono::milliseconds timeout);

// A TCP socket bound to a fresh port of the loopback address of its family. With listening
// false it is bound only, so connections to its port are refused while it lives.
class LoopbackSocket {
public:
    // Nothing when the family's loopback address cannot be bound here (no IPv6, say).
    static std::optional<LoopbackSocket> bind(LoopbackFamily family, bool listening, int backlog = 16);

    std::uint16_t port() const noexcept { return port_; }

    // The address as the registry holds it: "127.0.0.1:port" or "[::1]:port".
    std::string address_text() const;

    // The address as the platform layer takes it.
    platform::SocketAddress address() const;

    // True when a connection waits to be accepted, after waiting up to timeout.
    bool has_pending_connection(std::chrono::milliseconds timeout) const;

    // The next connection, or an invalid descriptor when none came within timeout.
    SocketFd accept(std::chrono::milliseconds timeout) const;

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
Received read_until_closed(const SocketFd& connection, std::chrono::milliseconds timeout,
                           std::size_t limit = std::size_t{64} << 20);

// Accepts one connection within timeout and reads it to its end; the listener is closed
// afterwards, so a sender can never stay blocked on it. Meant to run on its own thread.
Received accept_and_read(LoopbackSocket listener, std::chrono::milliseconds timeout);

// Closes the connection with a reset (SO_LINGER with a zero time) instead of an orderly end.
void close_with_reset(SocketFd connection);

// Accepts one connection within timeout and resets it at once; the listener is closed
// afterwards. True when a connection was accepted.
bool accept_and_reset(LoopbackSocket listener, std::chrono::milliseconds timeout);

// Accepts one connection within timeout, waits (as long again at most) for its first byte and
// then resets it. A sender that has written has seen its connection complete, so the reset
// fails its write, never its connect. True when a byte came before the reset.
bool accept_and_reset_once_written(LoopbackSocket listener, std::chrono::milliseconds timeout);

// A loopback listener whose accept queue is full, so that a further connection attempt gets
// no answer and hangs until its own time limit. Linux queues backlog + 1 connections for a
// listen backlog of 0 and drops the handshakes beyond that silently.
class FullListener {
public:
    // Nothing when the queue could not be filled within a few bounded attempts.
    static std::optional<FullListener> make();

    std::string address_text() const { return listener_.address_text(); }

private:
    explicit FullListener(LoopbackSocket listener) : listener_(std::move(listener)) {}

    LoopbackSocket listener_;
    std::vector<SocketFd> fillers_;
};

// Listens on 127.0.0.1 on a free port and, on a thread of its own, accepts one connection at
// a time and reads it to its end (or until it has been silent for 30 s); then the next. For
// senders measured over many connections.
class LoopbackSink {
public:
    // Throws std::runtime_error when it cannot listen.
    LoopbackSink();
    LoopbackSink(const LoopbackSink&) = delete;
    LoopbackSink& operator=(const LoopbackSink&) = delete;
    // Stops the thread within about 50 ms of the last connection's end.
    ~LoopbackSink();

    std::uint16_t port() const noexcept { return listener_.port(); }
    // "127.0.0.1:port", the form the registry stores.
    std::string address_text() const { return listener_.address_text(); }

    // Waits until `count` connections have been read to their end since the sink started;
    // the byte count of the last of them, or nothing when that takes longer than timeout.
    std::optional<std::uint64_t> wait_finished(std::uint64_t count, std::chrono::milliseconds timeout);

private:
    void run() noexcept;

    LoopbackSocket listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::uint64_t finished_ = 0;
    std::uint64_t last_bytes_ = 0;
    std::thread thread_;
};

// The first four bytes of a frame: the text's length, most significant byte first.
std::string length_prefix(std::size_t length);

}  // namespace qor::test
