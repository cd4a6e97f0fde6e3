// Delivering one message to an agent: live over TCP when the registry gives a reachable
// loopback address, otherwise into the agent's spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <qor/store_error.h>

namespace qor {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// Which way a delivered message went.
enum class DeliveryRoute {
    Live,     // the whole frame was handed to the agent's connection; nothing was spooled
    Spooled,  // the message is a row in the agent's spool
};

// "live" or "spooled".
std::string_view to_string(DeliveryRoute route) noexcept;

// Delivers the message exactly as deliver_message does (one live attempt at most, the spool
// otherwise, the row of an unreachable agent whose process is gone removed) and says how it
// went: Live or Spooled. When the live route was not taken and the spool refused the message,
// returns the spool's StoreError (an unsafe id, a spool that cannot be created, opened or
// written): the message was then not delivered at all. Registry and connection failures are
// absorbed as in deliver_message; they only turn a live delivery into a spooled one. A live
// write that the agent stops taking (no byte for 5 s, or the frame not taken whole within 5 s
// plus a second per MiB) gives up, and the message is spooled; so is a message whose frame the
// agent would misread (a sender id holding a line feed, or an empty sender with a body that
// begins "__REPLY_TO__:"), without a connection. Raises qor::FatalError when the home or
// owlery directory cannot be created.
[[nodiscard]] StoreResult<DeliveryRoute> deliver_message_reporting(std::string_view owl_id, std::string_view sender_id,
                                                                   std::string_view body);

// Sends the message live or spools it; reports nothing. When the connection fails and the
// registered process is gone, the agent's registry row is removed. Raises qor::FatalError
// when the home or owlery directory cannot be created.
void deliver_message(std::string_view owl_id, std::string_view sender_id, std::string_view body);

// True when a process with this id is running.
bool is_process_alive(std::uint32_t pid);

}  // namespace qor
