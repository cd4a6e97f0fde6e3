/*
 * Turns the address value stored in a registry row into a socket address, and a socket address
 * into a fixed-size key that can be compared byte by byte.
 */
#include "stores/stored_agent.h"

#include <algorithm>

#include "inspection/home_inspection.h"

namespace qor::cli {

std::optional<platform::SocketAddress> live_address_of(const SqliteValue& address) {
    const std::optional<std::string> text = registry_address(address);
    if (!text) return std::nullopt;
    const Result<platform::SocketAddress, LiveAddressProblem> live = parse_live_address(*text);
    if (!live) return std::nullopt;
    return live.value();
}

AddressKey address_key(const platform::SocketAddress& address) {
    AddressKey key{};
    key[0] = address.family == platform::SocketAddress::Family::V4 ? 4 : 6;
    std::copy(address.bytes.begin(), address.bytes.end(), key.begin() + 1);
    // The port goes in high byte first: 8080 is 0x1F90, so key[17] is 0x1F and key[18] is 0x90.
    key[17] = static_cast<unsigned char>(address.port >> 8);
    key[18] = static_cast<unsigned char>(address.port & 0xff);
    for (int i = 0; i < 4; ++i) key[19 + i] = static_cast<unsigned char>(address.scope_id >> (8 * i));
    return key;
}

}  // namespace qor::cli
