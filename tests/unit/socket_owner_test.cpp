// Who owns the far end of a loopback connection, as this process's own user sees its own
// sockets: the listener a connection reached and the connection a listener accepted are ours;
// a connection whose writer has closed it has no owner that could be told. Other users'
// sockets are in other_users_test.cpp, which needs root.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include <qor/agent_listener.h>
#include <qor/delivery.h>

#include "platform/socket_owner.h"
#include "platform/tcp.h"
#include "support/test_support.h"
#include "unit/listener_test_support.h"
#include "unit/live_peer.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

platform::SocketAddress loopback(platform::SocketAddress::Family family) {
    platform::SocketAddress address;
    address.family = family;
    if (family == platform::SocketAddress::Family::V4) {
        address.bytes[0] = 127;
        address.bytes[3] = 1;
    } else {
        address.bytes[15] = 1;
    }
    return address;
}

// The next connection the listener has queued, within a bounded wait.
std::optional<platform::TcpStream> accept_within(platform::TcpListenSocket& listener, std::chrono::seconds limit) {
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        auto accepted = listener.accept();
        if (!accepted) return std::nullopt;
        if (accepted.value()) return std::move(*accepted.value());
        platform::ReadinessWait wait;
        wait.add(listener.native());
        ignore_result(wait.wait(50ms), "the loop re-checks the deadline");
    }
    return std::nullopt;
}

struct FamilyCase {
    const char* name;
    platform::SocketAddress::Family family;
    bool mapped;  // connect to the IPv4 listener through its IPv6 form ::ffff:127.0.0.1
    platform::SocketOwners::Source source;
};

// Ours, or, under Wine, which lists no process for some sockets (listening ones, IPv6 ones),
// possibly Unknown, said on standard error; never another user's.
void expect_ours(const platform::OwnerFinding& found, const char* side) {
    if (test::running_under_wine() && found.owner == platform::SocketOwner::Unknown) {
        std::cerr << "[   NOTE   ] Wine names no owner of the " << side << ": " << found.detail << '\n';
        return;
    }
    EXPECT_EQ(found.owner, platform::SocketOwner::Ours) << side << ": " << found.detail;
}

constexpr auto V4 = platform::SocketAddress::Family::V4;
constexpr auto V6 = platform::SocketAddress::Family::V6;
constexpr auto DIAGNOSTICS = platform::SocketOwners::Source::Diagnostics;
constexpr auto TABLES = platform::SocketOwners::Source::Tables;

class SocketOwnerOfOwnConnection : public testing::TestWithParam<FamilyCase> {};

TEST_P(SocketOwnerOfOwnConnection, BothEndsAreOurs) {
    const FamilyCase& c = GetParam();
    auto listener = platform::TcpListenSocket::listen(loopback(c.family));
    if (!listener && c.family == platform::SocketAddress::Family::V6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(listener);
    platform::SocketAddress target = listener->local_address();
    if (c.mapped) {
        target.family = platform::SocketAddress::Family::V6;
        target.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    }
    auto connection = platform::TcpConnection::connect(target, 2s);
    ASSERT_TRUE(connection) << connection.error().message();
    platform::SocketOwners owners(c.source);
    expect_ours(owners.of_listener(connection.value()), "listener");

    std::optional<platform::TcpStream> stream = accept_within(listener.value(), 5s);
    ASSERT_TRUE(stream);
    expect_ours(owners.of_peer(*stream), "peer");
}

INSTANTIATE_TEST_SUITE_P(
    Families, SocketOwnerOfOwnConnection,
    testing::Values(FamilyCase{"ipv4", V4, false, DIAGNOSTICS}, FamilyCase{"ipv6", V6, false, DIAGNOSTICS},
                    FamilyCase{"ipv4_mapped", V4, true, DIAGNOSTICS}, FamilyCase{"ipv4_tables", V4, false, TABLES},
                    FamilyCase{"ipv6_tables", V6, false, TABLES}, FamilyCase{"ipv4_mapped_tables", V4, true, TABLES}),
    [](const testing::TestParamInfo<FamilyCase>& param_info) { return std::string(param_info.param.name); });

// Once its writer has let go of the socket, the system keeps no owner for it: never "ours".
TEST(SocketOwner, AConnectionClosedBeforeItIsAcceptedHasNoOwnerToTell) {
    for (const platform::SocketOwners::Source source : {DIAGNOSTICS, TABLES}) {
        SCOPED_TRACE(source == TABLES ? "tables" : "diagnostics");
        auto listener = platform::TcpListenSocket::listen(loopback(platform::SocketAddress::Family::V4));
        ASSERT_TRUE(listener);
        {
            auto connection = platform::TcpConnection::connect(listener->local_address(), 2s);
            ASSERT_TRUE(connection);
        }
        std::optional<platform::TcpStream> stream = accept_within(listener.value(), 5s);
        ASSERT_TRUE(stream);
        // The peer's end passes through its closing states within moments; bounded either way.
        platform::OwnerFinding peer;
        for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
            peer = platform::SocketOwners(source).of_peer(*stream);
            if (peer.owner != platform::SocketOwner::Ours) break;
        }
        EXPECT_EQ(peer.owner, platform::SocketOwner::Unknown) << peer.detail;
    }
}

// The listener's choice for such connections: taken by default (senders that close right after
// their frame), refused unread and counted when asked.
TEST(SocketOwner, AListenerRefusesAConnectionWithoutOwnerOnlyWhenAsked) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "taken");
        const test::TempHome home;
        ListenerOptions options = test::quick_close();
        options.refuse_unknown_peers = refuse;
        ListenerResult<AgentListener> opened = AgentListener::open("owner-owl", options);
        ASSERT_STORE_OK(opened);
        AgentListener& listener = opened.value();
        {
            test::LivePeer peer(listener.address());
            ASSERT_TRUE(peer.connected());
            ASSERT_TRUE(peer.send(test::frame_bytes("__REPLY_TO__:gone\nwritten, then closed\n")));
        }
        std::optional<LiveMessage> got;
        for (const auto deadline = Clock::now() + (refuse ? 1s : 5s); !got && Clock::now() < deadline;) {
            ListenerResult<std::optional<LiveMessage>> received = listener.receive(100ms);
            ASSERT_STORE_OK(received);
            got = received.value();
        }
        if (refuse) {
            EXPECT_FALSE(got);
            EXPECT_EQ(listener.counts().foreign, 1u);
            EXPECT_EQ(listener.counts().messages, 0u);
        } else {
            EXPECT_EQ(got, (LiveMessage{"gone", "written, then closed"}));
            EXPECT_EQ(listener.counts().foreign, 0u);
        }
        ASSERT_STORE_OK(listener.close());
    }
}

// A sender of ours that still holds its connection is told to be ours: a listener that refuses
// every connection it cannot tell still takes its frame.
TEST(SocketOwner, AHeldConnectionOfOursIsTakenWhereUnknownPeersAreRefused) {
    const test::TempHome home;
    ListenerOptions options = test::quick_close();
    options.refuse_unknown_peers = true;
    ListenerResult<AgentListener> opened = AgentListener::open("owner-owl", options);
    ASSERT_STORE_OK(opened);
    AgentListener& listener = opened.value();
    test::LivePeer peer(listener.address());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(test::frame_bytes("__REPLY_TO__:held\nthe socket is still open\n")));
    std::optional<LiveMessage> got;
    for (const auto deadline = Clock::now() + 5s; !got && Clock::now() < deadline;) {
        ListenerResult<std::optional<LiveMessage>> received = listener.receive(100ms);
        ASSERT_STORE_OK(received);
        got = received.value();
    }
    EXPECT_EQ(got, (LiveMessage{"held", "the socket is still open"}));
    EXPECT_EQ(listener.counts().foreign, 0u);
    ASSERT_STORE_OK(listener.close());
}

}  // namespace
}  // namespace qor
