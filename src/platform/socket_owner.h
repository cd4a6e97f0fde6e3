// Who is at the other end of a loopback connection: the local user that owns the listening
// socket a connection reached, or the connecting socket a listener accepted. Other users of
// the same machine can bind a port an agent left behind, and connect to a port an agent
// listens on; these look-ups let each side refuse a peer that is not of its own user.
//
// Linux asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG, one exact look-up by the
// connection's own addresses), falling back to /proc/net/tcp and tcp6 only where the
// diagnostics are not there. Windows finds the owning process in the TCP table
// (GetExtendedTcpTable) and compares its token's user with this process's. Other POSIX
// systems have neither and answer Unknown.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <qor/result.h>

#include "platform/tcp.h"

namespace qor::platform {

enum class SocketOwner {
    Ours,     // a socket of this process's own user
    Foreign,  // a socket of another user
    // No owner could be told: the socket is gone or half gone (a connection its process has
    // already closed keeps no owner), or the system would not say. Not to be trusted.
    Unknown,
};

struct OwnerFinding {
    SocketOwner owner = SocketOwner::Unknown;
    // What was found, for a report: "uid 1001", "pid 412 of another user", "no such socket".
    std::string detail;
};

// The address under which the system files a connection's end: address itself, or, for the IPv4 address that an IPv6
// socket shows as ::ffff:a.b.c.d, that IPv4 address: the system files such connections under IPv4.
inline SocketAddress unmapped(SocketAddress address) noexcept {
    static constexpr std::array<std::uint8_t, 12> MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.family != SocketAddress::Family::V6 || !std::equal(MAPPED.begin(), MAPPED.end(), address.bytes.begin()))
        return address;
    SocketAddress v4;
    std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
    v4.port = address.port;
    return v4;
}

// The IPv6 form ::ffff:a.b.c.d of an IPv4 address, in which the system lists the IPv4
// connections of dual-stack IPv6 sockets; an address of all zeros (any) stays all zeros.
inline SocketAddress mapped(const SocketAddress& address) noexcept {
    SocketAddress v6;
    v6.family = SocketAddress::Family::V6;
    v6.port = address.port;
    if (std::all_of(address.bytes.begin(), address.bytes.begin() + 4, [](std::uint8_t b) { return b == 0; })) return v6;
    v6.bytes[10] = 0xff;
    v6.bytes[11] = 0xff;
    std::copy(address.bytes.begin(), address.bytes.begin() + 4, v6.bytes.begin() + 12);
    return v6;
}

// The look-ups themselves. Each holds what it asks through (Linux: a socket of the kernel's
// diagnostics, opened once, so that a look-up needs no descriptor of its own, even when the
// process has none to spare). Move-only; one thread at a time.
class SocketOwners {
public:
    // Where Linux is asked: its socket diagnostics, or /proc/net/tcp and tcp6 (the fallback,
    // chosen here only to test it). Elsewhere both mean the system's one way.
    enum class Source { Diagnostics, Tables };

    // Never fails: where the diagnostics cannot be opened the look-ups read the tables.
    explicit SocketOwners(Source source = Source::Diagnostics) noexcept;
    SocketOwners(SocketOwners&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
    SocketOwners& operator=(SocketOwners&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, -1);
        }
        return *this;
    }
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;
    ~SocketOwners() { close(); }

    // The IPv6 form ::ffff:a.b.c.d of an IPv4 address, in which the system lists the IPv4
    // connections of dual-stack IPv6 sockets; an address of all zeros (any) stays all zeros.
    inline SocketAddress mapped(const SocketAddress& address) noexcept {
        SocketAddress v6;
        v6.family = SocketAddress::Family::V6;
        v6.port = address.port;
        if (std::all_of(address.bytes.begin(), address.bytes.begin() + 4, [](std::uint8_t b) { return b == 0; }))
            return v6;
        v6.bytes[10] = 0xff;
        v6.bytes[11] = 0xff;
        std::copy(address.bytes.begin(), address.bytes.begin() + 4, v6.bytes.begin() + 12);
        return v6;
    }

    // The owner of the listening socket on the far side of connection: the one that accepts
    // connections to connection's peer address.
    OwnerFinding of_listener(const TcpConnection& connection);

    // The owner of the connecting socket on the far side of stream, an accepted connection.
    OwnerFinding of_peer(const TcpStream& stream);

private:
    void close() noexcept;

    std::intptr_t native_ = -1;  // the diagnostics socket on Linux; -1 for none
};

}  // namespace qor::platform
