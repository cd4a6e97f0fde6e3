// POSIX side of the listening TCP socket: accept4 and recv without waiting, poll to wait.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/tcp_listener.h"

#include "platform/native_socket_address.h"
#include "platform/posix_error.h"

namespace qor::platform {

// Sets up a non-blocking listening socket, takes connections off its queue, reads from them and
// waits with poll until some socket has something to report. A caller fills a ReadinessWait with
// native sockets, waits, asks ready by index, then calls accept or read_some. Those two return an
// empty optional when there is nothing yet, which sends the caller back to waiting. Sockets are
// closed by their owners, and failures travel as system_category codes, which is_out_of_resources
// relies on.
Result<TcpListenSocket, std::error_code> TcpListenSocket::listen(const SocketAddress& address) {
    const NativeSocketAddress native = to_native(address);
    // Each early return below closes the socket through this owner; last_error() reads errno
    // first, before that close can change it.
    UniqueFd fd(::socket(native.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Failure{last_error()};
    // Linux never lets two listeners share a port through this option; it only lets a
    // restarted agent take its old port while that port's last connections sit in TIME_WAIT.
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Failure{last_error()};
    // Keeps an IPv6 wildcard socket from also claiming the IPv4 port, so a separate IPv4 listener
    // can bind the same number.
    if (native.family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return Failure{last_error()};
    if (::bind(fd.get(), native.get(), static_cast<socklen_t>(native.length)) != 0) return Failure{last_error()};
    if (::listen(fd.get(), SOMAXCONN) != 0) return Failure{last_error()};
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 the system picks the port at bind, so the real address has to be read back.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return Failure{last_error()};
    return TcpListenSocket(fd.release(), from_native(bound));
}

void TcpListenSocket::close() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

Result<std::optional<TcpStream>, std::error_code> TcpListenSocket::accept() {
    for (;;) {
        // Linux does not pass the listener's flags on to accepted sockets, so both are requested
        // again here.
        const int fd = ::accept4(static_cast<int>(native_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return std::optional<TcpStream>(TcpStream(fd));
        switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return std::optional<TcpStream>();
            // A connection that died in the queue, or a signal: the next one may be fine.
            case EINTR:
            case ECONNABORTED:
            case EPROTO: continue;
            default: return Failure{last_error()};
        }
    }
}

void TcpStream::close() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = -1;
}

Result<std::optional<std::size_t>, std::error_code> TcpStream::read_some(std::span<char> buffer) {
    for (;;) {
        // An empty buffer also yields 0, which reads as the end of the stream, so pass at least
        // one byte of room.
        const ssize_t got = ::recv(static_cast<int>(native_), buffer.data(), buffer.size(), 0);
        if (got >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(got));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return Failure{last_error()};
    }
}

bool is_out_of_resources(const std::error_code& error) noexcept {
    if (error.category() != std::system_category()) return false;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

struct ReadinessWait::Native {
    std::vector<pollfd> entries;
};

ReadinessWait::ReadinessWait() : native_(std::make_unique<Native>()) {}
// Leaves other without its Native, which clear, add, wait and ready dereference; afterwards it may
// only be assigned to or destroyed.
ReadinessWait::ReadinessWait(ReadinessWait&& other) noexcept = default;
ReadinessWait& ReadinessWait::operator=(ReadinessWait&& other) noexcept = default;
ReadinessWait::~ReadinessWait() = default;

void ReadinessWait::clear() noexcept { native_->entries.clear(); }

std::size_t ReadinessWait::add(NativeSocket socket) {
    // revents starts at 0, so the entry is not ready before a wait. poll skips a negative
    // descriptor, so -1 keeps its index but never becomes ready.
    native_->entries.push_back(pollfd{static_cast<int>(socket), POLLIN, 0});
    return native_->entries.size() - 1;
}

Result<std::size_t, std::error_code> ReadinessWait::wait(std::chrono::milliseconds timeout) {
    std::vector<pollfd>& entries = native_->entries;
    // poll takes a negative timeout as endless, so -5 ms becomes 0. The upper cap, about 12 days,
    // keeps the cast within int.
    const int budget = timeout.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(timeout.count(), 1 << 30));
    const int ready = ::poll(entries.data(), static_cast<nfds_t>(entries.size()), budget);
    if (ready < 0) {
        // Clears results of an earlier wait, so ready answers false after an interrupted or failed
        // one.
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
