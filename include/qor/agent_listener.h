// The agent's live road: a loopback TCP listener that registers the agent, reads frames
// from senders and hands them over one at a time, and an inbox that joins it to the spool.
// Every call runs on the caller's thread; nothing here starts a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <qor/store_error.h>

namespace qor {

// One message read from a live frame.
struct LiveMessage {
    std::string from_id;  // empty when the frame had no header line
    std::string body;

    friend bool operator==(const LiveMessage&, const LiveMessage&) = default;
};

struct ListenerOptions {
    enum class Host { V4Loopback, V6Loopback };  // 127.0.0.1 or [::1]
    Host host = Host::V4Loopback;
    std::uint16_t port = 0;                           // 0: any free port
    std::size_t max_frame_bytes = 64 * 1024 * 1024 + 64 * 1024;  // never below 16 MiB
    std::chrono::milliseconds close_grace{3000};      // never below the 2 s connect limit
};

class AgentListener;  // defined by the listener's implementation
class Inbox;          // likewise

}  // namespace qor
