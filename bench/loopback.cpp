/*
 * Provides both ends of a loopback exchange: a sender that writes a length-prefixed frame from
 * three separate pieces, and a sink whose thread reads connections one after another and counts
 * their bytes. The thread publishes the number of finished connections and the latest byte total
 * under one mutex, and a waiter sleeps on the condition variable until the number is reached. A
 * frame only views its body, so the body's memory must outlive the send.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/posix_retry.h"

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
    // iovec has no const pointer, hence the cast; sendmsg only reads through it.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        vectors[i].iov_base = const_cast<char*>(parts[i].data());
        vectors[i].iov_len = parts[i].size();
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        msghdr message{};
        message.msg_iov = vectors.data() + first;
        message.msg_iovlen = vectors.size() - first;
        // MSG_NOSIGNAL makes a peer that has closed show up as EPIPE instead of a SIGPIPE that
        // would end the process.
        const ssize_t sent = platform::retry_on_eintr([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
        if (sent < 0) return errno;
        auto left = static_cast<std::size_t>(sent);
        // With pieces of 36, 200 and 1 bytes and 100 taken, the first piece is dropped, left
        // becomes 64, and the second resumes at byte 64 with 136 to go. The >= also steps over
        // empty pieces.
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

// Waits up to 50 ms for fd to become readable, so that the thread looks at stop_ often.
bool readable_soon(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout and a poll error both give false, and the caller just looks at stop_ again.
    return ::poll(&entry, 1, 50) > 0;
}

}  // namespace

// The source is left with -1, so a descriptor has one owner and is closed once.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

LoopbackSink::LoopbackSink() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (listener_.get() < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    sockaddr_in address = loopback_address(0);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
        throw std::runtime_error(std::string("bind/listen on 127.0.0.1: ") + std::strerror(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket and port are set; a throw before this leaves no running thread
    // behind.
    thread_ = std::thread([this] { run(); });
}

LoopbackSink::~LoopbackSink() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The lock is released before the join, because run() needs the same mutex to see stop_.
    thread_.join();
}

std::string LoopbackSink::address_text() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<std::uint64_t> LoopbackSink::wait_finished(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The total belongs to the latest finished connection, so to learn the size of connection n,
    // wait for it before starting the next.
    if (!changed_.wait_for(lock, timeout, [&] { return finished_ >= count; })) return std::nullopt;
    return last_bytes_;
}

void LoopbackSink::run() noexcept {
    // Touched once here, so that the buffer counts before any measurement begins.
    std::vector<char> buffer(256 * 1024, 0);
    const auto stopping = [this] {
        std::lock_guard lock(mutex_);
        return stop_;
    };
    while (!stopping()) {
        if (!readable_soon(listener_.get())) continue;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) continue;
        std::uint64_t bytes = 0;
        for (;;) {
            const ssize_t got = platform::retry_on_eintr(
                [&] { return ::recv(connection.get(), buffer.data(), buffer.size(), 0); });
            if (got > 0) {
                bytes += static_cast<std::uint64_t>(got);
                continue;
            }
            break;  // end of stream, or a reset: either way this connection is over
        }
        std::lock_guard lock(mutex_);
        ++finished_;
        last_bytes_ = bytes;
        changed_.notify_all();
    }
}

FrameParts frame_parts(std::string_view sender_id, std::string_view body) {
    std::string text_head;
    if (!sender_id.empty()) {
        text_head = "__REPLY_TO__:";
        text_head += sender_id;
        text_head += '\n';
    }
    // The length leaves out its own four bytes. For an 18-character sender and a 200-byte body the
    // header line is 13 + 18 + 1 = 32 bytes, so n is 233, sent as 00 00 00 e9, and the whole frame
    // is 237 bytes.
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

int raw_send(std::uint16_t port, const FrameParts& frame) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return errno;
    const sockaddr_in address = loopback_address(port);
    // The errno is copied into the result before fd's destructor closes the socket, so the close
    // cannot change it.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
    return write_all(fd.get(), {frame.head, frame.body, frame.tail});
}

}  // namespace qor::bench
