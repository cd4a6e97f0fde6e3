// POSIX side of socket_owner.h. On Linux one exact look-up in the kernel's socket
// diagnostics per question, by the connection's own addresses: a hash look-up in the kernel,
// however many sockets (TIME_WAIT ones included) the machine holds. Where the diagnostics
// are missing (a kernel without tcp_diag) /proc/net/tcp and tcp6 are read instead, which
// costs a pass over every socket.
#include "platform/socket_owner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#endif

#include "platform/native.h"

namespace qor::platform {
namespace {

// The two ends of a connection as one side sees them.
struct Ends {
    SocketAddress local;
    SocketAddress peer;
};

std::optional<Ends> ends_of(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return std::nullopt;
    return Ends{unmapped(from_native(local)), unmapped(from_native(peer))};
}

OwnerFinding judge_uid(std::uint32_t uid) {
    if (uid == ::geteuid()) return {SocketOwner::Ours, "uid " + std::to_string(uid)};
    return {SocketOwner::Foreign, "uid " + std::to_string(uid)};
}

OwnerFinding unknown(std::string detail) { return {SocketOwner::Unknown, std::move(detail)}; }

#ifdef __linux__

// What one question to the diagnostics found.
struct DiagAnswer {
    int error = 0;  // 0, or the errno the kernel answered with (ENOENT: no such socket)
    std::uint8_t state = 0;
    std::uint32_t uid = 0;
    std::uint32_t inode = 0;  // of the socket's file: 0 when no process holds it any more
};

void put_address(const SocketAddress& address, __be32 (&into)[4]) {
    std::memcpy(into, address.bytes.data(), address.family == SocketAddress::Family::V4 ? 4 : 16);
}

// Asks for the one TCP socket whose own address is source and whose peer is destination (a
// destination of all zeros asks for the listener that takes connections to source). The
// system's error when the diagnostics cannot be asked at all.
Result<DiagAnswer, std::error_code> ask_diag(int fd, const SocketAddress& source, const SocketAddress& destination) {
    if (fd < 0) return Failure{std::make_error_code(std::errc::not_supported)};

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = source.family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = htons(source.port);
    request.body.id.idiag_dport = htons(destination.port);
    put_address(source, request.body.id.idiag_src);
    put_address(destination, request.body.id.idiag_dst);
    request.body.id.idiag_if = source.scope_id;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent = retry_on_eintr([&] {
        return ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    });
    if (sent < 0) return Failure{last_error()};

    alignas(nlmsghdr) std::array<char, 4096> reply{};
    // The kernel answers an exact question while it is being sent, so the answer is there
    // already; nothing waits for a kernel that would not answer.
    const ssize_t got = retry_on_eintr([&] { return ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT); });
    if (got < 0) return Failure{last_error()};
    auto length = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            return DiagAnswer{-error->error, 0, 0, 0};
        }
        if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            return DiagAnswer{0, found->idiag_state, found->idiag_uid, found->idiag_inode};
        }
    }
    return Failure{std::make_error_code(std::errc::protocol_error)};
}

// True for a socket that a process still holds, whose uid is its owner's. A connection its
// process has closed (kept a while in TIME_WAIT or FIN_WAIT2), and one still in its handshake,
// report uid 0 whoever made them, and no file.
bool has_owner(const DiagAnswer& answer) { return answer.inode != 0; }

// ---------------------------------------------------------------------------------------
// The fallback: /proc/net/tcp and tcp6

// The address as /proc/net/tcp prints it: the 32-bit words of the address in the machine's
// byte order, each as 8 hex digits, then ':' and the port as 4.
std::string proc_text(const SocketAddress& address) {
    std::string text;
    const std::size_t words = address.family == SocketAddress::Family::V4 ? 1 : 4;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        std::memcpy(&word, address.bytes.data() + 4 * i, 4);
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08X", word);
        text += digits;
    }
    char port[6];
    std::snprintf(port, sizeof port, ":%04X", address.port);
    return text + port;
}

// The table's line for the socket of the given own address and peer (a listener when listening),
// as the diagnostics would answer.
DiagAnswer scan_table(const SocketAddress& source, const SocketAddress& destination, bool listening) {
    const bool v4 = source.family == SocketAddress::Family::V4;
    std::ifstream table(v4 ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!table) return {ENOSYS, 0, 0, 0};
    SocketAddress any = source;
    any.bytes.fill(0);
    const std::string own = proc_text(source);
    const std::string own_any = proc_text(any);
    const std::string far = proc_text(destination);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state_hex, queues, timer, retransmits, timeout;
        std::uint32_t uid = 0;
        std::uint32_t inode = 0;
        if (!(fields >> slot >> local >> remote >> state_hex >> queues >> timer >> retransmits >> uid >> timeout >>
              inode))
            continue;
        const auto state = static_cast<std::uint8_t>(std::strtoul(state_hex.c_str(), nullptr, 16));
        if (listening) {
            if (state == TCP_LISTEN && (local == own || local == own_any)) return {0, state, uid, inode};
        } else if (local == own && remote == far) {
            return {0, state, uid, inode};
        }
    }
    return {ENOENT, 0, 0, 0};
}

// The tables' answer: an IPv4 socket's in /proc/net/tcp, else an IPv6 socket's that carries
// IPv4 (dual-stack) in /proc/net/tcp6.
DiagAnswer scan_proc(const SocketAddress& source, const SocketAddress& destination, bool listening) {
    const DiagAnswer found = scan_table(source, destination, listening);
    if (found.error != ENOENT || source.family != SocketAddress::Family::V4) return found;
    return scan_table(mapped(source), mapped(destination), listening);
}

// Asks the diagnostics, or the tables where they are missing. probe is a socket of this
// process's own, asked after when the question found nothing: when the diagnostics do not
// know that one either, they are not there.
DiagAnswer look_up(int fd, const SocketAddress& source, const SocketAddress& destination, bool listening,
                   const Ends& probe) {
    Result<DiagAnswer, std::error_code> asked = ask_diag(fd, source, destination);
    if (asked && asked->error != ENOENT && asked->error != EINVAL && asked->error != EOPNOTSUPP) return *asked;
    if (asked && asked->error == ENOENT) {
        const Result<DiagAnswer, std::error_code> own = ask_diag(fd, probe.local, probe.peer);
        if (own && own->error == 0) return *asked;
    }
    return scan_proc(source, destination, listening);
}

OwnerFinding judge(const DiagAnswer& answer) {
    if (answer.error == ENOENT) return unknown("no such socket");
    if (answer.error != 0) return unknown("the system would not say: " + std::generic_category().message(answer.error));
    if (!has_owner(answer))
        return unknown("a socket its process has let go (state " + std::to_string(answer.state) + ")");
    return judge_uid(answer.uid);
}

#endif  // __linux__

}  // namespace

SocketOwners::SocketOwners(Source source) noexcept {
#ifdef __linux__
    if (source == Source::Tables) return;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return;
    native_ = fd;
#else
    static_cast<void>(source);
#endif
}

void SocketOwners::close() noexcept {
    if (native_ >= 0) ::close(static_cast<int>(std::exchange(native_, -1)));
}

OwnerFinding SocketOwners::of_listener(const TcpConnection& connection) {
    const std::optional<Ends> ends = Ends{connection.ends().local, connection.ends().peer};
#ifdef __linux__
    SocketAddress none = ends->peer;
    none.bytes.fill(0);
    none.port = 0;
    const DiagAnswer answer = look_up(static_cast<int>(native_), ends->peer, none, /*listening=*/true, *ends);
    if (answer.error == 0 && answer.state != TCP_LISTEN) return unknown("not a listening socket");
    // A listener closed since the connection was accepted leaves the accepted socket, which is
    // its process's (and so of the listener's user) once taken from the queue.
    if (answer.error == ENOENT)
        return judge(look_up(static_cast<int>(native_), ends->peer, ends->local, /*listening=*/false, *ends));
    return judge(answer);
#else
    return unknown("this system cannot tell who owns a socket");
#endif
}

OwnerFinding SocketOwners::of_peer(const TcpStream& stream) {
    const std::optional<Ends> ends = stream.ends().peer.port != 0
                                         ? std::optional<Ends>(Ends{stream.ends().local, stream.ends().peer})
                                         : ends_of(static_cast<int>(stream.native()));
    if (!ends) return unknown("the connection has no addresses: " + std::generic_category().message(errno));
#ifdef __linux__
    return judge(look_up(static_cast<int>(native_), ends->peer, ends->local, /*listening=*/false, *ends));
#else
    return unknown("this system cannot tell who owns a socket");
#endif
}

}  // namespace qor::platform
