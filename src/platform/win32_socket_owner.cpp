// Windows side of socket_owner.h: the owning process of the connection's far end, found in
// the system's TCP table (GetExtendedTcpTable), and that process's user compared with ours.
// A process of another user does not let us read its token: that counts as another user.
#include "platform/native.h"

#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_owner.h"
#include "platform/win32_error.h"
#include "platform/win32_handle.h"
#include "platform/win32_user.h"

#ifdef _MSC_VER
#pragma comment(lib, "iphlpapi.lib")
#pragma comment(lib, "advapi32.lib")
#endif

namespace qor::platform {
namespace {

struct Ends {
    SocketAddress local;
    SocketAddress peer;
};

std::optional<Ends> ends_of(NativeSocket native) {
    const auto socket = static_cast<SOCKET>(native);
    sockaddr_storage local{};
    sockaddr_storage peer{};
    int local_length = sizeof local;
    int peer_length = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return std::nullopt;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return std::nullopt;
    return Ends{unmapped(from_native(local)), unmapped(from_native(peer))};
}

OwnerFinding unknown(std::string detail) { return {SocketOwner::Unknown, std::move(detail)}; }

// The table of one family and class, read whole; it may grow between the size and the read,
// so a few tries.
std::optional<std::vector<char>> tcp_table(ULONG family, TCP_TABLE_CLASS table_class) {
    DWORD size = 0;
    std::vector<char> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                                   table_class, 0);
        if (result == NO_ERROR) return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        buffer.assign(size + 4096, 0);
        size = static_cast<DWORD>(buffer.size());
    }
    return std::nullopt;
}

// Only the listener itself when listening, and no listener otherwise: the table of one class
// may hold the other's rows (Wine's does), and a connection still in its handshake, which has
// no process yet, shares the listener's address and port.
bool state_fits(DWORD state, bool listening) { return (state == MIB_TCP_STATE_LISTEN) == listening; }

bool port_is(DWORD table_port, std::uint16_t port) { return ntohs(static_cast<u_short>(table_port)) == port; }

// The pid of the socket whose own address is source and whose peer is destination, or, when
// listening, of the listener that takes connections to source.
std::optional<DWORD> owning_pid_in_family(const SocketAddress& source, const SocketAddress& destination,
                                          bool listening) {
    const TCP_TABLE_CLASS table_class = listening ? TCP_TABLE_OWNER_PID_LISTENER : TCP_TABLE_OWNER_PID_CONNECTIONS;
    if (source.family == SocketAddress::Family::V4) {
        const std::optional<std::vector<char>> table = tcp_table(AF_INET, table_class);
        if (!table) return std::nullopt;
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
        DWORD own = 0;
        DWORD remote = 0;
        std::memcpy(&own, source.bytes.data(), 4);
        std::memcpy(&remote, destination.bytes.data(), 4);
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows->table[i];
            if (!port_is(row.dwLocalPort, source.port) || !state_fits(row.dwState, listening)) continue;
            if (listening ? (row.dwLocalAddr == own || row.dwLocalAddr == 0)
                          : (row.dwLocalAddr == own && row.dwRemoteAddr == remote &&
                             port_is(row.dwRemotePort, destination.port)))
                return row.dwOwningPid;
        }
        return std::nullopt;
    }
    const std::optional<std::vector<char>> table = tcp_table(AF_INET6, table_class);
    if (!table) return std::nullopt;
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    static constexpr UCHAR ANY[16] = {};
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
        if (!port_is(row.dwLocalPort, source.port) || !state_fits(row.dwState, listening)) continue;
        const bool own = std::memcmp(row.ucLocalAddr, source.bytes.data(), 16) == 0;
        if (listening ? (own || std::memcmp(row.ucLocalAddr, ANY, 16) == 0)
                      : (own && std::memcmp(row.ucRemoteAddr, destination.bytes.data(), 16) == 0 &&
                         port_is(row.dwRemotePort, destination.port)))
            return row.dwOwningPid;
    }
    return std::nullopt;
}

// The same, for IPv4 also among the IPv4 connections of dual-stack IPv6 sockets.
std::optional<DWORD> owning_pid(const SocketAddress& source, const SocketAddress& destination, bool listening) {
    const std::optional<DWORD> pid = owning_pid_in_family(source, destination, listening);
    if (pid || source.family != SocketAddress::Family::V4) return pid;
    return owning_pid_in_family(mapped(source), mapped(destination), listening);
}

OwnerFinding judge_pid(std::optional<DWORD> pid) {
    if (!pid) return unknown("no such socket");
    // A connection its process has closed stays in the table a while, with no process (and
    // Wine lists none for listening sockets).
    if (*pid == 0) return unknown("no process is listed for it");
    const std::string shown = "pid " + std::to_string(*pid);
    if (*pid == ::GetCurrentProcessId()) return {SocketOwner::Ours, shown};
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (!process.valid()) return {SocketOwner::Foreign, shown + ", which we may not query"};
    const std::optional<std::vector<BYTE>> theirs = user_sid_of(process.get());
    const std::optional<std::vector<BYTE>> ours = own_user_sid();
    if (!theirs) return {SocketOwner::Foreign, shown + ", whose user we may not read"};
    if (!ours) return unknown("our own user cannot be read");
    if (*theirs == *ours) return {SocketOwner::Ours, shown};
    return {SocketOwner::Foreign, shown + " of another user"};
}

}  // namespace

SocketOwners::SocketOwners(Source) noexcept {}

void SocketOwners::close() noexcept { native_ = -1; }

OwnerFinding SocketOwners::of_listener(const TcpConnection& connection) {
    const std::optional<Ends> ends = Ends{connection.ends().local, connection.ends().peer};
    if (ends->local.port == 0) return unknown("the connection has no addresses");
    SocketAddress none = ends->peer;
    none.bytes.fill(0);
    none.port = 0;
    return judge_pid(owning_pid(ends->peer, none, /*listening=*/true));
}

OwnerFinding SocketOwners::of_peer(const TcpStream& stream) {
    const std::optional<Ends> ends = ends_of(stream.native());
    if (!ends) return unknown("the connection has no addresses");
    return judge_pid(owning_pid(ends->peer, ends->local, /*listening=*/false));
}

}  // namespace qor::platform
