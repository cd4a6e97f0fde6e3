// Fuzzes the parser of the registry's address texts.
//
// For every input: parsing never crashes; an accepted text has the shape "host:port" with a
// decimal port, holds no white space, and its host part is an IP address that the system's
// own parser (inet_pton) reads to the same bytes; the address written back in canonical form
// parses to the same address; is_loopback agrees with 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/socket_address.h"

#include "fuzz_support.h"

namespace {

using qor::fuzz::check;
using qor::platform::SocketAddress;

// Writes the IPv4 form as host:port and the IPv6 form in brackets, with the zone in decimal only
// when it is not 0: fe80::1 with scope_id 3 and port 80 gives "[fe80::1%3]:80".
std::string canonical_text(const SocketAddress& address) {
    // INET6_ADDRSTRLEN counts the terminating NUL and is large enough for IPv4 text too, so one
    // buffer serves both families.
    std::array<char, INET6_ADDRSTRLEN> host{};
    const int family = address.family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
    check(inet_ntop(family, address.bytes.data(), host.data(), host.size()) != nullptr, "inet_ntop writes the address");
    if (address.family == SocketAddress::Family::V4)
        return std::string(host.data()) + ":" + std::to_string(address.port);
    std::string text = "[" + std::string(host.data());
    if (address.scope_id != 0) text += "%" + std::to_string(address.scope_id);
    return text + "]:" + std::to_string(address.port);
}

bool expected_loopback(const SocketAddress& address) {
    const auto& b = address.bytes;
    if (address.family == SocketAddress::Family::V4) return b[0] == 127;
    // The range is half open: zero(0, 15) covers bytes 0 to 14 and leaves the last byte to its own
    // test.
    const auto zero = [&](std::size_t from, std::size_t to) {
        return std::all_of(b.begin() + from, b.begin() + to, [](std::uint8_t byte) { return byte == 0; });
    };
    const bool ipv6_loopback = zero(0, 15) && b[15] == 1;
    const bool mapped_loopback = zero(0, 10) && b[10] == 0xff && b[11] == 0xff && b[12] == 127;
    return ipv6_loopback || mapped_loopback;
}

void check_host_part(std::string_view text, const SocketAddress& address) {
    // The last colon is the separator, since an IPv6 host holds colons itself: "[::1]:80" splits
    // at index 5 into "[::1]" and "80".
    const std::size_t colon = text.rfind(':');
    check(colon != std::string_view::npos, "an accepted address holds a colon before the port");
    const std::string_view port = text.substr(colon + 1);
    // all_of holds for an empty range, so an empty port needs its own test.
    check(!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }),
          "the port is decimal digits");
    std::string_view host = text.substr(0, colon);
    std::array<std::uint8_t, 16> bytes{};
    if (address.family == SocketAddress::Family::V4) {
        check(inet_pton(AF_INET, std::string(host).c_str(), bytes.data()) == 1, "the IPv4 host part is an address");
        check(std::memcmp(bytes.data(), address.bytes.data(), 4) == 0, "the IPv4 bytes are those of the text");
        return;
    }
    // The size test comes first so that front() and back() are not called on an empty view, and
    // size() - 2 below cannot wrap.
    check(host.size() >= 2 && host.front() == '[' && host.back() == ']', "an IPv6 host stands in brackets");
    host = host.substr(1, host.size() - 2);
    const std::size_t percent = host.find('%');
    if (percent != std::string_view::npos) {
        const std::string_view zone = host.substr(percent + 1);
        check(!zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }),
              "a zone index is decimal digits");
        // inet_pton takes no zone index, so the host is cut at the percent sign before it is
        // parsed.
        host = host.substr(0, percent);
    } else {
        check(address.scope_id == 0, "no zone in the text means zone 0");
    }
    check(inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) == 1, "the IPv6 host part is an address");
    check(bytes == address.bytes, "the IPv6 bytes are those of the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qor::fuzz::as_text(data, size);
    const std::optional<SocketAddress> parsed = qor::parse_socket_address(text);
    // The optionals are compared whole, so two refusals agree as well as two equal addresses.
    check(qor::parse_socket_address(text) == parsed, "parsing is deterministic");
    if (!parsed) return 0;

    // This runs before check_host_part, which passes the host on as a C string: an embedded NUL
    // would end that string early and leave the rest uncompared.
    check(text.find_first_of(" \t\r\n\v\f") == std::string_view::npos && text.find('\0') == std::string_view::npos,
          "an accepted address holds no white space or NUL");
    check(parsed->family == SocketAddress::Family::V6 || parsed->scope_id == 0, "an IPv4 address has no zone");
    check_host_part(text, *parsed);
    const std::string canonical = canonical_text(*parsed);
    // Addresses are compared, not texts, because one address has several spellings: inet_ntop
    // shortens 0:0:0:0:0:0:0:1 to ::1.
    check(qor::parse_socket_address(canonical) == parsed, "the canonical form parses to the same address");
    check(qor::is_loopback(*parsed) == expected_loopback(*parsed), "is_loopback matches the loopback ranges");
    return 0;
}
