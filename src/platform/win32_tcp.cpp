// Windows side of tcp.h: a connect and gathered writes that wait in select up to their
// deadline; Winsock's accept and recv without waiting, WSAPoll to wait for many sockets at
// once, and the listening port taken for exclusive use.
#include "platform/native.h"

#include <mstcpip.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/socket_owner.h"
#include "platform/tcp.h"
#include "platform/win32_error.h"
#include "platform/win32_loopback.h"

#ifdef _MSC_VER
#pragma comment(lib, "ws2_32.lib")
#endif

namespace qor::platform {
namespace {

std::error_code socket_error(int error) { return system_error(static_cast<DWORD>(error)); }

SOCKET socket_of(NativeSocket native) { return static_cast<SOCKET>(native); }

Result<void, std::error_code> set_non_blocking(SOCKET socket) {
    u_long on = 1;
    if (::ioctlsocket(socket, FIONBIO, &on) != 0) return last_socket_error();
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The outgoing connection

namespace {

using Clock = std::chrono::steady_clock;

// The error a failed connect left on the socket, if any.
Result<void, std::error_code> pending_socket_error(SOCKET socket) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return Failure{last_socket_error()};
    if (error != 0) return Failure{system_error(static_cast<DWORD>(error))};
    return {};
}

enum class Readiness { Writable, Failed };

// What a wait watches: a connect in progress can also fail, which select reports in its
// exception set; on a connected socket that set reports only urgent data, which must not end
// a wait for room.
enum class Awaiting { Connect, Room };

// Waits until the socket has room for bytes (or, awaiting a connect, has failed), within
// deadline. select rather than WSAPoll: WSAPoll on older Windows 10 builds never reports a
// refused connection.
Result<Readiness, std::error_code> await_writable(SOCKET socket, Clock::time_point deadline, Awaiting awaiting) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Failure{std::make_error_code(std::errc::timed_out)};
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        if (awaiting == Awaiting::Connect) FD_SET(socket, &failed);
        // timeval counts in a 32-bit long here; a farther deadline is waited for in steps.
        const auto wait = std::min<std::chrono::milliseconds::rep>(left.count(), 3'600'000);
        timeval limit{};
        limit.tv_sec = static_cast<long>(wait / 1000);
        limit.tv_usec = static_cast<long>((wait % 1000) * 1000);
        const int ready = ::select(0, nullptr, &writable, &failed, &limit);
        if (ready == SOCKET_ERROR) return Failure{last_socket_error()};
        if (ready > 0) return FD_ISSET(socket, &failed) ? Readiness::Failed : Readiness::Writable;
    }
}

// Waits for a non-blocking connect to finish within timeout and reports how it ended.
Result<void, std::error_code> await_connect(SOCKET socket, std::chrono::milliseconds timeout) {
    const auto ready = await_writable(socket, Clock::now() + timeout, Awaiting::Connect);
    if (!ready) return Failure{ready.error()};
    if (auto pending = pending_socket_error(socket); !pending) return pending;
    // Reported as failed but without an error: treat it as refused rather than as connected.
    if (*ready == Readiness::Failed) return Failure{system_error(WSAECONNREFUSED)};
    return {};
}

}  // namespace

bool is_loopback_address(const SocketAddress& address) noexcept {
    const auto& b = address.bytes;
    if (address.family == SocketAddress::Family::V4) return b[0] == 127;
    const bool leading_zeros = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t byte) { return byte == 0; });
    if (leading_zeros && b[10] == 0xFF && b[11] == 0xFF) return b[12] == 127;
    return leading_zeros && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
}

Result<void, std::error_code> stop_syn_retransmissions(SOCKET socket) {
    TCP_INITIAL_RTO_PARAMETERS parameters{};
    parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    if (::WSAIoctl(socket, SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters, nullptr, 0, &returned, nullptr,
                   nullptr) != 0)
        return last_socket_error();
    return {};
}

Result<TcpConnection, std::error_code> TcpConnection::connect(const SocketAddress& address,
                                                              std::chrono::milliseconds timeout) {
    if (auto started = start_winsock(); !started) return failure_of(std::move(started));
    const NativeSocketAddress native = to_native(address);

    // Not inheritable, so a child started meanwhile cannot keep the connection open.
    const SOCKET socket = ::WSASocketW(native.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) return Failure{last_socket_error()};
    TcpConnection connection(static_cast<NativeSocket>(socket));
    if (native.family == AF_INET6) {
        // Windows makes IPv6 sockets IPv6-only unless told otherwise, where Linux does not; an
        // IPv4-mapped address (::ffff:127.0.0.1), which a registry row may hold, needs a
        // dual-stack socket, or the connection fails and the message goes to the spool.
        const DWORD v6_only = 0;
        if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only), sizeof v6_only) !=
            0)
            return Failure{last_socket_error()};
    }

    // Non-blocking for the socket's whole life: the connect and every write wait in select, up
    // to their deadline. (A send time limit through SO_SNDTIMEO would leave the socket in an
    // undefined state once it expired.)
    if (auto made = set_non_blocking(socket); !made) return failure_of(std::move(made));
    // Without it a refused loopback connect takes the whole timeout and reads as a timeout.
    // A system without the control retries as it always did: nothing more is lost.
    if (is_loopback_address(address))
        ignore_result(stop_syn_retransmissions(socket), "an older system keeps its own SYN retransmissions");
    if (::connect(socket, native.get(), native.length) != 0) {
        const int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) return Failure{system_error(static_cast<DWORD>(error))};
        if (auto connected = await_connect(socket, timeout); !connected) return failure_of(std::move(connected));
    }
    // A connect to a loopback port nobody listens on can meet itself (the source port picked
    // is the destination's): nobody would read the frame, so it counts as refused.
    sockaddr_storage local{};
    sockaddr_storage peer{};
    int local_length = sizeof local;
    int peer_length = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) {
        if (local_length == peer_length && std::memcmp(&local, &peer, static_cast<std::size_t>(local_length)) == 0)
            return Failure{system_error(WSAECONNREFUSED)};
        connection.ends_ = {unmapped(from_native(local)), unmapped(from_native(peer))};
    } else {
        connection.ends_ = {SocketAddress{}, unmapped(address)};
    }
    return connection;
}

void TcpConnection::close() noexcept {
    if (socket_ != -1) ::closesocket(socket_of(socket_));
    socket_ = -1;
}

Result<std::size_t, std::error_code> TcpConnection::write_some(std::span<const std::string_view> parts,
                                                               Clock::time_point deadline) {
    if (socket_ == -1) return Failure{std::make_error_code(std::errc::not_connected)};
    const SOCKET socket = socket_of(socket_);
    // A frame has four parts; more than that are offered in later calls. A buffer holds at
    // most 4 GiB - 1; the rest of a longer part waits for a later call too.
    constexpr std::size_t MAX_PARTS = 8;
    std::array<WSABUF, MAX_PARTS> buffers{};
    DWORD count = 0;
    for (const std::string_view part : parts.first(std::min(parts.size(), MAX_PARTS))) {
        const auto length = static_cast<ULONG>(std::min<std::size_t>(part.size(), std::numeric_limits<ULONG>::max()));
        buffers[count].buf = const_cast<char*>(part.data());
        buffers[count].len = length;
        ++count;
        if (length < part.size()) break;
    }
    for (;;) {
        DWORD sent = 0;
        if (::WSASend(socket, buffers.data(), count, &sent, 0, nullptr, nullptr) != SOCKET_ERROR)
            return static_cast<std::size_t>(sent);
        const int error = ::WSAGetLastError();
        // The caller retries interrupted writes by the portable condition.
        if (error == WSAEINTR) return Failure{std::make_error_code(std::errc::interrupted)};
        if (error != WSAEWOULDBLOCK) return Failure{system_error(static_cast<DWORD>(error))};
        // A socket that failed meanwhile gives its error to the next send; a failure that
        // select never reports as room ends the wait at the deadline instead.
        if (auto ready = await_writable(socket, deadline, Awaiting::Room); !ready) return Failure{ready.error()};
    }
}

Result<std::size_t, std::error_code> TcpConnection::read_some(std::span<char> buffer, Clock::time_point deadline) {
    if (socket_ == -1) return Failure{std::make_error_code(std::errc::not_connected)};
    const SOCKET socket = socket_of(socket_);
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    for (;;) {
        const int got = ::recv(socket, buffer.data(), size, 0);
        if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error != WSAEWOULDBLOCK) return Failure{system_error(static_cast<DWORD>(error))};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Failure{std::make_error_code(std::errc::timed_out)};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        const auto wait = std::min<std::chrono::milliseconds::rep>(left.count(), 3'600'000);
        timeval limit{};
        limit.tv_sec = static_cast<long>(wait / 1000);
        limit.tv_usec = static_cast<long>((wait % 1000) * 1000);
        if (::select(0, &readable, nullptr, nullptr, &limit) == SOCKET_ERROR) return Failure{last_socket_error()};
    }
}

// ---------------------------------------------------------------------------------------
// The listening side

namespace {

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
    SOCKET release() noexcept { return std::exchange(socket_, INVALID_SOCKET); }

private:
    SOCKET socket_;
};

}  // namespace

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
    if (native.family == AF_INET6) {
        if (auto set = set_option(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1); !set) return failure_of(std::move(set));
    }
    if (auto set = set_non_blocking(socket.get()); !set) return failure_of(std::move(set));
    if (::bind(socket.get(), native.get(), native.length) != 0) return Failure{last_socket_error()};
    if (::listen(socket.get(), SOMAXCONN) != 0) return Failure{last_socket_error()};
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return Failure{last_socket_error()};
    return TcpListenSocket(static_cast<NativeSocket>(socket.release()), from_native(bound));
}

void TcpListenSocket::close() noexcept {
    if (native_ != -1) ::closesocket(socket_of(native_));
    native_ = -1;
}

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
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return std::optional<TcpStream>();
        return Failure{socket_error(error)};
    }
}

void TcpStream::close() noexcept {
    if (native_ != -1) ::closesocket(socket_of(native_));
    native_ = -1;
}

Result<std::optional<std::size_t>, std::error_code> TcpStream::read_some(std::span<char> buffer) {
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

Result<std::size_t, std::error_code> TcpStream::write_some(std::string_view data) {
    const int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    for (;;) {
        const int sent = ::send(socket_of(native_), data.data(), size, 0);
        if (sent != SOCKET_ERROR) return static_cast<std::size_t>(sent);
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK) return std::size_t{0};
        return Failure{socket_error(error)};
    }
}

AcceptFailure classify_accept_failure(const std::error_code& error) noexcept {
    if (!is_win32_error(error)) return AcceptFailure::ListenerBroken;
    switch (error.value()) {
        case WSAEMFILE:
        case WSAENOBUFS:
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return AcceptFailure::OutOfResources;
        // Winsock's word for a connection that its peer gave up on while it waited in the queue.
        case WSAECONNRESET: return AcceptFailure::ConnectionAborted;
        default: return AcceptFailure::ListenerBroken;
    }
}

struct ReadinessWait::Native {
    std::vector<WSAPOLLFD> entries;
};

ReadinessWait::ReadinessWait() : native_(std::make_unique<Native>()) {}
ReadinessWait::ReadinessWait(ReadinessWait&& other) noexcept = default;
ReadinessWait& ReadinessWait::operator=(ReadinessWait&& other) noexcept = default;
ReadinessWait::~ReadinessWait() = default;

void ReadinessWait::clear() noexcept { native_->entries.clear(); }

std::size_t ReadinessWait::add(NativeSocket socket) {
    native_->entries.push_back(WSAPOLLFD{socket_of(socket), POLLRDNORM, 0});
    return native_->entries.size() - 1;
}

std::optional<std::size_t> ReadinessWait::add_signal(const WakeSignal&) { return std::nullopt; }

Result<std::size_t, std::error_code> ReadinessWait::wait(std::chrono::milliseconds timeout) {
    std::vector<WSAPOLLFD>& entries = native_->entries;
    const INT budget = timeout.count() <= 0 ? 0 : static_cast<INT>(std::min<std::int64_t>(timeout.count(), 1 << 30));
    // WSAPoll refuses an empty set, where poll() would sleep.
    if (entries.empty()) {
        ::Sleep(static_cast<DWORD>(budget));
        return std::size_t{0};
    }
    const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), budget);
    if (ready == SOCKET_ERROR) {
        for (WSAPOLLFD& entry : entries) entry.revents = 0;
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) return std::size_t{0};
        return Failure{socket_error(error)};
    }
    return static_cast<std::size_t>(ready);
}

bool ReadinessWait::ready(std::size_t index) const noexcept {
    return (native_->entries[index].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace qor::platform
