// The agent's listener on real loopback sockets: it registers the address it got, receives
// what the delivery router sends, survives peers that break the frame, keeps its caps, and on
// closing unregisters its own row and spools every frame it read but did not hand out.
#include <qor/agent_listener.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <qor/delivery.h>
#include <qor/registry.h>
#include <qor/spool.h>

#include "agent/frame_intake.h"
#include "common/protocol.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "unit/listener_test_support.h"
#include "unit/live_peer.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::frame_bytes;
using test::LivePeer;

constexpr std::string_view OWL = "listen-owl";

using test::quick_close;
using test::route_of;

class AgentListenerTest : public ::testing::Test {
protected:
    std::filesystem::path owlery() const { return home_.path() / "owlery"; }

    AgentListener open(ListenerOptions options = quick_close()) {
        ListenerResult<AgentListener> listener = AgentListener::open(OWL, options);
        if (!listener) throw std::runtime_error("cannot open the listener: " + listener.error().describe());
        return std::move(listener).value();
    }

    // The next message within a generous bound, or a failed test.
    static std::optional<LiveMessage> next(AgentListener& listener, std::chrono::milliseconds bound = 5s) {
        ListenerResult<std::optional<LiveMessage>> received = listener.receive(bound);
        EXPECT_STORE_OK(received);
        if (!received) return std::nullopt;
        return std::move(received).value();
    }

    std::vector<SpoolMessage> spooled() const {
        StoreResult<std::vector<SpoolMessage>> pending = spool_pending(OWL, 1000);
        // On an error the list comes back empty, so without this check a test that expects an
        // empty spool would pass on an unreadable one.
        EXPECT_STORE_OK(pending);
        return pending ? std::move(pending).value() : std::vector<SpoolMessage>{};
    }

private:
    test::TempHome home_;
};

TEST_F(AgentListenerTest, RegistersTheAddressItGotAndReceivesWhatTheRouterSends) {
    AgentListener listener = open();
    EXPECT_TRUE(listener.address().starts_with("127.0.0.1:"));
    EXPECT_NE(listener.address(), "127.0.0.1:0");
    EXPECT_EQ(lookup_address(OWL, owlery()), listener.address());
    EXPECT_EQ(lookup_pid(OWL, owlery()), platform::current_pid());

    // A small frame fits the system's buffers, so the router is done before anything is read.
    const Result<DeliveryReport, DeliveryFailure> report = deliver_message_reporting(OWL, "vantil-sync-prompt", "hi\nthere");
    ASSERT_STORE_OK(report);
    EXPECT_EQ(report.value().route, DeliveryRoute::Live);
    EXPECT_STORE_OK(deliver_message_reporting(OWL, "", ""));

    EXPECT_EQ(next(listener), (LiveMessage{"vantil-sync-prompt", "hi\nthere"}));
    EXPECT_EQ(next(listener), (LiveMessage{"", ""}));
    const ListenerResult<std::optional<LiveMessage>> nothing = listener.receive(0ms);
    ASSERT_STORE_OK(nothing);
    EXPECT_FALSE(nothing.value());
    EXPECT_EQ(listener.counts().messages, 2u);
    EXPECT_EQ(listener.counts().accepted, 2u);
    EXPECT_TRUE(spooled().empty());
}

TEST_F(AgentListenerTest, ClosingUnregistersAndSpoolsWhatWasReadButNotReceived) {
    AgentListener listener = open(test::graceful_close());
    for (const char* body : {"first", "second", "third"}) ASSERT_EQ(route_of(OWL, "sender", body), DeliveryRoute::Live);
    EXPECT_EQ(next(listener), (LiveMessage{"sender", "first"}));

    const auto start = Clock::now();
    ASSERT_STORE_OK(listener.close());
    EXPECT_GE(Clock::now() - start, 2s) << "the grace period is kept";
    EXPECT_FALSE(lookup_address(OWL, owlery()));

    const std::vector<SpoolMessage> rows = spooled();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].from_id, "sender");
    EXPECT_EQ(rows[0].body, "second");
    EXPECT_EQ(rows[1].body, "third");
    EXPECT_EQ(listener.counts().spooled, 2u);

    EXPECT_STORE_OK(listener.close());  // closed already: nothing more happens
    EXPECT_EQ(spooled().size(), 2u);
    EXPECT_FALSE(listener.receive(0ms));
}

TEST_F(AgentListenerTest, ReadsAndSpoolsWhatSendersWriteDuringTheGrace) {
    AgentListener listener = open(test::graceful_close());
    const std::string address = listener.address();
    // A sender that found the address just before the row went: it connects and writes
    // while the close is under way.
    auto late_sender = std::async(std::launch::async, [address] {
        std::this_thread::sleep_for(500ms);
        LivePeer peer(address);
        return peer.connected() && peer.send(frame_bytes(frame_message("late", "in the grace")));
    });
    ASSERT_STORE_OK(listener.close());
    ASSERT_TRUE(late_sender.get());
    const std::vector<SpoolMessage> rows = spooled();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "late");
    EXPECT_EQ(rows[0].body, "in the grace");
}

TEST_F(AgentListenerTest, AFailedSpoolingKeepsTheFramesToBeReceivedAndASecondCloseSpoolsThem) {
    AgentListener listener = open();
    for (const char* body : {"one", "two"}) ASSERT_EQ(route_of(OWL, "s", body), DeliveryRoute::Live);
    // A directory where the spool's database belongs: every write to the spool fails.
    const std::filesystem::path database = owlery() / std::string(OWL) / std::string(SPOOL_FILE_NAME);
    std::filesystem::create_directories(database);

    const ListenerResult<> failed = listener.close();
    ASSERT_FALSE(failed);
    EXPECT_FALSE(lookup_address(OWL, owlery())) << "unregistered all the same";
    EXPECT_EQ(listener.counts().spooled, 0u);
    EXPECT_EQ(next(listener, 0ms), (LiveMessage{"s", "one"}));

    std::filesystem::remove(database);
    ASSERT_STORE_OK(listener.close());
    const std::vector<SpoolMessage> rows = spooled();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "two");
    EXPECT_FALSE(listener.receive(0ms)) << "nothing left to receive once closed";
}

// An id has one registered address, and the later open replaces the earlier one. Closing the older
// listener must therefore remove the row only if it still holds its own address; otherwise the
// newer listener would keep running but could not be found by senders.
TEST_F(AgentListenerTest, LeavesANewerRegistrationOfTheSameIdInPlace) {
    AgentListener older = open();
    AgentListener newer = open();
    ASSERT_NE(older.address(), newer.address());
    EXPECT_EQ(lookup_address(OWL, owlery()), newer.address());
    ASSERT_STORE_OK(older.close());
    EXPECT_EQ(lookup_address(OWL, owlery()), newer.address());
    ASSERT_STORE_OK(newer.close());
    EXPECT_FALSE(lookup_address(OWL, owlery()));
}

TEST_F(AgentListenerTest, TheDestructorClosesAndAMovedFromListenerHasNothingToClose) {
    {
        AgentListener listener = open();
        // Not received on purpose, so the destructor has a frame to spool.
        ASSERT_EQ(route_of(OWL, "s", "kept"), DeliveryRoute::Live);
        AgentListener moved = std::move(listener);
        // The registration moved along with the listener. Closing the empty object has to succeed
        // and leave the row alone, as the lookup on the next line confirms.
        EXPECT_STORE_OK(listener.close());  // NOLINT(bugprone-use-after-move): moved-from, on purpose
        EXPECT_TRUE(lookup_address(OWL, owlery()));
    }
    // The scope's end destroyed the new owner, which unregistered itself and spooled the frame
    // with no explicit close.
    EXPECT_FALSE(lookup_address(OWL, owlery()));
    const std::vector<SpoolMessage> rows = spooled();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "kept");
}

TEST_F(AgentListenerTest, RefusesAnUnsafeIdBeforeBindingOrWritingAnything) {
    const ListenerResult<AgentListener> refused = AgentListener::open("../escape", quick_close());
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().store_error);
    EXPECT_EQ(refused.error().store_error->kind, StoreError::Kind::UnsafeId);
    EXPECT_FALSE(std::filesystem::exists(owlery()));
}

TEST_F(AgentListenerTest, AFixedPortCanBeTakenAgainButNotWhileItIsHeld) {
    AgentListener first = open();
    const std::string address = first.address();
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    ListenerOptions same_port = quick_close();
    same_port.port = port;

    const ListenerResult<AgentListener> taken = AgentListener::open("other-owl", same_port);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, ListenerError::Kind::Socket);
    EXPECT_FALSE(lookup_address("other-owl", owlery())) << "nothing is registered for a port it did not get";

    // Deliveries leave connections in TIME_WAIT behind; the port is still free to take.
    ASSERT_EQ(route_of(OWL, "s", "b"), DeliveryRoute::Live);
    ASSERT_TRUE(next(first));
    ASSERT_STORE_OK(first.close());
    AgentListener again = open(same_port);
    EXPECT_EQ(again.address(), address);
}

TEST_F(AgentListenerTest, ListensOnTheIpv6LoopbackWhenAsked) {
    if (!test::has_ipv6_sockets()) GTEST_SKIP() << "no IPv6 sockets here";
    ListenerOptions options = quick_close();
    options.host = ListenerOptions::Host::V6Loopback;
    ListenerResult<AgentListener> listener = AgentListener::open(OWL, options);
    if (!listener) GTEST_SKIP() << "cannot listen on [::1] here: " << listener.error().describe();
    EXPECT_TRUE(listener->address().starts_with("[::1]:"));
    ASSERT_EQ(route_of(OWL, "six", "over ::1"), DeliveryRoute::Live);
    EXPECT_EQ(next(*listener), (LiveMessage{"six", "over ::1"}));
}

// The connections that ended other than with a whole frame, and those closed after one.
std::uint64_t ended(const ListenerCounts& counts) {
    return counts.too_long + counts.malformed + counts.extra_bytes + counts.cut_short + counts.broken + counts.silent +
           counts.idle + counts.foreign;
}

// Peers that break the frame, each beside good senders: every bad connection is dropped and
// counted, and every good message arrives.
TEST_F(AgentListenerTest, BadPeersHarmNobodyElse) {
    enum class End { Close, Reset, KeepOpen };
    struct BadPeer {
        const char* name;
        std::string bytes;
        End end;
        std::uint64_t ListenerCounts::*counter;
        bool keeps_message;
    };
    const std::vector<BadPeer> peers = {
        {"too long", test::length_prefix(64 * 1024 * 1024 + 64 * 1024 + 1) + "x", End::KeepOpen,
         &ListenerCounts::too_long, false},
        {"no header end", frame_bytes("__REPLY_TO__:someone"), End::KeepOpen, &ListenerCounts::malformed, false},
        {"no final line feed", frame_bytes("__REPLY_TO__:a\nbody"), End::KeepOpen, &ListenerCounts::malformed, false},
        {"extra bytes", frame_bytes("__REPLY_TO__:extra\nkept\n") + "and more", End::KeepOpen,
         &ListenerCounts::extra_bytes, true},
        {"cut short", frame_bytes("__REPLY_TO__:a\nbody\n").substr(0, 10), End::Close, &ListenerCounts::cut_short,
         false},
        {"reset", frame_bytes("__REPLY_TO__:a\nbody\n").substr(0, 10), End::Reset, &ListenerCounts::broken, false},
        {"nothing sent", "", End::Close, &ListenerCounts::silent, false},
    };
    AgentListener listener = open();
    for (const BadPeer& bad : peers) {
        SCOPED_TRACE(bad.name);
        const ListenerCounts before = listener.counts();
        LivePeer peer(listener.address());
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(bad.bytes));
        if (bad.end == End::Close) peer.close();
        if (bad.end == End::Reset) peer.reset();
        const std::string good = std::string("after ") + bad.name;
        ASSERT_EQ(route_of(OWL, "good", good), DeliveryRoute::Live);

        std::set<std::string> got;
        const auto deadline = Clock::now() + 5s;
        while (got.size() < (bad.keeps_message ? 2u : 1u) && Clock::now() < deadline) {
            if (std::optional<LiveMessage> message = next(listener, 500ms)) got.insert(message->body);
        }
        std::set<std::string> wanted{good};
        if (bad.keeps_message) wanted.insert("kept");
        EXPECT_EQ(got, wanted);
        // A reset can reach the listener before the bytes ahead of it, which then count as
        // never sent, or before the connection is accepted, which then has no owner to be told
        // and is refused unread; whichever way, the connection is gone.
        for (const auto end_deadline = Clock::now() + 2s;
             ended(listener.counts()) == ended(before) && Clock::now() < end_deadline;)
            ASSERT_STORE_OK(listener.receive(50ms));
        const ListenerCounts after = listener.counts();
        EXPECT_EQ(ended(after), ended(before) + 1);
        // Wine reports some resets as an orderly end.
        if (bad.end == End::Reset) {
            EXPECT_EQ(after.broken + after.silent + after.cut_short + after.foreign,
                      before.broken + before.silent + before.cut_short + before.foreign + 1);
        } else {
            EXPECT_EQ(after.*bad.counter, before.*bad.counter + 1);
        }
        if (bad.end == End::KeepOpen) {
            EXPECT_TRUE(peer.ended_by_listener(2s)) << "the listener closes the connection";
        }
    }
    ASSERT_STORE_OK(listener.close());
    EXPECT_TRUE(spooled().empty());
}

TEST_F(AgentListenerTest, ReceiveNeverWaitsLongerThanAskedWhateverPeersDo) {
    AgentListener listener = open();
    // A peer that announces a frame and stops, and one that trickles.
    LivePeer stalled(listener.address());
    ASSERT_TRUE(stalled.send(test::length_prefix(1000) + "partial"));
    LivePeer trickling(listener.address());
    ASSERT_TRUE(trickling.send(test::length_prefix(1000)));
    auto trickle = std::async(std::launch::async, [&trickling] {
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(20ms);
            if (!trickling.send("x")) return;
        }
    });
    for (const auto asked : {0ms, 100ms, 300ms}) {
        const auto start = Clock::now();
        const ListenerResult<std::optional<LiveMessage>> received = listener.receive(asked);
        const auto took = Clock::now() - start;
        ASSERT_STORE_OK(received);
        EXPECT_FALSE(received.value());
        EXPECT_GE(took, asked);
        // Far below the 5 s either peer's frame may take, so a receive that waited for one
        // fails, and far above what a loaded machine (or Wine's slow owner look-ups) adds.
        EXPECT_LT(took, asked + 2s) << "asked for " << asked.count() << " ms";
    }
    trickle.get();
}

TEST_F(AgentListenerTest, KeepsToTheConnectionCapAndLetsTheQueuedOnesInLater) {
    ListenerOptions options = quick_close();
    options.max_connections = 4;
    AgentListener listener = open(options);
    std::vector<LivePeer> peers;
    for (int i = 0; i < 10; ++i) {
        peers.emplace_back(listener.address());
        // The system completes connections into its own queue before the listener accepts them, so
        // all ten succeed despite the cap of 4.
        ASSERT_TRUE(peers.back().connected());
    }
    // Time enough to accept more than the cap would allow; the count must stop at 4 and leave six
    // peers queued.
    ASSERT_STORE_OK(listener.receive(300ms));
    EXPECT_EQ(listener.counts().accepted, 4u);
    std::set<std::string> expected;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const std::string body = "message " + std::to_string(i);
        expected.insert(body);
        ASSERT_TRUE(peers[i].send(frame_bytes(frame_message("capped", body))));
        // Closing after the frame lets the listener finish with this connection, and the freed
        // place goes to a queued one.
        peers[i].close();
    }
    std::set<std::string> got;
    for (const auto deadline = Clock::now() + 10s; got.size() < expected.size() && Clock::now() < deadline;)
        if (std::optional<LiveMessage> message = next(listener, 1s)) got.insert(message->body);
    EXPECT_EQ(got, expected);
    // All ten messages got through, yet no more than four connections were open at once.
    EXPECT_EQ(listener.counts().peak_connections, 4u);
}

TEST_F(AgentListenerTest, TheDefaultCapIs256Connections) {
    AgentListener listener = open();
    std::vector<LivePeer> peers;
    // Four more than the cap, so the count can show that accepting stops at 256.
    for (int i = 0; i < 260; ++i) {
        peers.emplace_back(listener.address());
        ASSERT_TRUE(peers.back().connected()) << "peer " << i;
        // Taken from the system's queue as they come, which may be shorter than 260.
        if (i % 16 == 15) ASSERT_STORE_OK(listener.receive(0ms));
    }
    for (const auto deadline = Clock::now() + 3s; listener.counts().accepted < 256 && Clock::now() < deadline;)
        ASSERT_STORE_OK(listener.receive(100ms));
    // A further wait after the count has reached 256, to give a 257th connection the chance to be
    // wrongly let in.
    ASSERT_STORE_OK(listener.receive(200ms));
    EXPECT_EQ(listener.counts().accepted, 256u);
    EXPECT_EQ(listener.counts().peak_connections, 256u);
    for (LivePeer& peer : peers) {
        // A frame with no reply header is still a message, so each of these counts as one below.
        ASSERT_TRUE(peer.send(frame_bytes("hi\n")));
        peer.close();
    }
    // A plain count, since the messages are all alike and a set would keep just one.
    std::size_t got = 0;
    for (const auto deadline = Clock::now() + 10s; got < peers.size() && Clock::now() < deadline;)
        if (next(listener, 1s)) ++got;
    EXPECT_EQ(got, peers.size());
}

// Two frames that do not fit the byte cap together: the second waits, unread, until the first
// is received, and both arrive.
TEST_F(AgentListenerTest, KeepsToTheByteCapAndStillLetsEveryFrameThrough) {
    ListenerOptions options = quick_close();
    options.max_frame_bytes = 16 * 1024 * 1024;
    options.max_buffered_bytes = 16 * 1024 * 1024;
    AgentListener listener = open(options);
    // Each body is 10 MiB, so two would need 20 MiB against a cap of 16 MiB, while one alone fits
    // with its header.
    const std::string body(10 * 1024 * 1024, 'b');
    std::vector<std::future<bool>> senders;
    for (const char* sender : {"one", "two", "three"}) {
        // Such a frame is too big for the system's buffers, so a sender is held up until the
        // listener reads and needs a thread of its own. The body is shared by reference, which is
        // sound because the futures are declared after it and join their threads first.
        senders.push_back(std::async(std::launch::async, [address = listener.address(), sender, &body] {
            LivePeer peer(address);
            return peer.connected() && peer.send(frame_bytes(frame_message(sender, body)));
        }));
    }
    std::set<std::string> got;
    for (const auto deadline = Clock::now() + 20s; got.size() < 3 && Clock::now() < deadline;) {
        if (std::optional<LiveMessage> message = next(listener, 1s)) {
            EXPECT_EQ(message->body.size(), body.size());
            got.insert(message->from_id);
        }
    }
    for (auto& sender : senders) EXPECT_TRUE(sender.get());
    EXPECT_EQ(got, (std::set<std::string>{"one", "two", "three"}));
    EXPECT_LE(listener.counts().peak_buffered_bytes, options.max_buffered_bytes);
    // The peak must lie between 10 MiB and 16 MiB; the lower bound shows that the counter did see
    // a whole body, so the upper one means something.
    EXPECT_GE(listener.counts().peak_buffered_bytes, body.size());
}

TEST_F(AgentListenerTest, RaisesAFrameLimitBelowItsFloor) {
    ListenerOptions options = quick_close();
    // A limit of 1 byte is raised to 16 MiB, or 16,777,216 bytes. The test probes both sides of
    // that edge: a frame of exactly this length is let in, one of 16,777,217 is refused.
    options.max_frame_bytes = 1;
    AgentListener listener = open(options);
    LivePeer at_floor(listener.address());
    ASSERT_TRUE(at_floor.send(test::length_prefix(16 * 1024 * 1024) + "begun"));
    LivePeer above(listener.address());
    // Only the length is sent, so the refusal cannot depend on any content.
    ASSERT_TRUE(above.send(test::length_prefix(16 * 1024 * 1024 + 1)));
    for (const auto deadline = Clock::now() + 3s; listener.counts().too_long == 0 && Clock::now() < deadline;)
        ASSERT_STORE_OK(listener.receive(50ms));
    EXPECT_EQ(listener.counts().too_long, 1u);
    EXPECT_TRUE(above.ended_by_listener(2s));
    // The frame at the floor was waiting for the rest of its bytes. Ending it now counts it as cut
    // short, which a connection refused for its length would not be.
    at_floor.close();
    for (const auto deadline = Clock::now() + 3s; listener.counts().cut_short == 0 && Clock::now() < deadline;)
        ASSERT_STORE_OK(listener.receive(50ms));
    EXPECT_EQ(listener.counts().cut_short, 1u) << "a length at the floor was let in";
}

// Peers that announce a 64 MiB frame and send a hundred bytes of it pin only those bytes,
// however many they are: a frame's buffer is allocated at its length only once the byte cap
// has room for all of it, and the one frame let in has its buffer at once.
TEST(FrameIntakeTest, AllocatesAFramesLengthOnlyOnceTheByteCapHasRoomForIt) {
    constexpr std::size_t FRAME = 64 * 1024 * 1024;
    constexpr std::size_t PEERS = 32;
    const std::string begun = "__REPLY_TO__:announcer\n" + std::string(77, 'b');
    FrameIntake::Limits limits;
    limits.max_frame_bytes = FRAME;
    limits.max_connections = PEERS;
    limits.max_buffered_bytes = FRAME + FRAME / 2;  // one such frame, and the start of the others
    platform::SocketAddress loopback;
    loopback.family = platform::SocketAddress::Family::V4;
    loopback.bytes[0] = 127;
    loopback.bytes[3] = 1;
    auto listening = FrameIntake::listen(loopback, limits);
    ASSERT_TRUE(listening) << listening.error().message();
    FrameIntake& intake = *listening.value();

    const std::string address = "127.0.0.1:" + std::to_string(intake.local_address().port);
    std::vector<LivePeer> peers;
    for (std::size_t i = 0; i < PEERS; ++i) {
        peers.emplace_back(address);
        ASSERT_TRUE(peers.back().send(test::length_prefix(FRAME) + begun)) << "peer " << i;
    }
    // Every peer's bytes are in once the first frame's length is reserved and the others hold
    // what they sent.
    const std::size_t all_in = FRAME + (PEERS - 1) * begun.size();
    for (const auto deadline = Clock::now() + 10s; intake.counts().peak_buffered_bytes < all_in && Clock::now() < deadline;) {
        auto pumped = intake.pump(Clock::now() + 50ms, true);
        ASSERT_TRUE(pumped) << pumped.error().message();
    }
    ASSERT_EQ(intake.counts().peak_buffered_bytes, all_in);
    EXPECT_EQ(intake.open_connections(), PEERS);
    EXPECT_GE(intake.text_buffer_bytes(), FRAME - begun.size()) << "the frame let in has its whole buffer";
    EXPECT_LE(intake.text_buffer_bytes(), FRAME + PEERS * 4096)
        << "the others hold what they sent, not the " << (PEERS - 1) * 64 << " MiB they announced";
}

// The idle rule takes its full five seconds.
TEST(AgentListenerIdleSlow, DropsAStalledConnectionAfterFiveSecondsOfWaitingOnIt) {
    test::TempHome home;
    ListenerResult<AgentListener> opened = AgentListener::open(OWL, quick_close());
    ASSERT_STORE_OK(opened);
    AgentListener& listener = opened.value();
    LivePeer stalled(listener.address());
    ASSERT_TRUE(stalled.send(test::length_prefix(100) + "__REPLY_TO__:slow\n"));
    LivePeer silent(listener.address());
    ASSERT_TRUE(silent.connected());

    // Time the listener is not waiting does not count: a pause between receives is free.
    ASSERT_STORE_OK(listener.receive(1s));
    std::this_thread::sleep_for(5s);
    ASSERT_STORE_OK(listener.receive(0ms));
    EXPECT_EQ(listener.counts().idle, 0u);

    ASSERT_EQ(route_of(OWL, "good", "meanwhile"), DeliveryRoute::Live);
    ListenerResult<std::optional<LiveMessage>> good = listener.receive(1s);
    ASSERT_STORE_OK(good);
    EXPECT_EQ(good.value(), (LiveMessage{"good", "meanwhile"}));

    const auto start = Clock::now();
    while (listener.counts().idle < 2 && Clock::now() - start < 10s) ASSERT_STORE_OK(listener.receive(200ms));
    EXPECT_EQ(listener.counts().idle, 2u);
    EXPECT_GE(Clock::now() - start, 3s) << "about 5 s of waiting in all, 1 s of it before the pause";
    EXPECT_TRUE(stalled.ended_by_listener(1s));
    EXPECT_TRUE(silent.ended_by_listener(1s));
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// A close ends within 2 s whatever a peer does, and waits for no late sender: a peer that
// trickles its frame a byte at a time is cut off 2 s into the close, and a whole frame read
// before is kept; with no peer the close is over at once. For the listener and the inbox alike.
template <class Owner>
ListenerResult<Owner> open_owner(std::string_view owl_id) {
    if constexpr (std::is_same_v<Owner, Inbox>) return Inbox::open(owl_id);
    else return AgentListener::open(owl_id);
}

// Reads (the listener) or lets the inbox read until it has accepted count connections; what the
// listener handed out goes to bodies.
void await_accepted(AgentListener& listener, std::uint64_t count, std::vector<std::string>& bodies) {
    for (const auto deadline = Clock::now() + 10s; listener.counts().accepted < count && Clock::now() < deadline;) {
        ListenerResult<std::optional<LiveMessage>> got = listener.receive(50ms);
        ASSERT_STORE_OK(got);
        if (got.value()) bodies.push_back(got.value()->body);
    }
}
void await_accepted(Inbox& inbox, std::uint64_t count, std::vector<std::string>&) {
    for (const auto deadline = Clock::now() + 10s; inbox.counts().accepted < count && Clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
}

template <class Owner>
void expect_a_bounded_close_that_cuts_a_trickler(std::string_view owl_id) {
    test::TempHome home;
    Clock::duration without_peers{};
    {
        ListenerResult<Owner> idle = open_owner<Owner>(owl_id);
        ASSERT_STORE_OK(idle);
        const auto start = Clock::now();
        ASSERT_STORE_OK(idle.value().close());
        without_peers = Clock::now() - start;
    }
    ListenerResult<Owner> opened = open_owner<Owner>(owl_id);
    ASSERT_STORE_OK(opened);
    Owner& owner = opened.value();
    test::LivePeer good(owner.address());
    ASSERT_TRUE(good.send(test::frame_bytes(frame_message("good", "whole"))));
    good.close();
    test::LivePeer trickler(owner.address());
    const std::string frame = test::frame_bytes(frame_message("slow", std::string(1000, 'x')));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (std::size_t i = 0; i < frame.size() && !stop; ++i) {
            if (!trickler.send(frame.substr(i, 1))) break;
            std::this_thread::sleep_for(200ms);
        }
    });
    std::vector<std::string> bodies;
    await_accepted(owner, 2, bodies);

    const auto start = Clock::now();
    const ListenerResult<> closed = owner.close();
    const auto took = Clock::now() - start;
    stop = true;
    trickle.join();
    ASSERT_STORE_OK(closed);
    std::cout << owl_id << ": close without peers " << std::chrono::duration<double>(without_peers).count()
              << " s, with a trickler " << std::chrono::duration<double>(took).count() << " s\n";
    EXPECT_LT(without_peers, 2s) << "no grace is waited for";
    EXPECT_GE(took, 2s) << "the trickler is read for the whole of the drain";
    EXPECT_LT(took, 6s) << "2 s of drain, whatever the trickler does, and room for a loaded machine";
    EXPECT_EQ(owner.counts().cut_at_close, 1u);
    EXPECT_FALSE(lookup_address(owl_id, home.path() / "owlery"));
    const StoreResult<std::vector<SpoolMessage>> kept = spool_pending(owl_id, 10);
    ASSERT_STORE_OK(kept);
    for (const SpoolMessage& row : kept.value()) bodies.push_back(row.body);
    EXPECT_EQ(bodies, std::vector<std::string>{"whole"}) << "received or kept, once, and nothing of the trickler";
}

TEST(AgentListenerCloseSlow, ATricklerIsCutOffTwoSecondsIntoTheCloseOfAListener) {
    expect_a_bounded_close_that_cuts_a_trickler<AgentListener>("trickled-owl");
}

TEST(AgentListenerCloseSlow, ATricklerIsCutOffTwoSecondsIntoTheCloseOfAnInbox) {
    expect_a_bounded_close_that_cuts_a_trickler<Inbox>("trickled-inbox");
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// Peers that announce large frames and send little cannot hold up a small message: large
// frames leave a lane of the byte cap to small ones.
TEST(AgentListenerFairness, FourLargeAnnouncementsDoNotHoldUpASmallMessage) {
    test::TempHome home;
    ListenerOptions options = test::quick_close();
    options.max_frame_bytes = 16 * 1024 * 1024;
    options.max_buffered_bytes = 4 * options.max_frame_bytes;
    ListenerResult<AgentListener> opened = AgentListener::open("fair-owl", options);
    ASSERT_STORE_OK(opened);
    AgentListener& listener = opened.value();
    std::vector<std::unique_ptr<test::LivePeer>> large;
    for (int i = 0; i < 4; ++i) {
        large.push_back(std::make_unique<test::LivePeer>(listener.address()));
        ASSERT_TRUE(large.back()->send(test::length_prefix(options.max_frame_bytes - 1) + "__REPLY_TO__:big\n"));
    }
    for (const auto deadline = Clock::now() + 10s; listener.counts().accepted < 4 && Clock::now() < deadline;)
        ASSERT_STORE_OK(listener.receive(20ms));

    test::LivePeer good(listener.address());
    ASSERT_TRUE(good.send(test::frame_bytes(frame_message("good", "small"))));
    const auto start = Clock::now();
    ListenerResult<std::optional<LiveMessage>> got = listener.receive(5s);
    ASSERT_STORE_OK(got);
    ASSERT_TRUE(got.value());
    EXPECT_EQ(*got.value(), (LiveMessage{"good", "small"}));
    EXPECT_LT(Clock::now() - start, 4s) << "not held up behind the large announcements";
}

// Bad peers against the receipt road: slow connections that each send a byte now and then,
// and connections that announce 64 MiB frames and send them slowly, all open while a good
// sender sends through the router. Its message is committed and receipted (Live, its receipt
// in hand) within a second, typically; a loaded machine is given up to 3 s. The cap of
// connections is raised to hold them all and the good sender, and at the default cap of 256 the
// slow peers alone fill every slot: the good sender, waiting in the system's queue, then takes
// the slot of the peer furthest behind its frame's schedule, which is dropped as too slow.
TEST(InboxBadPeersSlow, AGoodSenderIsReceiptedWithinASecondBesideSlowAndLargePeers) {
    struct Case {
        const char* name;
        int slow;
        int large;
        bool default_cap = false;
    };
    const Case cases[] = {{"256 slow connections", 256, 0},
                          {"4 announcing 64 MiB, sent slowly", 0, 4},
                          {"both at once", 256, 4},
                          {"256 slow connections at the default cap", 256, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wine answers the look-up of a connection's owner by scanning the processes, so slowly
        // (the large row below is receipted after about 100 ms there, 6 ms on Linux) that 256
        // accepted connections outlast the slow peers' own deadlines: those rows would judge
        // Wine, not the listener. Native Windows reads the system's table.
        if (c.slow > 0 && test::running_under_wine()) {
            std::cout << c.name << ": not run under Wine, whose look-up of each connection's owner is too slow for 256\n";
            continue;
        }
        test::TempHome home;
        ListenerOptions options;
        if (!c.default_cap) options.max_connections = 300;
        ListenerResult<Inbox> opened = Inbox::open("besieged-owl", options);
        ASSERT_STORE_OK(opened);
        Inbox& inbox = opened.value();
        std::vector<std::unique_ptr<test::LivePeer>> peers;
        for (int i = 0; i < c.slow; ++i) {
            peers.push_back(std::make_unique<test::LivePeer>(inbox.address()));
            ASSERT_TRUE(peers.back()->send(test::length_prefix(1000) + "__REPLY_TO__:slow\n")) << i;
        }
        for (int i = 0; i < c.large; ++i) {
            peers.push_back(std::make_unique<test::LivePeer>(inbox.address()));
            ASSERT_TRUE(peers.back()->send(test::length_prefix(64 * 1024 * 1024 - 1) + "__REPLY_TO__:big\n")) << i;
        }
        // A byte each, every 300 ms: never idle, never whole.
        std::atomic<bool> stop{false};
        std::thread trickle([&] {
            while (!stop) {
                for (const auto& peer : peers) static_cast<void>(peer->send("x"));  // a dropped peer is the listener's doing
                for (int i = 0; i < 6 && !stop; ++i) std::this_thread::sleep_for(50ms);
            }
        });
        const auto wanted = static_cast<std::uint64_t>(c.slow + c.large);
        for (const auto deadline = Clock::now() + 20s; inbox.counts().accepted < wanted && Clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(inbox.counts().accepted, wanted);

        const auto start = Clock::now();
        const Result<DeliveryReport, DeliveryFailure> report = deliver_message_reporting("besieged-owl", "good", "through");
        const auto receipted = Clock::now() - start;
        ListenerResult<std::optional<InboxMessage>> got = inbox.next(5s);
        const auto received = Clock::now() - start;
        stop = true;
        trickle.join();
        ASSERT_STORE_OK(report);
        EXPECT_EQ(report.value().route, DeliveryRoute::Live) << to_string(report.value().reason);
        EXPECT_EQ(report.value().receipt, DeliveryReport::Receipt::Received);
        ASSERT_STORE_OK(got);
        ASSERT_TRUE(got.value());
        EXPECT_EQ(got.value()->body, "through");
        EXPECT_EQ(got.value()->spool_id, report.value().message_id);
        std::cout << c.name << ": receipted after " << std::chrono::duration<double, std::milli>(receipted).count()
                  << " ms, handed over after " << std::chrono::duration<double, std::milli>(received).count()
                  << " ms\n";
        EXPECT_LT(receipted, 3s) << "about a millisecond on an idle machine";
        EXPECT_LT(received, 3s);
        if (c.default_cap) {
            EXPECT_GE(inbox.counts().too_slow, 1u) << "a slow peer gave its slot to the good sender";
            EXPECT_EQ(inbox.counts().idle, 0u);
        } else {
            EXPECT_EQ(inbox.counts().too_slow + inbox.counts().idle, 0u) << "the peers were all still there";
        }
    }
}

// A peer that trickles its frame, a byte at a time and never idle, is dropped once the frame
// has taken 5 s (plus its length at 1 MiB/s) of the listener's waiting.
TEST(AgentListenerFairnessSlow, ATricklerIsDroppedAtItsFramesDeadline) {
    test::TempHome home;
    ListenerResult<AgentListener> opened = AgentListener::open("trickle-owl", test::quick_close());
    ASSERT_STORE_OK(opened);
    AgentListener& listener = opened.value();
    test::LivePeer trickler(listener.address());
    const std::string frame = test::frame_bytes(frame_message("slow", "never whole in time"));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (std::size_t i = 0; i < frame.size() - 1 && !stop; ++i) {
            if (!trickler.send(frame.substr(i, 1))) break;
            std::this_thread::sleep_for(400ms);
        }
    });
    const auto start = Clock::now();
    while (listener.counts().too_slow == 0 && Clock::now() - start < 20s) ASSERT_STORE_OK(listener.receive(200ms));
    stop = true;
    trickle.join();
    EXPECT_EQ(listener.counts().too_slow, 1u);
    EXPECT_EQ(listener.counts().idle, 0u) << "it was never idle";
    EXPECT_GE(Clock::now() - start, 4s);
}

}  // namespace
}  // namespace qor
