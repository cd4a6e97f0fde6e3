// Parsing the registry's address texts, and which addresses count as this machine's. These
// tests work on texts only and never connect anywhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>

#include "delivery/socket_address.h"

namespace qor {
namespace {

using namespace std::string_literals;

// Checks parse_socket_address, is_loopback and parse_live_address against tables of texts. The two
// helpers below build the expected address byte by byte, without the parser, so a parsing mistake
// cannot hide in the expected value. Accepted texts are compared with such an address, while
// refused ones go through one shared loop. A generated run then compares the parser with
// inet_pton, and the last tests cover the loopback rule alone and combined with the parse.
platform::SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
    platform::SocketAddress address;
    address.family = platform::SocketAddress::Family::V4;
    for (std::size_t i = 0; i < octets.size(); ++i) address.bytes[i] = octets[i];
    address.port = port;
    return address;
}

// groups are the eight 16-bit groups of the address.
platform::SocketAddress v6(std::array<std::uint16_t, 8> groups, std::uint16_t port, std::uint32_t scope = 0) {
    platform::SocketAddress address;
    address.family = platform::SocketAddress::Family::V6;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // Groups are stored high byte first, as inet_pton writes them: 0xfe80 as group 0 becomes
        // byte 0 = 0xfe and byte 1 = 0x80.
        address.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        address.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    address.port = port;
    // The default scope of 0 also stands for a text without a zone, so "[::1%0]:1" expects the
    // same address as "[::1]:1" would.
    address.scope_id = scope;
    return address;
}

struct ValidCase {
    std::string text;
    platform::SocketAddress expected;
};

TEST(SocketAddressParse, AcceptsIpv4WithPort) {
    const ValidCase cases[] = {
        {"127.0.0.1:41234", v4({127, 0, 0, 1}, 41234)},
        {"0.0.0.0:0", v4({0, 0, 0, 0}, 0)},
        {"255.255.255.255:65535", v4({255, 255, 255, 255}, 65535)},
        {"10.1.2.3:9", v4({10, 1, 2, 3}, 9)},
        {"1.20.199.250:1", v4({1, 20, 199, 250}, 1)},
        {"127.0.0.1:080", v4({127, 0, 0, 1}, 80)},  // a port is decimal whatever its zeros
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_socket_address(c.text);
        // ASSERT rather than EXPECT, because the next line dereferences the result; the first
        // refused text therefore ends the whole test.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(SocketAddressParse, AcceptsEveryIpv6TextForm) {
    const ValidCase cases[] = {
        {"[::1]:41234", v6({0, 0, 0, 0, 0, 0, 0, 1}, 41234)},
        {"[::]:1", v6({0, 0, 0, 0, 0, 0, 0, 0}, 1)},
        {"[1:2:3:4:5:6:7:8]:80", v6({1, 2, 3, 4, 5, 6, 7, 8}, 80)},
        {"[1::]:80", v6({1, 0, 0, 0, 0, 0, 0, 0}, 80)},
        {"[1::8]:80", v6({1, 0, 0, 0, 0, 0, 0, 8}, 80)},
        {"[1:2:3:4:5:6:7::]:80", v6({1, 2, 3, 4, 5, 6, 7, 0}, 80)},
        {"[::2:3:4:5:6:7:8]:80", v6({0, 2, 3, 4, 5, 6, 7, 8}, 80)},
        {"[1:2::7:8]:80", v6({1, 2, 0, 0, 0, 0, 7, 8}, 80)},
        {"[FFFF:abCD::0]:1", v6({0xffff, 0xabcd, 0, 0, 0, 0, 0, 0}, 1)},
        {"[0001:002::00]:1", v6({1, 2, 0, 0, 0, 0, 0, 0}, 1)},
        {"[::ffff:127.0.0.1]:5", v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}, 5)},
        {"[::127.0.0.1]:5", v6({0, 0, 0, 0, 0, 0, 0x7f00, 0x0001}, 5)},
        {"[1:2:3:4:5:6:1.2.3.4]:5", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304}, 5)},
        {"[1::1.2.3.4]:5", v6({1, 0, 0, 0, 0, 0, 0x0102, 0x0304}, 5)},
        {"[1:2:3:4:5::1.2.3.4]:5", v6({1, 2, 3, 4, 5, 0, 0x0102, 0x0304}, 5)},
        {"[fe80::1%2]:8080", v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 8080, 2)},
        {"[::1%0]:1", v6({0, 0, 0, 0, 0, 0, 0, 1}, 1, 0)},
        {"[::1%4294967295]:65535", v6({0, 0, 0, 0, 0, 0, 0, 1}, 65535, 4294967295U)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_socket_address(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, c.expected);
    }
}

// Each text of cases, which parse_socket_address must refuse.
void expect_refused(std::initializer_list<std::string> cases) {
    for (const auto& text : cases) {
        // The text is printed in quotes so that blanks at its ends show in a failure. EXPECT lets
        // the loop go on and report every text that was wrongly accepted.
        EXPECT_FALSE(parse_socket_address(text)) << '"' << text << '"';
    }
}

// Host names are not looked up, and an IPv6 address needs its brackets: in "::1:80" nothing tells
// the port from a last group.
TEST(SocketAddressParse, RefusesTextsWithoutAnAddressOrAPort) {
    expect_refused({
        "",
        ":",
        ":80",
        "localhost:41234",
        "127.0.0.1",
        "127.0.0.1:",
        "[::1]",
        "[::1]:",
        "::1:80",
    });
}

TEST(SocketAddressParse, RefusesBlanksAndStrayBytesAnywhere) {
    expect_refused({
        " 127.0.0.1:1",
        "127.0.0.1:1 ",
        "127.0.0.1 :1",
        "127.0.0.1: 1",
        "127.0.0.1:1\n",
        "127.0.0.1:1\0"s,
        "[ ::1]:1",
        "[::1 ]:1",
        "[::1] :1",
        "[::1]:1 ",
    });
}

// 65536 is one past the largest port. The twenty nines exceed even 64 bits, so a parser that let
// its total wrap around could take them for a port in range.
TEST(SocketAddressParse, RefusesAMisshapenOrTooLargePort) {
    expect_refused({
        "127.0.0.1:65536",
        "127.0.0.1:-1",
        "127.0.0.1:+1",
        "127.0.0.1:0x50",
        "127.0.0.1:1:2",
        "127.0.0.1:1a",
        "127.0.0.1:99999999999999999999",
        "[::1]:65536",
    });
}

TEST(SocketAddressParse, RefusesAMisshapenIpv4Address) {
    expect_refused({
        "127.0.0.256:1",
        "127.0.0:1",
        "127.0.0.0.1:1",
        "127..0.1:1",
        "127.0.0.1.:1",
        ".127.0.0.1:1",
        "127.0.0.01:1",
        "0127.0.0.1:1",
        "127.00.0.1:1",
        "1.2.3.1000:1",
        "127.1:1",
        "2130706433:1",
        "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1:1",
        "127.0.0.1%1:1",
    });
}

TEST(SocketAddressParse, RefusesAMisshapenIpv6Address) {
    expect_refused({
        "[127.0.0.1]:80",
        "[::1]80",
        "[::1:80",
        "::1]:80",
        "[[::1]]:1",
        "[1:2:3:4:5:6:7:8:9]:1",
        "[1:2:3:4:5:6:7]:1",
        "[1::2::3]:1",
        "[:::]:1",
        "[:1::]:1",
        "[1:]:1",
        "[:1]:1",
        "[1:::2]:1",
        "[12345::]:1",
        "[g::]:1",
        "[1:2:3:4:5:6:7:8::]:1",
        "[::1:2:3:4:5:6:7:8]:1",
        "[1.2.3.4::]:1",
        "[::1.2.3]:1",
        "[::1.2.3.04]:1",
        "[::1.2.3.256]:1",
        "[1:2:3:4:5:6:7:1.2.3.4]:1",
        "[1:2:3:4:5:6::1.2.3.4]:1",
        "[1:2:3:4:5:1.2.3.4]:1",
        "[::1.2.3.4:5]:1",
        "[::0x1]:1",
    });
}

// A zone is a decimal number that fits 32 bits and stands inside the brackets; interface names
// such as eth0 are refused.
TEST(SocketAddressParse, RefusesAMisshapenOrMisplacedZone) {
    expect_refused({
        "[::1%]:1",
        "[::1%eth0]:1",
        "[::1%-1]:1",
        "[::1%4294967296]:1",
        "[::1]%1:1",
        "[::1%1%2]:1",
    });
}

// The system's own address parser serves as a reference on many generated texts made of the
// characters that matter, so that the hand-written one agrees with it in corner cases that no
// table lists.
TEST(SocketAddressParse, AgreesWithTheSystemParserOnGeneratedTexts) {
    // The fixed seed yields the same texts on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    // The colon appears four times among the 22 characters, which makes IPv6 shapes more frequent.
    // There is no percent sign, so zones are left to the tables.
    const std::string alphabet = "0123456789abcdefF:.:::";
    int valid_v6 = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        const auto length = random() % 30;
        for (std::uint32_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];

        std::array<std::uint8_t, 16> expected6{};
        // inet_pton returns 1 only for a valid text; 0 means a malformed one and -1 an unsupported
        // family, hence the comparison with 1.
        const bool system6 = ::inet_pton(AF_INET6, text.c_str(), expected6.data()) == 1;
        const auto parsed6 = parse_socket_address("[" + text + "]:1");
        ASSERT_EQ(parsed6.has_value(), system6) << '"' << text << '"';
        if (system6) {
            ASSERT_EQ(parsed6->bytes, expected6) << '"' << text << '"';
            ++valid_v6;
        }

        std::array<std::uint8_t, 4> expected4{};
        const bool system4 = ::inet_pton(AF_INET, text.c_str(), expected4.data()) == 1;
        // Without brackets even a valid IPv6 text must fail: "::1" becomes "::1:1", which
        // inet_pton also refuses as IPv4.
        const auto parsed4 = parse_socket_address(text + ":1");
        ASSERT_EQ(parsed4.has_value(), system4) << '"' << text << '"';
        if (system4) {
            // An IPv4 address occupies just the first four of the sixteen bytes.
            ASSERT_EQ(std::memcmp(parsed4->bytes.data(), expected4.data(), 4), 0) << '"' << text << '"';
        }
    }
    // Without this floor, a generator that made only malformed texts would pass by both parsers
    // refusing everything.
    EXPECT_GT(valid_v6, 1000) << "the generator should produce many valid addresses";
}

TEST(SocketAddressLoopback, AcceptsOnlyThisMachinesLoopbackAddresses) {
    struct Case {
        const char* text;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:1", true},
        {"127.0.0.0:1", true},
        {"127.255.255.254:1", true},
        {"126.255.255.255:1", false},
        {"128.0.0.1:1", false},
        {"0.0.0.0:1", false},
        {"10.1.2.3:9", false},
        {"255.255.255.255:1", false},
        {"[::1]:1", true},
        {"[::1%3]:1", true},
        {"[::ffff:127.0.0.1]:1", true},
        {"[::ffff:127.1.2.3]:1", true},
        {"[::ffff:7f00:1]:1", true},
        {"[::]:1", false},
        {"[::2]:1", false},
        {"[::1:0:0:1]:1", false},
        {"[::ffff:10.0.0.1]:1", false},
        {"[::ffff:126.0.0.1]:1", false},
        {"[::127.0.0.1]:1", false},
        {"[::fffe:127.0.0.1]:1", false},
        {"[1::1]:1", false},
        {"[fe80::1%1]:1", false},
        {"[100::ffff:127.0.0.1]:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_socket_address(c.text);
        // Every text here must parse, so a false answer comes from the loopback rule and not from
        // a refused text.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(is_loopback(*parsed), c.loopback);
    }
}

// What the router and the command line take as a live address: the parse and the loopback
// rule at once.
TEST(SocketAddressLive, TakesOnlyTextThatParsesToALoopbackAddress) {
    const auto live = parse_live_address("127.0.0.1:4100");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->port, 4100);
    EXPECT_EQ(live->family, platform::SocketAddress::Family::V4);
    EXPECT_TRUE(parse_live_address("[::1]:7"));
    EXPECT_TRUE(parse_live_address("[::ffff:127.0.0.1]:7"));
    const std::pair<const char*, LiveAddressProblem> refused[] = {
        {"10.1.2.3:9", LiveAddressProblem::NotLoopback},    {"[::2]:7", LiveAddressProblem::NotLoopback},
        {"0.0.0.0:7", LiveAddressProblem::NotLoopback},     {"[::]:7", LiveAddressProblem::NotLoopback},
        {"127.0.0.1", LiveAddressProblem::Unparsable},      {"localhost:7", LiveAddressProblem::Unparsable},
        {"127.0.0.1:7 ", LiveAddressProblem::Unparsable},   {"", LiveAddressProblem::Unparsable},
        {"10.1.2.3:70000", LiveAddressProblem::Unparsable},
    };
    for (const auto& [text, problem] : refused) {
        SCOPED_TRACE(text);
        const auto live_or_not = parse_live_address(text);
        ASSERT_FALSE(live_or_not);
        EXPECT_EQ(live_or_not.error(), problem);
    }
}

}  // namespace
}  // namespace qor
