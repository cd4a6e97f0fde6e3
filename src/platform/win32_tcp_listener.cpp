// Windows side of the listening TCP socket: Winsock's accept and recv without waiting,
// WSAPoll to wait, and the port taken for exclusive use.
#include "platform/windows_prelude.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/tcp_listener.h"

#include "platform/native_socket_address.h"
#include "platform/win32_error.h"

namespace qor::platform {
namespace {

// Takes a number already fetched, so accept(), read_some() and wait() can first sort out the
// harmless errors and then report the very same one.
std::error_code socket_error(int error) { return system_error(static_cast<DWORD>(error)); }

SOCKET socket_of(NativeSocket native) { return static_cast<SOCKET>(native); }

Result<void, std::error_code> set_non_blocking(SOCKET socket) {
    u_long on = 1;
    if (::ioctlsocket(socket, FIONBIO, &on) != 0) return last_socket_error();
    return {};
}

// Winsock takes the value as raw bytes with a length; the options set in this file are both 32-bit
// flags, so one DWORD serves for either.
Result<void, std::error_code> set_option(SOCKET socket, int level, int name, DWORD value) {
    if (::setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        return last_socket_error();
    return {};
}

// Closes the socket on every early return of listen().
class SocketHolder {
public:
    explicit SocketHolder(SOCKET socket) noexcept : socket_(socket) {}
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;
    ~SocketHolder() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    SOCKET get() const noexcept { return socket_; }
    // Leaves INVALID_SOCKET behind, so the destructor closes nothing and the caller owns the
    // socket from here on.
    SOCKET release() noexcept { return std::exchange(socket_, INVALID_SOCKET); }

private:
    SOCKET socket_;
};

}  // namespace

// The options go on before bind(), which is when Windows applies them, and the socket stays in its
// holder until nothing more can fail.
Result<TcpListenSocket, std::error_code> TcpListenSocket::listen(const SocketAddress& address) {
    if (auto started = start_winsock(); !started) return failure_of(std::move(started));
    const NativeSocketAddress native = to_native(address);
    // Not inheritable, so a child started meanwhile cannot hold the port.
    SocketHolder socket(::WSASocketW(native.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (socket.get() == INVALID_SOCKET) return Failure{last_socket_error()};
    // Without it another process could bind the same port with SO_REUSEADDR and take some of
    // the agent's connections.
    if (auto set = set_option(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); !set)
        return failure_of(std::move(set));
    // Keeps an IPv6 listener to IPv6 alone, so IPv4 clients need a listener of their own.
    if (native.family == AF_INET6) {
        if (auto set = set_option(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1); !set) return failure_of(std::move(set));
    }
    // Without this, accept() would block on an empty queue instead of getting WSAEWOULDBLOCK.
    if (auto set = set_non_blocking(socket.get()); !set) return failure_of(std::move(set));
    if (::bind(socket.get(), native.get(), native.length) != 0) return Failure{last_socket_error()};
    if (::listen(socket.get(), SOMAXCONN) != 0) return Failure{last_socket_error()};
    // Asks for the address really bound: with port 0 in the request, the system picks the port in
    // bind(). sockaddr_storage has room for either family.
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return Failure{last_socket_error()};
    return TcpListenSocket(static_cast<NativeSocket>(socket.release()), from_native(bound));
}

// -1 marks a closed socket, so a second call does nothing.
void TcpListenSocket::close() noexcept {
    if (native_ != -1) ::closesocket(socket_of(native_));
    native_ = -1;
}

// An empty optional means that no connection is waiting now; a Failure is a real error.
Result<std::optional<TcpStream>, std::error_code> TcpListenSocket::accept() {
    for (;;) {
        const SOCKET accepted = ::accept(socket_of(native_), nullptr, nullptr);
        if (accepted != INVALID_SOCKET) {
            TcpStream stream(static_cast<NativeSocket>(accepted));
            // An accepted socket takes the listener's mode, but say so rather than rely on it.
            if (auto set = set_non_blocking(accepted); !set) return failure_of(std::move(set));
            ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
            return std::optional<TcpStream>(std::move(stream));
        }
        const int error = ::WSAGetLastError();
        switch (error) {
            case WSAEWOULDBLOCK: return std::optional<TcpStream>();
            // A reset here concerns one client that left before it was accepted, not the listener,
            // so the next in the queue is tried.
            case WSAEINTR:
            case WSAECONNRESET: continue;
            default: return Failure{socket_error(error)};
        }
    }
}

void TcpStream::close() noexcept {
    if (native_ != -1) ::closesocket(socket_of(native_));
    native_ = -1;
}

// An empty optional means no data yet, whereas a count of 0 for a non-empty buffer means that the
// peer has finished sending.
Result<std::optional<std::size_t>, std::error_code> TcpStream::read_some(std::span<char> buffer) {
    // recv() takes an int length, so a 3 GiB buffer is offered as 2147483647 bytes.
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    for (;;) {
        const int got = ::recv(socket_of(native_), buffer.data(), size, 0);
        if (got != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(got));
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return std::optional<std::size_t>();
        return Failure{socket_error(error)};
    }
}

// Winsock and Win32 numbers both arrive in system_category through system_error(), so one switch
// covers both; in another category the same number means something else.
bool is_out_of_resources(const std::error_code& error) noexcept {
    if (error.category() != std::system_category()) return false;
    switch (error.value()) {
        case WSAEMFILE:
        case WSAENOBUFS:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return true;
        default: return false;
    }
}

struct ReadinessWait::Native {
    std::vector<WSAPOLLFD> entries;
};

// This and the defaulted members below must stay after Native, which has to be a complete type
// where it is created and destroyed.
ReadinessWait::ReadinessWait() : native_(std::make_unique<Native>()) {}
ReadinessWait::ReadinessWait(ReadinessWait&& other) noexcept = default;
ReadinessWait& ReadinessWait::operator=(ReadinessWait&& other) noexcept = default;
ReadinessWait::~ReadinessWait() = default;

void ReadinessWait::clear() noexcept { native_->entries.clear(); }

// The index returned is the one for ready(), and holds until clear().
std::size_t ReadinessWait::add(NativeSocket socket) {
    // POLLRDNORM reports a waiting connection on a listener as well as data on a stream.
    native_->entries.push_back(WSAPOLLFD{socket_of(socket), POLLRDNORM, 0});
    return native_->entries.size() - 1;
}

Result<std::size_t, std::error_code> ReadinessWait::wait(std::chrono::milliseconds timeout) {
    std::vector<WSAPOLLFD>& entries = native_->entries;
    // A negative timeout would make WSAPoll wait for ever, so -5 becomes 0, an immediate check.
    // The top is 1 << 30 ms, about 12 days, which fits an INT.
    const INT budget = timeout.count() <= 0 ? 0 : static_cast<INT>(std::min<std::int64_t>(timeout.count(), 1 << 30));
    // WSAPoll refuses an empty set, where poll() would sleep.
    if (entries.empty()) {
        ::Sleep(static_cast<DWORD>(budget));
        return std::size_t{0};
    }
    const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), budget);
    if (ready == SOCKET_ERROR) {
        // Wipes the results of an earlier wait, so ready() answers false after a failed one.
        for (WSAPOLLFD& entry : entries) entry.revents = 0;
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) return std::size_t{0};
        return Failure{socket_error(error)};
    }
    return static_cast<std::size_t>(ready);
}

// Hang-ups and errors are reported unasked and count as ready, so the caller's next call on the
// socket meets them. The index must come from add() since the last clear(), as it is not checked.
bool ReadinessWait::ready(std::size_t index) const noexcept {
    return (native_->entries[index].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace qor::platform
