// Delivering one message to an agent: live over TCP when the registry gives a reachable
// loopback address, otherwise into the agent's spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qor {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// Sends the message live or spools it; reports nothing. When the connection fails and the
// registered process is gone, the agent's registry row is removed. Raises qor::FatalError
// when the home or owlery directory cannot be created.
void deliver_message(std::string_view owl_id, std::string_view sender_id, std::string_view body);

// True when a process with this id is running.
bool is_process_alive(std::uint32_t pid);

}  // namespace qor
