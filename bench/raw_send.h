// The floors of the live road, written straight against the socket API on 127.0.0.1: a send
// of the same frame as the library's (measured against the tests' LoopbackSink), and a
// receive of one frame into a buffer of its length (measured against AgentListener).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/loopback_peer.h"

namespace qor::bench {

// The frame of one live message in its three parts: the length and header line, the body,
// the closing line feed. Sent one after the other they are the same bytes the library sends.
struct FrameParts {
    std::string head;  // 4-byte big-endian length, "__REPLY_TO__:", sender, "\n"
    std::string_view body;
    std::string_view tail = "\n";
    std::uint64_t size() const noexcept { return head.size() + body.size() + tail.size(); }
};
FrameParts frame_parts(std::string_view sender_id, std::string_view body);

// A plain blocking socket connected to 127.0.0.1:port; invalid, with errno set, when the
// socket or the connect failed.
test::SocketFd raw_connect(std::uint16_t port);
// Writes the three parts to a blocking socket without copying them (gathered writes until
// all is taken). 0 on success, otherwise the errno.
int raw_write_frame(int fd, const FrameParts& frame);
// Reads exactly size bytes from a blocking socket; false on an error or an early end.
bool raw_read_exactly(int fd, char* data, std::size_t size);

// Connects a plain blocking socket to 127.0.0.1:port, writes the three parts without
// copying them (gathered writes until all is taken), closes. 0 on success, otherwise the errno of the step that failed.
int raw_send(std::uint16_t port, const FrameParts& frame);
// The same with the owner of the listener asked of the system between the connect and the
// frame, on a socket of the diagnostics opened for this send, as a sender of its own process
// does: EACCES when the listener is another user's.
int raw_checked_send(std::uint16_t port, const FrameParts& frame);

class RawSocketOwners;

// A blocking listening socket on 127.0.0.1 that accepts a connection, reads the four length
// bytes and the N bytes of text into a buffer of N, and closes it.
class RawReceiver {
public:
    // Throws std::runtime_error when the socket cannot be bound or listen.
    RawReceiver();

    std::uint16_t port() const noexcept { return port_; }

    // The text of the next frame; empty when a step failed. With owners, the owner of the
    // connection's peer is asked first, as a qor listener does (empty when it is another
    // user's).
    std::string receive(RawSocketOwners* owners = nullptr);

private:
    test::SocketFd listener_;
    std::uint16_t port_ = 0;
};

}  // namespace qor::bench
