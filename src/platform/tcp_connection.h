// An outgoing TCP connection to an agent's live address, the one that send_message writes a
// frame to, and the binary socket address it connects to. Implemented by the library's
// operating-system layer for each platform.
//
// Thread safety: a connection is used by one thread at a time; separate connections may be
// used on separate threads freely.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include <qor/result.h>

namespace qor {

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

private:
    explicit TcpConnection(std::intptr_t socket) noexcept : socket_(socket) {}
    void close() noexcept;

    std::intptr_t socket_ = -1;  // the descriptor or SOCKET; -1 when closed
};

}  // namespace qor
