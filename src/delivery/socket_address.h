// Parsing the registry's address texts: "a.b.c.d:port" or "[ipv6]:port" with an optional
// numeric zone "[ipv6%zone]:port". No names, no blanks, port 0 to 65535.
#pragma once

#include <optional>
#include <string_view>

#include <qor/result.h>

#include "platform/tcp.h"

namespace qor {

std::optional<platform::SocketAddress> parse_socket_address(std::string_view text) noexcept;

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8: the only addresses a live send goes to.
bool is_loopback(const platform::SocketAddress& address) noexcept;

// Why a registry row's address text is not one that a live send may go to.
enum class LiveAddressProblem {
    Unparsable,   // not an IP socket address in the form above
    NotLoopback,  // an address, but of another host (or of every host, 0.0.0.0)
};

// The address of a registry row that a live send may go to: text that parses and names a
// loopback address; otherwise why not.
Result<platform::SocketAddress, LiveAddressProblem> parse_live_address(std::string_view text) noexcept;

}  // namespace qor
