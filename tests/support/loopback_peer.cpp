/*
 * Gives sending code something to talk to on the loopback interface: peers that read a connection,
 * reset it, leave it hanging or drain one after another. Sockets come from LoopbackSocket::bind,
 * which learns its port from the kernel, and the one-shot helpers take that listener by value, so
 * it closes when they return. Their waits go through wait_for, which turns a timeout into a
 * steady-clock deadline. LoopbackSink instead runs a thread of its own and shares its stop flag
 * and counters with callers under one mutex.
 */
#include "support/loopback_peer.h"

#include <stdexcept>

namespace qor::test {
namespace {

// Waits up to 50 ms for a connection, so that the sink's thread looks at its stop flag often.
constexpr std::chrono::milliseconds SINK_POLL{50};
// A sender that neither writes nor closes for this long has given up; the sink moves on.
constexpr std::chrono::milliseconds SINK_SILENCE{30000};

// Throwing here ends LoopbackSink's construction before its thread exists, so there is nothing to
// join.
LoopbackSocket bound_sink_listener() {
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    if (!listener) throw std::runtime_error("cannot listen on 127.0.0.1");
    return std::move(*listener);
}

}  // namespace

// Shows only that a socket can be created; binding ::1 may still fail, which bind reports by
// itself.
bool has_ipv6_sockets() { return SocketFd::open(AF_INET6).valid(); }

int poll_budget(std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so that 0.4 ms left becomes 1 and not 0, which would end the wait before the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline must give 0, since poll takes a negative timeout as waiting without end.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_for(NativeSocket fd, short events, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd entry{fd, events, 0};
        // The budget is worked out afresh after each interruption: a 300 ms wait interrupted after
        // 100 ms goes on for 200 ms, not another 300.
        const int ready = poll_sockets(&entry, 1, poll_budget(deadline));
        if (ready > 0) return true;
        if (ready == 0 || !interrupted()) return false;
    }
}

std::optional<LoopbackSocket> LoopbackSocket::bind(LoopbackFamily family, bool listening, int backlog) {
    const int domain = family == LoopbackFamily::V4 ? AF_INET : AF_INET6;
    SocketFd fd = SocketFd::open(domain);
    if (!fd.valid()) return std::nullopt;
    // Zeroed storage leaves the port at 0, which asks the kernel for a free one; the type is large
    // enough for either family.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == LoopbackFamily::V4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
    if (listening && ::listen(fd.get(), backlog) != 0) return std::nullopt;
    // Overwrites storage with the address really bound, the only way to learn the port the kernel
    // chose.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    const std::uint16_t port = family == LoopbackFamily::V4
                                   ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return LoopbackSocket(std::move(fd), family, port);
}

std::string LoopbackSocket::address_text() const {
    return family_ == LoopbackFamily::V4 ? "127.0.0.1:" + std::to_string(port_) : "[::1]:" + std::to_string(port_);
}

platform::SocketAddress LoopbackSocket::address() const {
    platform::SocketAddress address;
    if (family_ == LoopbackFamily::V4) {
        address.family = platform::SocketAddress::Family::V4;
        // Address bytes are in network order, while the port below is in host order, as bind
        // already converted it.
        address.bytes[0] = 127;
        address.bytes[3] = 1;
    } else {
        address.family = platform::SocketAddress::Family::V6;
        address.bytes[15] = 1;
    }
    address.port = port_;
    return address;
}

bool LoopbackSocket::has_pending_connection(std::chrono::milliseconds timeout) const {
    return wait_for(fd_.get(), POLLIN, timeout);
}

SocketFd LoopbackSocket::accept(std::chrono::milliseconds timeout) const {
    // The listener is a blocking socket, so accepting without this wait could block past timeout.
    if (!has_pending_connection(timeout)) return SocketFd();
    return SocketFd(accept_socket(fd_.get()));
}

Received read_until_closed(const SocketFd& connection, std::chrono::milliseconds timeout, std::size_t limit) {
    Received received;
    // One deadline covers the whole read, so a sender that trickles bytes cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> buffer(std::size_t{1} << 16);
    // The limit is checked between reads, so the result can pass it by up to one 65,536-byte
    // buffer. Exactly limit bytes still allow one more read, which can see the end of the stream.
    while (received.bytes.size() <= limit) {
        if (!wait_for(connection.get(), POLLIN, std::chrono::milliseconds(poll_budget(deadline)))) break;
        const auto got = ::recv(connection.get(), buffer.data(), static_cast<int>(buffer.size()), 0);
        if (got == 0) {
            // Set only here: a timeout, an error or the limit leaves ended false and keeps the
            // bytes read so far.
            received.ended = true;
            break;
        }
        if (got < 0) {
            if (interrupted()) continue;
            break;
        }
        received.bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return received;
}

Received accept_and_read(LoopbackSocket listener, std::chrono::milliseconds timeout) {
    const SocketFd connection = listener.accept(timeout);
    if (!connection.valid()) return {};
    // Reading gets a fresh timeout, so the whole call can take up to twice the value given.
    return read_until_closed(connection, timeout);
}

void close_with_reset(SocketFd connection) {
    // The option must be set before the close, because it is the close that then sends the reset.
    linger option{1, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
    connection.reset();
}

bool accept_and_reset(LoopbackSocket listener, std::chrono::milliseconds timeout) {
    SocketFd connection = listener.accept(timeout);
    if (!connection.valid()) return false;
    close_with_reset(std::move(connection));
    return true;
}

bool accept_and_reset_once_written(LoopbackSocket listener, std::chrono::milliseconds timeout) {
    SocketFd connection = listener.accept(timeout);
    if (!connection.valid()) return false;
    const bool written = wait_for(connection.get(), POLLIN, timeout);
    close_with_reset(std::move(connection));
    return written;
}

std::optional<FullListener> FullListener::make() {
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true, 0);
    if (!listener) return std::nullopt;
    FullListener full(std::move(*listener));
    for (int attempt = 0; attempt < 8; ++attempt) {
        SocketFd filler = SocketFd::open(AF_INET);
        // Non-blocking, so that an unanswered connect shows as a 300 ms timeout below and does not
        // hold up the caller.
        if (!filler.valid() || !set_non_blocking(filler.get())) return std::nullopt;
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(full.listener_.port());
        const int rc = ::connect(filler.get(), reinterpret_cast<sockaddr*>(&target), sizeof target);
        if (rc != 0 && !connect_in_progress()) return std::nullopt;
        const bool completed = rc == 0 || wait_for(filler.get(), POLLOUT, std::chrono::milliseconds(300));
        // Stored before the check, so that the unanswered attempt also stays open as long as the
        // listener does.
        full.fillers_.push_back(std::move(filler));
        // The first attempt that gets no answer proves the queue full.
        if (!completed) return full;
    }
    return std::nullopt;
}

LoopbackSink::LoopbackSink() : listener_(bound_sink_listener()) {
    thread_ = std::thread([this] { run(); });
}

LoopbackSink::~LoopbackSink() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // Joined after the lock is released: run() takes the same mutex to read stop_, so joining
    // while holding it would deadlock.
    thread_.join();
}

std::optional<std::uint64_t> LoopbackSink::wait_finished(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a count reached before the call. If more than
    // count connections have finished, the bytes returned are those of the latest one.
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
        const SocketFd connection = listener_.accept(SINK_POLL);
        // No connection within the poll time is the normal idle case and leads back to the stop
        // check. The stop flag is not looked at while a connection is being read.
        if (!connection.valid() || !set_receive_timeout(connection.get(), SINK_SILENCE)) continue;
        std::uint64_t bytes = 0;
        for (;;) {
            const auto got = ::recv(connection.get(), buffer.data(), static_cast<int>(buffer.size()), 0);
            if (got > 0) {
                bytes += static_cast<std::uint64_t>(got);
                continue;
            }
            if (got < 0 && interrupted()) continue;
            break;  // end of stream, or a reset: either way this connection is over
        }
        // Both counters change under one lock, so a waiter never sees a new count with the
        // previous connection's bytes.
        std::lock_guard lock(mutex_);
        ++finished_;
        last_bytes_ = bytes;
        changed_.notify_all();
    }
}

std::string length_prefix(std::size_t length) {
    std::string prefix(4, '\0');
    // The shifts are 24, 16, 8 and 0: a length of 258 gives the bytes 0, 0, 1, 2. The length must
    // fit in 32 bits.
    for (int i = 0; i < 4; ++i)
        prefix[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
    return prefix;
}

}  // namespace qor::test
