// The TCP client on Windows against listeners of the test on loopback only, and the kinds of
// the listening socket's accept errors.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/protocol.h"

#include "platform/native.h"
#include "platform/platform.h"
#include "platform/tcp.h"
#include "support/loopback_peer.h"
#include "windows_test_support.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto CONNECT_LIMIT = 2000ms;
constexpr auto READ_LIMIT = 10s;

class WinTcp : public ::testing::TestWithParam<test::LoopbackFamily> {
protected:
    void SetUp() override {
        ASSERT_TRUE(winsock_.started()) << "WSAStartup failed";
        listener_ = test::LoopbackSocket::bind(GetParam(), true, 8);
        if (!listener_) GTEST_SKIP() << "no loopback address of this family here";
    }

    // Receives, on a thread of its own, everything one accepted connection carries until the
    // peer closes it; nothing when that does not happen in time.
    std::thread receive_into(std::optional<std::string>& received) {
        return std::thread([this, &received] {
            const test::SocketFd accepted = listener_->accept(READ_LIMIT);
            if (!accepted.valid()) return;
            test::Received read = test::read_until_closed(accepted, READ_LIMIT);
            if (read.ended) received = std::move(read.bytes);
        });
    }

    test::SocketLibrary winsock_;
    std::optional<test::LoopbackSocket> listener_;
};

TEST_P(WinTcp, WritesReachThePeerUntilClose) {
    std::optional<std::string> received;
    std::thread receiver = receive_into(received);
    {
        auto connection = platform::TcpConnection::connect(listener_->address(), CONNECT_LIMIT);
        ASSERT_TRUE(connection) << connection.error().message();
        std::string_view data("abc\0def", 7);
        for (int round = 0; round < 100 && !data.empty(); ++round) {
            auto written = connection.value().write_some(data, Clock::now() + READ_LIMIT);
            ASSERT_TRUE(written) << written.error().message();
            data.remove_prefix(written.value());
        }
        EXPECT_TRUE(data.empty());
    }
    receiver.join();
    EXPECT_EQ(received, std::string("abc\0def", 7));
}

TEST_P(WinTcp, ListenerReceivesExactlyOneFrame) {
    std::optional<std::string> received;
    std::thread receiver = receive_into(received);
    {
        auto connection = platform::TcpConnection::connect(listener_->address(), CONNECT_LIMIT);
        ASSERT_TRUE(connection) << connection.error().message();
        const auto sent = send_message(connection.value(), "vantil-sync-prompt", "hi");
        EXPECT_TRUE(sent) << sent.error().message();
    }
    receiver.join();
    EXPECT_EQ(received, std::string("\x00\x00\x00\x23__REPLY_TO__:vantil-sync-prompt\nhi\n", 39));
}

TEST_P(WinTcp, ConnectionRefusedWhenNothingListens) {
    platform::SocketAddress address = listener_->address();
    listener_.reset();  // the port is free again and nothing listens on it
    const auto started = Clock::now();
    auto connection = platform::TcpConnection::connect(address, CONNECT_LIMIT);
    ASSERT_FALSE(connection);
    // Refused, and at once: without SYN retransmissions on loopback Windows does not retry
    // the refused attempt for about 2 s, the limit, which would read as a timeout.
    EXPECT_EQ(connection.error().value(), WSAECONNREFUSED) << connection.error().message();
    EXPECT_TRUE(connection.error() == std::errc::connection_refused) << connection.error().message();
    EXPECT_LT(Clock::now() - started, 1500ms);
}

TEST_P(WinTcp, PeerResetGivesAWriteError) {
    auto connection = platform::TcpConnection::connect(listener_->address(), CONNECT_LIMIT);
    ASSERT_TRUE(connection) << connection.error().message();
    {
        const test::SocketFd accepted = listener_->accept(READ_LIMIT);
        ASSERT_TRUE(accepted.valid());
        // A zero linger time makes the close a reset.
        linger abort_on_close{1, 0};
        ASSERT_EQ(::setsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
                               sizeof abort_on_close),
                  0);
    }
    const std::string chunk(64 * 1024, 'x');
    std::optional<std::error_code> failure;
    for (int round = 0; round < 200 && !failure; ++round) {
        auto written = connection.value().write_some(chunk, Clock::now() + READ_LIMIT);
        if (!written) failure = written.error();
        else std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(failure) << "writes to a reset connection kept succeeding";
    EXPECT_TRUE(failure->value() == WSAECONNRESET || failure->value() == WSAECONNABORTED) << failure->message();
}

INSTANTIATE_TEST_SUITE_P(Loopback, WinTcp, ::testing::Values(test::LoopbackFamily::V4, test::LoopbackFamily::V6),
                         [](const auto& param_info) {
                             return param_info.param == test::LoopbackFamily::V4 ? "V4" : "V6";
                         });

// A peer that accepts and never reads: the send gives up once the connection has taken no
// byte for the stall limit, and the peer later finds a frame cut short and the end.
TEST(WinTcpSlow, SendTimesOutOnAPeerThatNeverReads) {
    const test::SocketLibrary winsock;
    auto listener = test::LoopbackSocket::bind(test::LoopbackFamily::V4, true, 8);
    ASSERT_TRUE(listener);
    auto connection = platform::TcpConnection::connect(listener->address(), CONNECT_LIMIT);
    ASSERT_TRUE(connection) << connection.error().message();
    const test::SocketFd peer = listener->accept(READ_LIMIT);
    ASSERT_TRUE(peer.valid());

    // Far more than the socket buffers of both sides hold.
    const std::string body(std::size_t{32} << 20, 's');
    const auto started = Clock::now();
    const auto sent = send_message(connection.value(), "sender", body);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), std::errc::timed_out) << sent.error().message();
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 20s);

    { auto closing = std::move(connection).value(); }
    const test::Received received = test::read_until_closed(peer, 20s);
    ASSERT_TRUE(received.ended) << "the connection did not end";
    const std::string frame = std::string("\x02\x00\x00\x15__REPLY_TO__:sender\n", 24) + body + "\n";
    EXPECT_LT(received.bytes.size(), frame.size());
    EXPECT_TRUE(frame.compare(0, received.bytes.size(), received.bytes) == 0) << "not the frame's first bytes";
}

// A listener whose backlog is full and that never accepts: the system drops further attempts,
// and the connect gives up at its limit.
TEST(WinTcpLimit, FullBacklogTimesOutAtTheLimit) {
    const test::SocketLibrary winsock;
    ASSERT_TRUE(winsock.started()) << "WSAStartup failed";
    auto listener = test::LoopbackSocket::bind(test::LoopbackFamily::V4, true, 1);
    ASSERT_TRUE(listener);
    std::vector<platform::TcpConnection> queued;
    std::optional<std::error_code> failure;
    Clock::duration took{};
    for (int attempt = 0; attempt < 16 && !failure; ++attempt) {
        const auto started = Clock::now();
        auto connection = platform::TcpConnection::connect(listener->address(), CONNECT_LIMIT);
        took = Clock::now() - started;
        if (connection) queued.push_back(std::move(connection).value());
        else failure = connection.error();
    }
    ASSERT_TRUE(failure) << "every attempt was queued";
    if (*failure != std::errc::timed_out && !test::running_under_wine())
        GTEST_SKIP() << "this system refuses instead of dropping: " << failure->message();
    EXPECT_EQ(*failure, std::errc::timed_out) << failure->message();
    EXPECT_GE(took, CONNECT_LIMIT - 100ms);
    EXPECT_LT(took, CONNECT_LIMIT + 3s);
}

// Each accept error by what the next accept can do: wait for descriptors, go on at once, or
// nothing at all.
TEST(WinAcceptFailure, TellsShortageAbortedConnectionAndBrokenListenerApart) {
    using platform::AcceptFailure;
    const struct {
        DWORD error;
        AcceptFailure kind;
    } cases[] = {
        {WSAEMFILE, AcceptFailure::OutOfResources},
        {WSAENOBUFS, AcceptFailure::OutOfResources},
        {ERROR_NOT_ENOUGH_MEMORY, AcceptFailure::OutOfResources},
        {ERROR_OUTOFMEMORY, AcceptFailure::OutOfResources},
        {WSAECONNRESET, AcceptFailure::ConnectionAborted},
        {WSAENOTSOCK, AcceptFailure::ListenerBroken},
        {WSAEINVAL, AcceptFailure::ListenerBroken},
        {WSAEFAULT, AcceptFailure::ListenerBroken},
        {WSAENETDOWN, AcceptFailure::ListenerBroken},
        {WSANOTINITIALISED, AcceptFailure::ListenerBroken},
    };
    for (const auto& c : cases) {
        const std::error_code error(static_cast<int>(c.error), std::system_category());
        EXPECT_EQ(platform::classify_accept_failure(error), c.kind) << c.error;
    }
}

}  // namespace
}  // namespace qor
