// Placeholder until this module is written.
#include "delivery/socket_address.h"

namespace qor {
std::optional<platform::SocketAddress> parse_socket_address(std::string_view) noexcept { return {}; }
bool is_loopback(const platform::SocketAddress&) noexcept { return false; }
}  // namespace qor
