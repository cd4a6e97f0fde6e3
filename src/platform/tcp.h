// TCP on loopback, as the library uses it: the binary socket address, the outgoing
// connection that send_message writes a frame to, and the listening side of an agent's live
// road (a non-blocking listening socket, the connections it accepts, the kinds of accept
// failure, and one wait for readiness on many sockets at once). posix_tcp.cpp and
// win32_tcp.cpp implement it; CMake compiles the one that fits.
//
// Nothing here waits unless asked to: accept and read_some return at once, a write waits no
// longer than its deadline, and ReadinessWait::wait no longer than its time limit. Every
// owner is used by one thread at a time; separate owners may be used on separate threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <qor/result.h>

namespace qor::platform {

class WakeSignal;

// An IP socket address in binary form: 4 or 16 address bytes in network order, a port and,
// for IPv6, a numeric zone index.
struct SocketAddress {
    enum class Family { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The two addresses of a connection: its own and its peer's, IPv4 ones in their own form
// (never as IPv6-mapped).
struct ConnectionEnds {
    SocketAddress local;
    SocketAddress peer;
};

// A socket as the system names it (a descriptor on POSIX, a SOCKET on Windows), for
// ReadinessWait; -1 for none.
using NativeSocket = std::intptr_t;

// ---------------------------------------------------------------------------------------
// The outgoing connection

// One outgoing TCP connection, used for writing only. Move-only; closed by its destructor
// (a plain close, no shutdown first).
class TcpConnection {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to address, giving up with timed_out after timeout. The connection stays in
    // non-blocking mode afterwards: a write never waits longer than its caller allows.
    static Result<TcpConnection, std::error_code> connect(const SocketAddress& address,
                                                          std::chrono::milliseconds timeout);

    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();

    // Offers all of data to the connection and returns how many bytes it took: at once when
    // it has room for some, else as soon as it has room before deadline. Fails with
    // errc::timed_out when it took none by deadline (a deadline already past still gets one
    // offer), with errc::interrupted when a signal cut the write short before any byte (the
    // caller may retry), or with the connection's error. Never raises SIGPIPE: a closed or
    // reset peer gives an error.
    Result<std::size_t, std::error_code> write_some(std::string_view data, Clock::time_point deadline) {
        return write_some({&data, 1}, deadline);
    }
    // The same for the bytes of parts one after the other, offered in one gathered write
    // (one system call however many parts), so that small parts travel together: how many
    // bytes it took from the start of the first part.
    Result<std::size_t, std::error_code> write_some(std::span<const std::string_view> parts,
                                                    Clock::time_point deadline);

    // Reads what has arrived into buffer: the count of bytes (at least 1) as soon as some are
    // there before deadline, 0 at the orderly end of the stream. Fails with errc::timed_out
    // when none came by deadline, or with the connection's error (a reset, for one).
    Result<std::size_t, std::error_code> read_some(std::span<char> buffer, Clock::time_point deadline);

    NativeSocket native() const noexcept { return socket_; }
    // Both addresses, as the connect found them (it needs them to tell a connection that met
    // itself), so that nothing asks the system for them again.
    const ConnectionEnds& ends() const noexcept { return ends_; }

private:
    explicit TcpConnection(NativeSocket socket) noexcept : socket_(socket) {}
    void close() noexcept;

    NativeSocket socket_ = -1;  // -1 when closed
    ConnectionEnds ends_;
};

// ---------------------------------------------------------------------------------------
// The listening side

// One accepted connection, read without waiting. Move-only; closed by its destructor.
class TcpStream {
public:
    TcpStream(TcpStream&& other) noexcept : native_(std::exchange(other.native_, -1)), ends_(other.ends_) {}
    TcpStream& operator=(TcpStream&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, -1);
            ends_ = other.ends_;
        }
        return *this;
    }
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() { close(); }

    // Reads what has arrived into buffer without waiting: the count of bytes (at least 1), 0
    // at the orderly end of the stream, nothing when no byte is there yet, or the error (a
    // reset, for one). Interrupted reads are retried here.
    Result<std::optional<std::size_t>, std::error_code> read_some(std::span<char> buffer);

    // Offers data to the peer without waiting: how many bytes the connection took (0 when it
    // has no room now), or the connection's error (a reset or closed peer). Never raises
    // SIGPIPE.
    Result<std::size_t, std::error_code> write_some(std::string_view data);

    NativeSocket native() const noexcept { return native_; }
    // Both addresses, when the accept learnt them (a peer port of 0 where it did not), so that
    // nothing asks the system for them again.
    const ConnectionEnds& ends() const noexcept { return ends_; }

private:
    friend class TcpListenSocket;
    explicit TcpStream(NativeSocket native, ConnectionEnds ends = {}) noexcept : native_(native), ends_(ends) {}
    void close() noexcept;

    NativeSocket native_ = -1;
    ConnectionEnds ends_;
};

// A listening TCP socket that accepts without waiting. Move-only; closed by its destructor,
// which resets the connections still queued on it.
class TcpListenSocket {
public:
    // Binds address (port 0 for any free port) and listens with the system's largest queue.
    // On Windows the port is taken for exclusive use, so no other socket can bind it beside
    // this one; on POSIX a port whose earlier connections linger in TIME_WAIT can be bound
    // again at once. The system's error when the port is taken or the address not local.
    static Result<TcpListenSocket, std::error_code> listen(const SocketAddress& address);

    TcpListenSocket(TcpListenSocket&& other) noexcept
        : native_(std::exchange(other.native_, -1)), local_(other.local_) {}
    TcpListenSocket& operator=(TcpListenSocket&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, -1);
            local_ = other.local_;
        }
        return *this;
    }
    TcpListenSocket(const TcpListenSocket&) = delete;
    TcpListenSocket& operator=(const TcpListenSocket&) = delete;
    ~TcpListenSocket() { close(); }

    // The address it is bound to, with the port the system chose.
    const SocketAddress& local_address() const noexcept { return local_; }

    // The next queued connection, without waiting: the connection (non-blocking, not
    // inherited by children), nothing when none is queued, or the system's error, which
    // classify_accept_failure tells what to do with. Interrupted accepts are retried here.
    Result<std::optional<TcpStream>, std::error_code> accept();

    NativeSocket native() const noexcept { return native_; }

private:
    TcpListenSocket(NativeSocket native, const SocketAddress& local) noexcept : native_(native), local_(local) {}
    void close() noexcept;

    NativeSocket native_ = -1;
    SocketAddress local_;
};

// What a failed TcpListenSocket::accept means for the next one.
enum class AcceptFailure {
    // The system had no descriptor, buffer or memory for the connection, which stays queued:
    // an accept a moment later, once some are given back, may succeed.
    OutOfResources,
    // The one connection at the head of the queue failed before it could be accepted (reset
    // or aborted by its peer, or by the network on the way): it is gone, and the next one may
    // be accepted at once.
    ConnectionAborted,
    // The listening socket itself is unusable (closed, not a socket, no longer listening):
    // no accept on it will succeed.
    ListenerBroken,
};

// The kind of an error of TcpListenSocket::accept. POSIX: EMFILE, ENFILE, ENOBUFS and ENOMEM
// are OutOfResources; ECONNABORTED and EPROTO, and on Linux the network errors that accept(2)
// says to treat like EAGAIN (ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH,
// EOPNOTSUPP, ENETUNREACH), are ConnectionAborted. Windows: WSAEMFILE, WSAENOBUFS and the
// out-of-memory errors are OutOfResources; WSAECONNRESET is ConnectionAborted. Anything else,
// an error of another category included, is ListenerBroken.
AcceptFailure classify_accept_failure(const std::error_code& error) noexcept;

// One wait for readiness on many sockets at once. The set is filled anew before each wait;
// once it has grown, filling and waiting allocate nothing. Move-only.
class ReadinessWait {
public:
    ReadinessWait();
    ReadinessWait(ReadinessWait&& other) noexcept;
    ReadinessWait& operator=(ReadinessWait&& other) noexcept;
    ReadinessWait(const ReadinessWait&) = delete;
    ReadinessWait& operator=(const ReadinessWait&) = delete;
    ~ReadinessWait();

    // Empties the set.
    void clear() noexcept;
    // Adds socket to the set; its index, counted in the order of adding.
    std::size_t add(NativeSocket socket);
    // Adds signal to the set, ready while it is raised (the wait leaves it raised): its index,
    // or nothing where the system cannot wait for a signal beside sockets (Windows' WSAPoll
    // takes sockets only), and the caller then waits in short rounds to notice it.
    std::optional<std::size_t> add_signal(const WakeSignal& signal);

    // Waits until at least one socket of the set is ready or timeout has passed (at once for
    // zero). A socket is ready when it can be read without waiting: bytes, the end of the
    // stream or an error are there, or, for a listening socket, a connection is queued or the
    // socket has failed. With an empty set it only sleeps for timeout. Returns how many are
    // ready (0 when the time ran out), or the system's error; an interrupted wait returns 0
    // early.
    Result<std::size_t, std::error_code> wait(std::chrono::milliseconds timeout);
    // After a wait: whether the socket added at index is ready.
    bool ready(std::size_t index) const noexcept;

private:
    struct Native;  // the system's own array of entries
    std::unique_ptr<Native> native_;
};

}  // namespace qor::platform
