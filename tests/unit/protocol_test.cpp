// The live frame byte for byte, and its sending over real loopback connections.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/protocol.h"

#include "platform/platform.h"
#include "support/loopback_peer.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::LoopbackFamily;
using test::LoopbackSocket;

// The text is the frame without its four length bytes; the send tests put length_prefix in front
// of it.
struct FrameCase {
    const char* name;
    std::string sender;
    std::string body;
    std::string text;
};

// Both the framing test and the loopback test walk this table, so an entry must also pass
// frame_is_unambiguous, or send_message would refuse it. Entries holding NUL need the s suffix: a
// plain literal would end at its first NUL when it becomes a std::string.
const FrameCase FRAME_CASES[] = {
    {"sync prompt sender", "vantil-sync-prompt", "hi", "__REPLY_TO__:vantil-sync-prompt\nhi\n"},
    {"empty sender", "", "hi", "hi\n"},
    {"empty sender and body", "", "", "\n"},
    {"empty body", "owl", "", "__REPLY_TO__:owl\n\n"},
    {"non-ASCII body", "", "caf\xc3\xa9", "caf\xc3\xa9\n"},
    {"body holding a reply-to line", "real", "a\n__REPLY_TO__:someone-else\nb",
     "__REPLY_TO__:real\na\n__REPLY_TO__:someone-else\nb\n"},
    {"NUL bytes pass through", "s\0t"s, "x\0y"s, "__REPLY_TO__:s\0t\nx\0y\n"s},
    {"CR LF left alone", "", "a\r\nb", "a\r\nb\n"},
};

TEST(ProtocolFrame, BuildsTheTextOfEachShape) {
    for (const auto& c : FRAME_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_message(c.sender, c.body), c.text);
    }
}

TEST(ProtocolFrame, LengthIsCountedInBytes) {
    // 13 bytes of marker with its colon, 18 of sender, a line feed, 2 of body and the closing line
    // feed make 35.
    EXPECT_EQ(frame_message("vantil-sync-prompt", "hi").size(), 35u);
    // The 15 is what a sender adds beyond its own bytes: the 13-byte marker, the line feed after
    // the sender and the one that ends the frame.
    EXPECT_EQ(frame_message("abc", "").size(), 3u + 15u);
    EXPECT_EQ(frame_message("", "caf\xc3\xa9").size(), 6u) << "the accented e counts two bytes";
    EXPECT_EQ(frame_message("", std::string(256, 'b')).size(), 257u);
}

TEST(ProtocolFrame, TellsTheFramesAReceiverWouldMisread) {
    struct Case {
        const char* name;
        std::string sender;
        std::string body;
        bool unambiguous;
    };
    // Two shapes are ambiguous: a line feed anywhere in the sender, and an empty sender whose body
    // starts with the whole marker. With a sender present the body cannot pass for the header,
    // since the real header line comes first.
    const Case cases[] = {
        {"a line feed forges a second header line", "evil\n__REPLY_TO__:boss", "body", false},
        {"a line feed ends the sender", "alpha\n", "body", false},
        {"a lone line feed", "\n", "", false},
        {"no sender and a body that reads as a header", "", "__REPLY_TO__:boss\nhi", false},
        {"no sender and the bare marker", "", "__REPLY_TO__:", false},
        {"a carriage return is no line end here", "a\rb", "body", true},
        {"NUL in the sender", "s\0t"s, "body", true},
        {"a sender comes first, whatever the body", "real", "__REPLY_TO__:boss\nhi", true},
        {"no sender, the marker after the start", "", " __REPLY_TO__:boss", true},
        {"no sender, the marker on a later line", "", "hi\n__REPLY_TO__:boss", true},
        {"no sender, a cut-short marker", "", "__REPLY_TO__", true},
        {"no sender, no body", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_is_unambiguous(c.sender, c.body), c.unambiguous);
    }
}

TEST(ProtocolFrame, GivesAWriteFiveSecondsPlusOneSecondPerMiB) {
    EXPECT_EQ(live_write_time_limit(0), 5s);
    EXPECT_EQ(live_write_time_limit(std::uint64_t{1} << 20), 6s);
    EXPECT_EQ(live_write_time_limit(std::uint64_t{64} << 20), 69s);
    // This is 4096 MiB less one byte. That byte is worth about 0.95 µs, so the exact limit falls
    // just short of 5 s + 4096 s, and cutting it to whole microseconds takes off a full one.
    EXPECT_EQ(live_write_time_limit(4294967295U), 5s + 4096s - 1us) << "the largest text, rounded down";
}

// Sends one message over a fresh loopback connection and returns what the peer received
// until the sender closed.
struct SendOutcome {
    Result<void, std::error_code> sent;
    test::Received received;
};

SendOutcome send_over_loopback(std::string_view sender, std::string_view body) {
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    if (!listener) {
        // ADD_FAILURE rather than ASSERT, because a fatal assertion can only return from a void
        // function. The caller gets an empty outcome and the test is already marked failed.
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        return {};
    }
    // Connecting before anyone accepts works because the kernel completes the handshake for a
    // listening socket and queues the connection.
    auto connection = platform::TcpConnection::connect(listener->address(), 2s);
    if (!connection) {
        ADD_FAILURE() << "cannot connect to " << listener->address_text() << ": " << connection.error().message();
        return {};
    }
    // The peer has to read on its own thread while this one sends: a body larger than the socket
    // buffers would otherwise block the send with nobody draining it. The listener moves into the
    // reader and must not be used here afterwards.
    auto reader = std::async(std::launch::async, test::accept_and_read, std::move(*listener), 20s);
    SendOutcome outcome;
    outcome.sent = send_message(connection.value(), sender, body);
    {
        // Closing ends the peer's stream.
        auto closing = std::move(connection.value());
    }
    // Collect the result only after the close above, since the reader waits for the end of the
    // stream.
    outcome.received = reader.get();
    return outcome;
}

TEST(ProtocolSend, WritesExactlyOneFrameForEachShape) {
    for (const auto& c : FRAME_CASES) {
        SCOPED_TRACE(c.name);
        const auto outcome = send_over_loopback(c.sender, c.body);
        EXPECT_TRUE(outcome.sent) << outcome.sent.error().message();
        EXPECT_TRUE(outcome.received.ended);
        // The prefix counts the text alone, not its own four bytes.
        EXPECT_EQ(outcome.received.bytes, test::length_prefix(c.text.size()) + c.text);
    }
}

TEST(ProtocolSend, MatchesTheDocumentedBytes) {
    const auto prompt = send_over_loopback("vantil-sync-prompt", "hi");
    // The length goes most significant byte first: 0x23 is 35, and 4 + 35 gives the 39 bytes
    // checked below. The s suffix keeps the leading NULs.
    EXPECT_EQ(prompt.received.bytes, "\x00\x00\x00\x23__REPLY_TO__:vantil-sync-prompt\nhi\n"s);
    EXPECT_EQ(prompt.received.bytes.size(), 39u);

    EXPECT_EQ(send_over_loopback("", "hi").received.bytes, "\x00\x00\x00\x03hi\n"s);
    EXPECT_EQ(send_over_loopback("", "").received.bytes, "\x00\x00\x00\x01\n"s);

    const std::string body(256, 'b');
    // 256 bytes of body and a line feed make 257, or 0x0101, the case here whose length spills
    // into a second byte.
    EXPECT_EQ(send_over_loopback("", body).received.bytes, "\x00\x00\x01\x01"s + body + "\n");
}

// An empty handler is needed rather than SIG_IGN, because an ignored signal does not interrupt a
// blocked call.
void ignore_signal(int) {}

// While it lives, interrupts one thread over and over with a signal whose handler does nothing
// and is installed without SA_RESTART, so that the thread's blocking writes return early: with
// a part of the bytes written, or interrupted before any. The earlier handler comes back after.
class SignalStorm {
public:
    // The target thread must outlive this object, since the storm keeps signalling it until the
    // destructor has joined.
    explicit SignalStorm(pthread_t target) : target_(target) {
        struct sigaction action {};
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        installed_ = ::sigaction(SIGUSR2, &action, &previous_) == 0;
        // Without the handler no storm may start: the default action of SIGUSR2 ends the process.
        if (!installed_) return;
        storm_ = std::thread([this] {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
                ::pthread_kill(target_, SIGUSR2);
                std::this_thread::sleep_for(50us);
            }
        });
    }
    // The storm thread holds a pointer to this object, so it must stay where it was built;
    // deleting the copies also rules out moves.
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;
    ~SignalStorm() {
        // The order matters: stop, join, then restore. Putting the earlier handler back while
        // signals are still being sent could let one meet the default action and end the test
        // program.
        stop_.store(true);
        if (storm_.joinable()) storm_.join();
        if (installed_) ::sigaction(SIGUSR2, &previous_, nullptr);
    }
    bool installed() const noexcept { return installed_; }

private:
    pthread_t target_;
    // Filled in by the constructor's sigaction call and meaningful only when installed_ is true.
    struct sigaction previous_ {};
    bool installed_ = false;
    std::atomic<bool> stop_{false};
    std::thread storm_;
};

TEST(ProtocolSend, WritesALargeBodyWholeThroughInterruptedAndPartialWrites) {
    // Far more than the socket buffers hold, so the writes block while the peer reads, and
    // the signals cut them short; the write-all loop must pick up exactly where each stopped.
    std::string body(std::size_t{16} << 20, '\0');
    // The pattern repeats every 23 bytes, which shares no factor with power-of-two block sizes, so
    // a lost or repeated block shows. Skipping 4096 bytes, for example, shifts the letters by two.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    // Declared outside the block so that the storm is over before the checks run.
    SendOutcome outcome;
    {
        // send_message runs on this thread, so this is the one to interrupt; the reader has its
        // own.
        SignalStorm storm(::pthread_self());
        ASSERT_TRUE(storm.installed());
        outcome = send_over_loopback("big-sender", body);
    }
    ASSERT_TRUE(outcome.sent) << outcome.sent.error().message();
    const std::string text = "__REPLY_TO__:big-sender\n" + body + "\n";
    ASSERT_EQ(outcome.received.bytes.size(), 4 + text.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 16 MiB of text.
    EXPECT_TRUE(outcome.received.bytes == test::length_prefix(text.size()) + text);
}

TEST(ProtocolSend, ReturnsTheErrorOfAPeerThatResets) {
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    auto connection = platform::TcpConnection::connect(listener->address(), 2s);
    ASSERT_TRUE(connection) << connection.error().message();
    ASSERT_TRUE(test::accept_and_reset(std::move(*listener), 10s));

    // The peer is gone, so it cannot take this much: the send fails however soon the reset
    // reaches us.
    const std::string body(std::size_t{32} << 20, 'r');
    const auto sent = send_message(connection.value(), "sender", body);
    ASSERT_FALSE(sent);
    const std::error_code error = sent.error();
    // Either code is correct: a write can report the reset itself or, once the connection is torn
    // down, a broken pipe.
    EXPECT_TRUE(error == std::errc::connection_reset || error == std::errc::broken_pipe) << error.message();
}

TEST(ProtocolSend, RefusesAFrameAReceiverWouldMisreadAndWritesNothing) {
    const std::pair<std::string, std::string> forgeries[] = {
        {"evil\n__REPLY_TO__:boss", "body"},
        {"", "__REPLY_TO__:boss\nhi"},
    };
    for (const auto& [sender, body] : forgeries) {
        SCOPED_TRACE(sender + " / " + body);
        const auto outcome = send_over_loopback(sender, body);
        ASSERT_FALSE(outcome.sent);
        // An error_code compares with std::errc by meaning, so the check does not depend on the
        // category the platform reports.
        EXPECT_EQ(outcome.sent.error(), std::errc::invalid_argument);
        EXPECT_TRUE(outcome.received.ended);
        // A stream that ended with no bytes shows that not even the length prefix went out before
        // the refusal.
        EXPECT_EQ(outcome.received.bytes, "");
    }
}

// A write that the peer stops taking; takes the stall limit to show.
TEST(ProtocolSendSlow, TimesOutOnAPeerThatNeverReadsAndLeavesItACutOffFrame) {
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    auto connection = platform::TcpConnection::connect(listener->address(), 2s);
    ASSERT_TRUE(connection) << connection.error().message();
    // The accepted socket is held open but left unread until the send has failed. Closing it early
    // would produce a reset instead of a stall.
    const test::SocketFd peer = listener->accept(10s);
    ASSERT_TRUE(peer.valid());

    // Far more than the socket buffers of both sides hold.
    const std::string body(std::size_t{32} << 20, 's');
    const auto start = std::chrono::steady_clock::now();
    const auto sent = send_message(connection.value(), "sender", body);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), std::errc::timed_out) << sent.error().message();
    EXPECT_GE(elapsed, 4s) << "gave up before the connection had stalled for its limit";
    // A text of 32 MiB is allowed about 37 s by live_write_time_limit, so ending within 20 s shows
    // that the stall stopped the write, not the allowance for the whole text.
    EXPECT_LT(elapsed, 20s);

    { auto closing = std::move(connection.value()); }
    const test::Received received = test::read_until_closed(peer, 20s);
    const std::string text = "__REPLY_TO__:sender\n" + body + "\n";
    EXPECT_TRUE(received.ended);
    EXPECT_GT(received.bytes.size(), 0u) << "the buffers took the first bytes";
    EXPECT_LT(received.bytes.size(), 4 + text.size());
    // What arrived must be an exact beginning of the frame: cut short, but with nothing missing or
    // altered before the cut.
    EXPECT_TRUE((test::length_prefix(text.size()) + text).compare(0, received.bytes.size(), received.bytes) == 0);
}

// A read-only region of address space that is never touched, so it costs no memory.
class UntouchedRegion {
public:
    explicit UntouchedRegion(std::size_t size) : size_(size) {
        void* start = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // mmap reports failure as MAP_FAILED, which is not null. Leaving start_ null then lets
        // data() signal the failure and keeps the destructor from unmapping.
        if (start != MAP_FAILED) start_ = static_cast<const char*>(start);
    }
    UntouchedRegion(const UntouchedRegion&) = delete;
    UntouchedRegion& operator=(const UntouchedRegion&) = delete;
    ~UntouchedRegion() {
        if (start_ != nullptr) ::munmap(const_cast<char*>(start_), size_);
    }
    const char* data() const noexcept { return start_; }

private:
    const char* start_ = nullptr;
    std::size_t size_;
};

TEST(ProtocolSend, RefusesATextBeyondTheLengthFieldAndWritesNothing) {
    constexpr std::uint64_t limit = 4294967295U;
    const UntouchedRegion region(limit + 1);
    if (region.data() == nullptr) GTEST_SKIP() << "cannot reserve 4 GiB of address space here";

    struct Oversize {
        const char* name;
        std::string_view sender;
        std::size_t body_size;
    };
    // The field holds at most 2^32 - 1. In the first case the closing line feed alone tips the
    // total over; in the second, 13 + 1 + 1 + (limit - 15) + 1 is also exactly 2^32. The third
    // body is too long before any framing, and it sets the size of the region.
    const Oversize cases[] = {
        {"empty sender, N = 2^32", "", limit},
        {"sender, N = 2^32", "x", limit - 15},
        {"body alone past the field", "", limit + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new listener, because the reader takes ownership of it.
        auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
        ASSERT_TRUE(listener);
        auto connection = platform::TcpConnection::connect(listener->address(), 2s);
        ASSERT_TRUE(connection) << connection.error().message();
        auto reader = std::async(std::launch::async, test::accept_and_read, std::move(*listener), 20s);
        // The view only points into the region, so no buffer of 4 GiB has to be filled for the
        // test.
        const auto sent = send_message(connection.value(), c.sender, std::string_view(region.data(), c.body_size));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), std::errc::value_too_large);
        { auto closing = std::move(connection.value()); }
        const auto received = reader.get();
        EXPECT_TRUE(received.ended);
        EXPECT_EQ(received.bytes.size(), 0u);
    }
}

}  // namespace
}  // namespace qor
