// The floor of a live send: the same frame as the library's, written on a plain socket to
// 127.0.0.1. The listener it is measured against is the tests' LoopbackSink.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Connects a plain blocking socket to 127.0.0.1:port, writes the three parts without
// copying them (gathered writes until all is taken), closes. 0 on success, otherwise the errno of the step that failed.
int raw_send(std::uint16_t port, const FrameParts& frame);

}  // namespace qor::bench
