/*
 * Moves one frame across a loopback TCP connection, in both directions. A sender lays the frame
 * out with frame_parts, connects through raw_connect and passes the parts to write_all;
 * RawReceiver accepts one connection per call and reads the length, then that many bytes. Senders
 * report failure as an errno value, the receiver as an empty string. FrameParts only views the
 * body, so its text must outlive the send.
 */
#include "raw_send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "raw_checks.h"
#include "support/loopback_peer.h"

namespace qor::bench {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Writes all of parts with as few system calls as the socket allows: one sendmsg per
// round, dropping from the front whatever the socket took.
int write_all(int fd, std::array<std::string_view, 3> parts) {
    std::array<iovec, 3> vectors{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        vectors[i].iov_base = const_cast<char*>(parts[i].data());
        vectors[i].iov_len = parts[i].size();
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        msghdr message{};
        message.msg_iov = vectors.data() + first;
        message.msg_iovlen = vectors.size() - first;
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE here instead of a SIGPIPE that
        // would end the process.
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        auto left = static_cast<std::size_t>(sent);
        // With parts of 20, 2 and 1 bytes and 21 taken, the first part is dropped, left becomes 1,
        // and the second then starts one byte in. The >= also drops an empty part, such as an
        // empty body.
        while (first < vectors.size() && left >= vectors[first].iov_len) {
            left -= vectors[first].iov_len;
            ++first;
        }
        if (first < vectors.size()) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    return 0;
}

}  // namespace

int raw_write_frame(int fd, const FrameParts& frame) { return write_all(fd, {frame.head, frame.body, frame.tail}); }

bool raw_read_exactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // 0 means the peer closed before size bytes came; data may then be partly filled.
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

FrameParts frame_parts(std::string_view sender_id, std::string_view body) {
    std::string text_head;
    if (!sender_id.empty()) {
        text_head = "__REPLY_TO__:";
        text_head += sender_id;
        text_head += '\n';
    }
    // The length counts the text but not its own four bytes; the 1 is the closing line feed in
    // tail. Sender "ab" and body "hi" give 16 + 2 + 1 = 19, so the whole frame is 23 bytes.
    const std::uint64_t n = text_head.size() + body.size() + 1;
    FrameParts parts;
    parts.head.push_back(static_cast<char>((n >> 24) & 0xff));
    parts.head.push_back(static_cast<char>((n >> 16) & 0xff));
    parts.head.push_back(static_cast<char>((n >> 8) & 0xff));
    parts.head.push_back(static_cast<char>(n & 0xff));
    parts.head += text_head;
    parts.body = body;
    return parts;
}

test::SocketFd raw_connect(std::uint16_t port) {
    test::SocketFd fd = test::SocketFd::open(AF_INET);
    if (!fd.valid()) return fd;
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Kept aside because closing the socket may overwrite errno, which the callers read once
        // they see an invalid fd.
        const int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

int raw_send(std::uint16_t port, const FrameParts& frame) {
    const test::SocketFd fd = raw_connect(port);
    if (!fd.valid()) return errno;
    return raw_write_frame(fd.get(), frame);
}

int raw_checked_send(std::uint16_t port, const FrameParts& frame) {
    const test::SocketFd fd = raw_connect(port);
    if (!fd.valid()) return errno;
    // Asked before the first byte is written, so a foreign listener gets a connection but none of
    // the frame.
    if (RawSocketOwners().listener_is_foreign(port)) return EACCES;
    return raw_write_frame(fd.get(), frame);
}

// Binds port 0 so that the system picks a free one, which getsockname then writes into address.
// The socket already listens when the constructor returns, so a sender can connect before receive
// is called.
RawReceiver::RawReceiver() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (listener_.get() < 0 || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("raw listener on 127.0.0.1: ") + std::strerror(errno));
    port_ = ntohs(address.sin_port);
}

std::string RawReceiver::receive(RawSocketOwners* owners) {
    const test::SocketFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) return {};
    if (owners != nullptr && owners->peer_is_foreign(connection.get())) return {};
    // Unsigned, so that a byte of 0x80 or more is not sign-extended in the shifts below; the bytes
    // 0, 0, 1, 2 give 258.
    unsigned char length[4];
    if (!raw_read_exactly(connection.get(), reinterpret_cast<char*>(length), sizeof length)) return {};
    const std::size_t n = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                          (std::size_t{length[2]} << 8) | std::size_t{length[3]};
    std::string text(n, '\0');
    if (!raw_read_exactly(connection.get(), text.data(), n)) return {};
    return text;
}

}  // namespace qor::bench
