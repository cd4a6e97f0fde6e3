// A peer of an agent's listener written straight against the socket API, for the bytes a
// well-behaved sender would never write: a frame cut short, a length too large, bytes after
// the frame, a reset, silence. Loopback only; every wait is bounded in time. The same code
// for POSIX sockets and Winsock, on the primitives of loopback_peer.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "delivery/socket_address.h"
#include "platform/native.h"
#include "support/loopback_peer.h"

namespace qor::test {

// The four length bytes and the text: one frame as it goes on the wire.
inline std::string frame_bytes(std::string_view text) { return length_prefix(text.size()) + std::string(text); }

class LivePeer {
public:
    // Connects to an address text such as "127.0.0.1:PORT"; not connected() when that fails.
    explicit LivePeer(std::string_view address_text) {
        const std::optional<platform::SocketAddress> address = parse_socket_address(address_text);
        if (!address) return;
        const platform::NativeSocketAddress native = platform::to_native(*address);
        SocketFd fd = SocketFd::open(native.family);
        if (!fd.valid()) return;
        if (::connect(fd.get(), native.get(), native.length) != 0) return;
        fd_ = std::move(fd);
    }

    bool connected() const noexcept { return fd_.valid(); }

    // Writes all of bytes, blocking; false when the connection refuses some.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
#ifdef _WIN32
            const int sent = ::send(fd_.get(), bytes.data(),
                                    static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
#else
            const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
            if (sent < 0 && interrupted()) continue;
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // An orderly end of the stream from this side.
    void close() { fd_.reset(); }
    // An abortive end: the listener sees a reset.
    void reset() { close_with_reset(std::move(fd_)); }

    // True when the listener has ended the connection (end of stream or reset) within timeout.
    bool ended_by_listener(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char byte = 0;
        while (wait_for(fd_.get(), POLLIN, std::chrono::milliseconds(poll_budget(deadline)))) {
            const auto got = ::recv(fd_.get(), &byte, 1, 0);
            if (got <= 0 && !(got < 0 && interrupted())) return true;
        }
        return false;
    }

private:
    SocketFd fd_;
};

}  // namespace qor::test
