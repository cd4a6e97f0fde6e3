// POSIX side of tcp.h: a connect and gathered writes that wait in poll up to their deadline;
// accept4 and recv without waiting, and poll to wait for many sockets at once.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/native.h"
#include "platform/platform.h"
#include "platform/socket_owner.h"
#include "platform/tcp.h"

namespace qor::platform {

// ---------------------------------------------------------------------------------------
// The outgoing connection
//
// The socket is non-blocking from its creation to its close: the connect and every write wait
// in poll, up to their deadline, so that a peer that stops reading can hold a write up for as
// long as its caller allows and no longer.

namespace {

using Clock = std::chrono::steady_clock;

std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

// Waits until fd has room for bytes, or has failed (the next call on it reports how), within
// deadline; EINTR does not extend the wait.
Result<void, std::error_code> await_writable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Failure{timed_out()};
        pollfd entry{fd, POLLOUT, 0};
        const auto wait = std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max());
        const int ready = ::poll(&entry, 1, static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) return Failure{last_error()};
        if (ready > 0) return {};
    }
}

// Waits for a non-blocking connect to finish within timeout and reports how it ended.
Result<void, std::error_code> await_connect(int fd, std::chrono::milliseconds timeout) {
    if (auto writable = await_writable(fd, Clock::now() + timeout); !writable) return writable;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Failure{last_error()};
    if (error != 0) return Failure{last_error(error)};
    return {};
}

}  // namespace

Result<TcpConnection, std::error_code> TcpConnection::connect(const SocketAddress& address,
                                                              std::chrono::milliseconds timeout) {
    const NativeSocketAddress native = to_native(address);
    const int fd = ::socket(native.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Failure{last_error()};
    TcpConnection connection(fd);

    if (::connect(fd, native.get(), static_cast<socklen_t>(native.length)) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return Failure{last_error()};
        if (auto connected = await_connect(fd, timeout); !connected) return failure_of(std::move(connected));
    }
    // A connect to a loopback port nobody listens on can meet itself: the system picked the
    // same port as the source, and the two halves of the handshake made one connection to
    // this very socket. Nobody would read the frame; that is a refused connection. The peer
    // is the address connected to, so only the own address needs asking.
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return Failure{last_error()};
    connection.ends_ = {unmapped(from_native(local)), unmapped(address)};
    if (connection.ends_.local == connection.ends_.peer)
        return Failure{std::make_error_code(std::errc::connection_refused)};
    return connection;
}

void TcpConnection::close() noexcept {
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
    socket_ = -1;
}

Result<std::size_t, std::error_code> TcpConnection::write_some(std::span<const std::string_view> parts,
                                                               Clock::time_point deadline) {
    if (socket_ < 0) return Failure{std::make_error_code(std::errc::not_connected)};
    const int fd = static_cast<int>(socket_);
    // A frame has four parts; more than that are offered in later calls.
    constexpr std::size_t MAX_PARTS = 8;
    std::array<iovec, MAX_PARTS> vectors{};
    msghdr message{};
    message.msg_iov = vectors.data();
    for (const std::string_view part : parts.first(std::min(parts.size(), MAX_PARTS))) {
        vectors[message.msg_iovlen].iov_base = const_cast<char*>(part.data());
        vectors[message.msg_iovlen].iov_len = part.size();
        ++message.msg_iovlen;
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure{last_error()};
        if (auto writable = await_writable(fd, deadline); !writable) return failure_of(std::move(writable));
    }
}

Result<std::size_t, std::error_code> TcpConnection::read_some(std::span<char> buffer, Clock::time_point deadline) {
    if (socket_ < 0) return Failure{std::make_error_code(std::errc::not_connected)};
    const int fd = static_cast<int>(socket_);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure{last_error()};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Failure{timed_out()};
        pollfd entry{fd, POLLIN, 0};
        const auto wait = std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max());
        if (::poll(&entry, 1, static_cast<int>(wait)) < 0 && errno != EINTR) return Failure{last_error()};
    }
}

// ---------------------------------------------------------------------------------------
// The listening side

Result<TcpListenSocket, std::error_code> TcpListenSocket::listen(const SocketAddress& address) {
    const NativeSocketAddress native = to_native(address);
    UniqueFd fd(::socket(native.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Failure{last_error()};
    // Linux never lets two listeners share a port through this option; it only lets a
    // restarted agent take its old port while that port's last connections sit in TIME_WAIT.
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Failure{last_error()};
    if (native.family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return Failure{last_error()};
    if (::bind(fd.get(), native.get(), static_cast<socklen_t>(native.length)) != 0) return Failure{last_error()};
    if (::listen(fd.get(), SOMAXCONN) != 0) return Failure{last_error()};
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return Failure{last_error()};
    return TcpListenSocket(fd.release(), from_native(bound));
}

void TcpListenSocket::close() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

Result<std::optional<TcpStream>, std::error_code> TcpListenSocket::accept() {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = retry_on_eintr([&] {
        return ::accept4(static_cast<int>(native_), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
    });
    // The own end of a connection to a socket bound to one address is that address; one bound
    // to any address leaves the own end to be asked.
    const bool bound_to_any =
        std::all_of(local_.bytes.begin(), local_.bytes.end(), [](std::uint8_t byte) { return byte == 0; });
    if (fd >= 0 && !bound_to_any && peer_length <= sizeof peer)
        return std::optional<TcpStream>(TcpStream(fd, {unmapped(local_), unmapped(from_native(peer))}));
    if (fd >= 0) return std::optional<TcpStream>(TcpStream(fd));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpStream>();
    return Failure{last_error()};
}

AcceptFailure classify_accept_failure(const std::error_code& error) noexcept {
    if (error.category() != std::system_category()) return AcceptFailure::ListenerBroken;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return AcceptFailure::OutOfResources;
        case ECONNABORTED:
        case EPROTO:
#ifdef __linux__
        // Linux hands errors of the network on the way to the new connection on to accept;
        // accept(2) asks that they be taken as that connection's, not the listener's.
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
#endif
            return AcceptFailure::ConnectionAborted;
        default: return AcceptFailure::ListenerBroken;
    }
}

void TcpStream::close() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

Result<std::optional<std::size_t>, std::error_code> TcpStream::read_some(std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::recv(static_cast<int>(native_), buffer.data(), buffer.size(), 0);
        if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return Failure{last_error()};
    }
}

Result<std::size_t, std::error_code> TcpStream::write_some(std::string_view data) {
    for (;;) {
        const ssize_t sent = ::send(static_cast<int>(native_), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return Failure{last_error()};
    }
}

struct ReadinessWait::Native {
    std::vector<pollfd> entries;
};

ReadinessWait::ReadinessWait() : native_(std::make_unique<Native>()) {}
ReadinessWait::ReadinessWait(ReadinessWait&& other) noexcept = default;
ReadinessWait& ReadinessWait::operator=(ReadinessWait&& other) noexcept = default;
ReadinessWait::~ReadinessWait() = default;

void ReadinessWait::clear() noexcept { native_->entries.clear(); }

std::size_t ReadinessWait::add(NativeSocket socket) {
    native_->entries.push_back(pollfd{static_cast<int>(socket), POLLIN, 0});
    return native_->entries.size() - 1;
}

std::optional<std::size_t> ReadinessWait::add_signal(const WakeSignal& signal) {
    if (signal.native() < 0) return std::nullopt;
    native_->entries.push_back(pollfd{static_cast<int>(signal.native()), POLLIN, 0});
    return native_->entries.size() - 1;
}

Result<std::size_t, std::error_code> ReadinessWait::wait(std::chrono::milliseconds timeout) {
    std::vector<pollfd>& entries = native_->entries;
    const int budget = timeout.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(timeout.count(), 1 << 30));
    const int ready = ::poll(entries.data(), static_cast<nfds_t>(entries.size()), budget);
    if (ready < 0) {
        for (pollfd& entry : entries) entry.revents = 0;
        if (errno == EINTR) return std::size_t{0};
        return Failure{last_error()};
    }
    return static_cast<std::size_t>(ready);
}

bool ReadinessWait::ready(std::size_t index) const noexcept {
    // An error or a hang-up is readable too: the read that follows reports it.
    return (native_->entries[index].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace qor::platform
