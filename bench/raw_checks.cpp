/*
 * Answers questions of ownership with plain system calls: who owns a path, and which user holds
 * the other end of a loopback TCP connection. The socket questions share one netlink socket and go
 * through ask, which reports a foreign owner whenever it cannot send the question or gets no full
 * answer. The two file helpers report failure as false.
 */
#include "raw_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace qor::bench {

bool raw_places_ours(std::span<const std::filesystem::path> paths) {
    const uid_t me = ::geteuid();
    for (const std::filesystem::path& path : paths) {
        struct stat status {};
        // A path that lstat cannot reach, such as a missing one, is passed over and does not fail
        // the check.
        if (::lstat(path.c_str(), &status) != 0) continue;
        if (status.st_uid != me && status.st_uid != 0) return false;
        // A symlink's own mode bits are not used for access and read as 0777 on Linux, so only its
        // owner counts. Elsewhere 0755 passes and 0775 fails.
        if (!S_ISLNK(status.st_mode) && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    }
    return true;
}

bool raw_touch(const char* path) {
    // Without O_EXCL or O_TRUNC an existing file is opened and keeps its content; O_NOFOLLOW
    // refuses a symlink as the last component.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool raw_read_small_file(const char* path, std::string* text) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the S_ISREG test then turns
    // it down.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat status {};
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    text->clear();
    char buffer[4096];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        text->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok;
}

RawSocketOwners::RawSocketOwners() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

RawSocketOwners::~RawSocketOwners() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawSocketOwners::ask(std::uint16_t source_port, std::uint16_t destination_port, bool any_destination) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = htons(source_port);
    request.body.id.idiag_dport = htons(destination_port);
    request.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    // A listening socket has no peer, so its destination stays zero.
    if (!any_destination) request.body.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return true;
    alignas(nlmsghdr) std::array<char, 4096> reply{};
    const ssize_t got = ::recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT);
    // A full answer is at least 16 + 72 = 88 bytes. An error reply echoes the request and has 16 +
    // 4 + 72 = 92, so the type test below is what tells them apart.
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return true;
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply.data());
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;  // no such socket: nobody's
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    // Inode 0 means no process holds the socket any more. Unlike in the path check, root counts as
    // another user here.
    return found->idiag_inode != 0 && found->idiag_uid != ::geteuid();
}

bool RawSocketOwners::listener_is_foreign(std::uint16_t port) { return ask(port, 0, true); }

bool RawSocketOwners::peer_is_foreign(int fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return true;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return true;
    // The question is put from the peer's side: for a peer on port 40000 connected to our 5000,
    // the source is 40000 and the destination 5000.
    return ask(ntohs(peer.sin_port), ntohs(local.sin_port), false);
}

}  // namespace qor::bench
