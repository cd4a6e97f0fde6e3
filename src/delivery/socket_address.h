// Parsing the registry's address texts: "a.b.c.d:port" or "[ipv6]:port" with an optional
// numeric zone "[ipv6%zone]:port". No names, no blanks, port 0 to 65535.
#pragma once

#include <optional>
#include <string_view>

#include "platform/tcp_connection.h"

namespace qor {

std::optional<SocketAddress> parse_socket_address(std::string_view text) noexcept;

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8: the only addresses a live send goes to.
bool is_loopback(const SocketAddress& address) noexcept;

// The address of a registry row that a live send may go to: text that parses and names a
// loopback address. Nothing otherwise.
std::optional<SocketAddress> parse_live_address(std::string_view text) noexcept;

}  // namespace qor
