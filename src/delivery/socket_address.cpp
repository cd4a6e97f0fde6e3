// A hand-written parser for the socket address texts of the registry. It uses no system
// call and no locale, so it behaves the same on every platform and can be fuzzed.
#include "delivery/socket_address.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/ascii.h"

namespace qor {
namespace {

// A read position in the text. Every read either consumes what it recognised and succeeds, or
// leaves the position where it was and fails, so alternatives can be tried in turn.
class Cursor {
public:
    explicit Cursor(std::string_view text) noexcept : text_(text) {}

    bool at_end() const noexcept { return pos_ == text_.size(); }

    bool take(char expected) noexcept {
        if (pos_ < text_.size() && text_[pos_] == expected) {
            ++pos_;
            return true;
        }
        return false;
    }

    // One or more decimal digits whose value is at most max. Leading zeros are refused when
    // allow_leading_zero is false ("0" itself is always fine).
    std::optional<std::uint32_t> decimal(std::uint32_t max, bool allow_leading_zero) noexcept {
        const std::size_t start = pos_;
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) {
            value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
            ++pos_;
            ++digits;
            if (value > max) {
                pos_ = start;
                return std::nullopt;
            }
        }
        if (digits == 0 || (!allow_leading_zero && digits > 1 && text_[start] == '0')) {
            pos_ = start;
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }

    // One to four hexadecimal digits, either case.
    std::optional<std::uint16_t> hex_group() noexcept {
        const std::size_t start = pos_;
        std::uint32_t value = 0;
        while (pos_ < text_.size() && pos_ - start < 4) {
            const int digit = hex_value(text_[pos_]);
            if (digit < 0) break;
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++pos_;
        }
        if (pos_ == start) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }

    // Dotted decimal IPv4: exactly four octets 0..255 without leading zeros, which some
    // parsers read as octal and others as decimal.
    std::optional<std::array<std::uint8_t, 4>> ipv4() noexcept {
        const std::size_t start = pos_;
        std::array<std::uint8_t, 4> octets{};
        for (std::size_t i = 0; i < octets.size(); ++i) {
            if (i > 0 && !take('.')) {
                pos_ = start;
                return std::nullopt;
            }
            const auto octet = decimal(255, false);
            if (!octet) {
                pos_ = start;
                return std::nullopt;
            }
            octets[i] = static_cast<std::uint8_t>(*octet);
        }
        return octets;
    }

    // An IPv6 address in any of the text forms of RFC 4291: eight groups, "::" standing for
    // one or more zero groups (at most once), and a dotted IPv4 tail in place of the last two
    // groups.
    std::optional<std::array<std::uint8_t, 16>> ipv6() noexcept {
        const std::size_t start = pos_;
        std::array<std::uint16_t, 8> head{};
        const auto head_run = groups(head.data(), head.size());
        const std::size_t head_size = head_run.count;
        std::array<std::uint16_t, 8> result = head;
        if (head_size < head.size()) {
            // A dotted tail ends the address; "::" cannot follow it.
            if (head_run.ended_in_ipv4 || !take(':') || !take(':')) {
                pos_ = start;
                return std::nullopt;
            }
            // "::" stands for at least one zero group, so the tail has one slot less.
            std::array<std::uint16_t, 8> tail{};
            const std::size_t tail_room = head.size() - head_size - 1;
            const std::size_t tail_size = groups(tail.data(), tail_room).count;
            result = {};
            for (std::size_t i = 0; i < head_size; ++i) result[i] = head[i];
            for (std::size_t i = 0; i < tail_size; ++i) result[result.size() - tail_size + i] = tail[i];
        }
        std::array<std::uint8_t, 16> bytes{};
        for (std::size_t i = 0; i < result.size(); ++i) {
            bytes[2 * i] = static_cast<std::uint8_t>(result[i] >> 8);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(result[i] & 0xFF);
        }
        return bytes;
    }

private:
    struct GroupRun {
        std::size_t count;
        bool ended_in_ipv4;
    };

    // Reads up to room colon-separated groups into out (the first without a leading colon);
    // an IPv4 tail may fill the last two slots and ends the run. Stops before anything that
    // does not continue the run, such as the second colon of "::".
    GroupRun groups(std::uint16_t* out, std::size_t room) noexcept {
        for (std::size_t i = 0; i < room; ++i) {
            const std::size_t before = pos_;
            if (i > 0 && !take(':')) return {i, false};
            if (i + 1 < room) {
                if (const auto v4 = ipv4()) {
                    out[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
                    out[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
                    return {i + 2, true};
                }
            }
            const auto group = hex_group();
            if (!group) {
                pos_ = before;
                return {i, false};
            }
            out[i] = *group;
        }
        return {room, false};
    }


    static int hex_value(char c) noexcept {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

constexpr std::uint32_t MAX_PORT = 65535;
constexpr std::uint32_t MAX_ZONE = 4294967295U;

}  // namespace

std::optional<platform::SocketAddress> parse_socket_address(std::string_view text) noexcept {
    Cursor cursor(text);
    platform::SocketAddress address;
    if (cursor.take('[')) {
        const auto bytes = cursor.ipv6();
        if (!bytes) return std::nullopt;
        address.family = platform::SocketAddress::Family::V6;
        address.bytes = *bytes;
        if (cursor.take('%')) {
            const auto zone = cursor.decimal(MAX_ZONE, true);
            if (!zone) return std::nullopt;
            address.scope_id = *zone;
        }
        if (!cursor.take(']')) return std::nullopt;
    } else {
        const auto octets = cursor.ipv4();
        if (!octets) return std::nullopt;
        address.family = platform::SocketAddress::Family::V4;
        for (std::size_t i = 0; i < octets->size(); ++i) address.bytes[i] = (*octets)[i];
    }
    if (!cursor.take(':')) return std::nullopt;
    const auto port = cursor.decimal(MAX_PORT, true);
    if (!port || !cursor.at_end()) return std::nullopt;
    address.port = static_cast<std::uint16_t>(*port);
    return address;
}

bool is_loopback(const platform::SocketAddress& address) noexcept {
    const auto& b = address.bytes;
    if (address.family == platform::SocketAddress::Family::V4) return b[0] == 127;
    for (std::size_t i = 0; i < 10; ++i) {
        if (b[i] != 0) return false;
    }
    const bool v6_loopback = b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    const bool mapped_v4_loopback = b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;
    return v6_loopback || mapped_v4_loopback;
}

Result<platform::SocketAddress, LiveAddressProblem> parse_live_address(std::string_view text) noexcept {
    const std::optional<platform::SocketAddress> address = parse_socket_address(text);
    if (!address) return Failure{LiveAddressProblem::Unparsable};
    if (!is_loopback(*address)) return Failure{LiveAddressProblem::NotLoopback};
    return *address;
}

}  // namespace qor
