// The listening side of TCP, for an agent's live road: a non-blocking listening socket, the
// connections it accepts, and one wait for readiness on many sockets at once. Implemented per
// platform (posix_tcp_listener.cpp, win32_tcp_listener.cpp); CMake compiles the one that fits.
//
// Nothing here waits unless asked to: accept and read_some return at once, and wait_readable
// waits no longer than its time limit. Every owner is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <qor/result.h>

#include "platform/tcp_connection.h"

namespace qor::platform {

// A socket as the system names it (a descriptor on POSIX, a SOCKET on Windows), for
// wait_readable; -1 for none.
using NativeSocket = std::intptr_t;

// One accepted connection, read without waiting. Move-only; closed by its destructor.
class TcpStream {
public:
    TcpStream(TcpStream&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
    TcpStream& operator=(TcpStream&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, -1);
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

    NativeSocket native() const noexcept { return native_; }

private:
    friend class TcpListenSocket;
    explicit TcpStream(NativeSocket native) noexcept : native_(native) {}
    void close() noexcept;

    NativeSocket native_ = -1;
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
    // inherited by children), nothing when none is queued, or the error. A connection that
    // was reset while it waited in the queue is skipped. Out of descriptors or buffers, the
    // error is one that is_out_of_resources recognises, and the connection stays queued.
    Result<std::optional<TcpStream>, std::error_code> accept();

    NativeSocket native() const noexcept { return native_; }

private:
    TcpListenSocket(NativeSocket native, const SocketAddress& local) noexcept : native_(native), local_(local) {}
    void close() noexcept;

    NativeSocket native_ = -1;
    SocketAddress local_;
};

// True for the errors of running out of descriptors, buffers or memory, after which a later
// accept may succeed.
bool is_out_of_resources(const std::error_code& error) noexcept;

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

    // Waits until at least one socket of the set is ready or timeout has passed (at once for
    // zero). A socket is ready when it can be read without waiting: bytes, the end of the
    // stream or an error are there, or, for a listening socket, a connection is queued. With
    // an empty set it only sleeps for timeout. Returns how many are ready (0 when the time ran
    // out), or the system's error; an interrupted wait returns 0 early.
    Result<std::size_t, std::error_code> wait(std::chrono::milliseconds timeout);
    // After a wait: whether the socket added at index is ready.
    bool ready(std::size_t index) const noexcept;

private:
    struct Native;  // the system's own array of entries
    std::unique_ptr<Native> native_;
};

}  // namespace qor::platform
