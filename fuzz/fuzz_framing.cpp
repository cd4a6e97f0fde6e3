// Fuzzes the live frame. The first input byte gives the sender id's length (capped by what is
// left), the next bytes are the sender id, the rest is the body.
//
// For every input: frame_message gives "__REPLY_TO__:" sender "\n" body "\n" (S + B + 15 bytes)
// for a sender id, body "\n" (B + 1 bytes) without one, whatever bytes the two hold; and
// send_message puts exactly the 4-byte big-endian length and that text on a real loopback
// connection, unless a receiver would misread the frame (a sender id holding a line feed, or
// no sender and a body that begins "__REPLY_TO__:"): then it refuses and writes nothing.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "common/protocol.h"

#include "fuzz_support.h"
#include "platform/native.h"

namespace {

using qor::fuzz::check;

// Owns one socket descriptor.
using Socket = qor::platform::UniqueFd;

// A listening socket on 127.0.0.1 with a kernel-chosen port, for the life of the process.
class LoopbackListener {
public:
    LoopbackListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        check(socket_.get() >= 0, "a socket can be made");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
              "bind 127.0.0.1");
        check(::listen(socket_.get(), 16) == 0, "listen");
        socklen_t length = sizeof address;
        check(::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
        address_.family = qor::platform::SocketAddress::Family::V4;
        const std::uint32_t host = htonl(INADDR_LOOPBACK);
        std::memcpy(address_.bytes.data(), &host, 4);
        address_.port = ntohs(address.sin_port);
    }
    const qor::platform::SocketAddress& address() const noexcept { return address_; }

    // Accepts the next connection and reads everything it carries until the peer closes.
    // The accepted side is closed with a reset so no TIME_WAIT entry piles up per input.
    std::string accept_and_read_all() const {
        Socket peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        check(peer.get() >= 0, "accept");
        std::string received;
        char buffer[65536];
        for (;;) {
            const ssize_t got = qor::platform::retry_on_eintr(
                [&] { return ::recv(peer.get(), buffer, sizeof buffer, 0); });
            check(got >= 0, "recv");
            if (got == 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        const linger reset{1, 0};
        (void)::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return received;
    }

private:
    Socket socket_;
    qor::platform::SocketAddress address_;
};

std::string expected_text(std::string_view sender, std::string_view body) {
    if (sender.empty()) return std::string(body) + "\n";
    return std::string(qor::REPLY_TO_PREFIX) + std::string(sender) + "\n" + std::string(body) + "\n";
}

// The documented rule, written out here on its own: the header line ends at the first line
// feed, and a text that begins with the marker reads as a header line.
bool receiver_reads_it_right(std::string_view sender, std::string_view body) {
    if (sender.find('\n') != std::string_view::npos) return false;
    return !(sender.empty() && body.substr(0, 13) == "__REPLY_TO__:");
}

std::string length_prefix(std::size_t length) {
    const auto n = static_cast<std::uint32_t>(length);
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 8) & 0xff),
            static_cast<char>(n & 0xff)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = qor::fuzz::as_text(data, size);
    const std::size_t sender_size = input.empty() ? 0 : std::min<std::size_t>(data[0], input.size() - 1);
    const std::string_view sender = input.empty() ? input : input.substr(1, sender_size);
    const std::string_view body = input.empty() ? input : input.substr(1 + sender_size);

    const std::string text = qor::frame_message(sender, body);
    check(text.size() == (sender.empty() ? body.size() + 1 : sender.size() + body.size() + 15),
          "the text is S + B + 15 bytes with a sender, B + 1 without");
    check(text == expected_text(sender, body), "the text is the header line, the body and one line feed");

    // The kernel holds a frame of this size while nobody reads yet; larger ones are left to the
    // pure check above.
    if (size > 65536) return 0;
    const bool unambiguous = receiver_reads_it_right(sender, body);
    check(qor::frame_is_unambiguous(sender, body) == unambiguous, "the frame rule is the documented one");
    static const LoopbackListener listener;
    {
        auto connection = qor::platform::TcpConnection::connect(listener.address(), std::chrono::seconds(2));
        check(connection.has_value(), "connect to the loopback listener");
        const auto sent = qor::send_message(connection.value(), sender, body);
        if (unambiguous) check(sent.has_value(), "send_message succeeds on an open connection");
        else check(!sent && sent.error() == std::errc::invalid_argument, "send_message refuses an ambiguous frame");
    }
    const std::string received = listener.accept_and_read_all();
    if (unambiguous)
        check(received == length_prefix(text.size()) + text,
              "the connection carries the big-endian length and the text, nothing else");
    else check(received.empty(), "nothing of an ambiguous frame reaches the connection");
    return 0;
}
