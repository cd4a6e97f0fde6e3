// The inbox joins the listener and the spool: what waits comes first, each message comes once
// and says which road it took, a row is taken only when it is returned, the marker is looked
// at while waiting, and what was read live but not returned waits in the spool afterwards.
#include <qor/agent_listener.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <qor/delivery.h>
#include <qor/registry.h>
#include <qor/spool.h>

#include "agent/live_timing.h"
#include "platform/platform.h"
#include "support/concurrent_writer.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "support/writer_processes.h"
#include "unit/listener_test_support.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view OWL = "inbox-owl";

using test::quick_close;
using test::route_of;

class InboxTest : public ::testing::Test {
protected:
    std::filesystem::path perch() const { return home_.path() / "owlery" / std::string(OWL); }

    static Inbox open() {
        ListenerResult<Inbox> inbox = Inbox::open(OWL, quick_close());
        if (!inbox) throw std::runtime_error("cannot open the inbox: " + inbox.error().describe());
        return std::move(inbox).value();
    }

    static std::optional<InboxMessage> next(Inbox& inbox, std::chrono::milliseconds bound = 5s) {
        ListenerResult<std::optional<InboxMessage>> message = inbox.next(bound);
        EXPECT_STORE_OK(message);
        return message ? std::move(message).value() : std::nullopt;
    }

    static std::size_t waiting() {
        StoreResult<std::vector<SpoolMessage>> pending = spool_pending(OWL, 1000);
        EXPECT_STORE_OK(pending);
        return pending ? pending->size() : 0;
    }

private:
    test::TempHome home_;
};

// One sequence: what waited comes first, then the live messages in the order they were
// committed, each with its row and the route it came by.
TEST_F(InboxTest, GivesWhatWaitsFirstThenTheLiveMessagesInOrderEachWithItsRoute) {
    ASSERT_STORE_OK(spool_enqueue(OWL, "early", "waited 1"));
    ASSERT_STORE_OK(spool_enqueue(OWL, "early", "waited 2"));
    ASSERT_STORE_OK(spool_enqueue(OWL, "early", "waited 3"));
    Inbox inbox = open();
    for (const char* body : {"live 1", "live 2"}) ASSERT_EQ(route_of(OWL, "now", body), DeliveryRoute::Live);

    const std::optional<InboxMessage> first = next(inbox);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->route, DeliveryRoute::Spooled);
    EXPECT_EQ(first->from_id, "early");
    EXPECT_EQ(first->body, "waited 1");
    EXPECT_EQ(first->spool_id, 1);
    ASSERT_TRUE(first->created_at);
    EXPECT_GT(*first->created_at, 1700000000);
    // The two live messages were committed too, before their receipts; nothing is done with
    // until it is acked.
    EXPECT_EQ(waiting(), 5u) << "a message handed out waits until it is acked";
    const std::int64_t first_id = *first->spool_id;
    ASSERT_STORE_OK(inbox.ack(std::span<const std::int64_t>(&first_id, 1)));
    EXPECT_EQ(waiting(), 4u) << "one row done for one message acked";

    std::vector<std::string> rest;
    for (int i = 0; i < 4; ++i) {
        const std::optional<InboxMessage> message = next(inbox);
        ASSERT_TRUE(message);
        rest.push_back(std::string(to_string(message->route)) + " " + message->body + " #" +
                       std::to_string(message->spool_id.value_or(0)));
    }
    EXPECT_EQ(rest, (std::vector<std::string>{"spooled waited 2 #2", "spooled waited 3 #3", "live live 1 #4",
                                              "live live 2 #5"}));

    const ListenerResult<std::optional<InboxMessage>> nothing = inbox.next(0ms);
    ASSERT_STORE_OK(nothing);
    EXPECT_FALSE(nothing.value()) << "what was handed out is not handed out again to this inbox";
    const std::vector<std::int64_t> done = {2, 3, 4, 5};
    const ListenerResult<std::uint64_t> acked = inbox.ack(done);
    ASSERT_STORE_OK(acked);
    EXPECT_EQ(acked.value(), 4u);
    EXPECT_EQ(waiting(), 0u);
    EXPECT_FALSE(std::filesystem::exists(perch() / ".has-messages"));
}

TEST_F(InboxTest, SeesARowSpooledWhileItWaitsByItsMarker) {
    Inbox inbox = open();
    ASSERT_FALSE(next(inbox, 0ms));
    // No live road for this one: the row is written with the listener registered.
    const auto spooled_at = Clock::now();
    auto writer = std::thread([] {
        std::this_thread::sleep_for(300ms);
        EXPECT_STORE_OK(spool_enqueue(OWL, "writer", "by the spool"));
    });
    const std::optional<InboxMessage> message = next(inbox, 5s);
    const auto took = Clock::now() - spooled_at;
    writer.join();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->route, DeliveryRoute::Spooled);
    EXPECT_EQ(message->body, "by the spool");
    // 300 ms until the row, then at most one marker interval, with room for a slow machine.
    EXPECT_LT(took, 300ms + INBOX_MARKER_INTERVAL + 900ms);
}

TEST_F(InboxTest, ClosingLeavesWhatWasReadLiveButNotReturnedInTheSpool) {
    {
        Inbox inbox = open();
        for (const char* body : {"returned", "left over"}) ASSERT_EQ(route_of(OWL, "s", body), DeliveryRoute::Live);
        const std::optional<InboxMessage> first = next(inbox);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "returned");
        ASSERT_TRUE(first->spool_id);
        ASSERT_STORE_OK(inbox.ack(std::span<const std::int64_t>(&*first->spool_id, 1)));
        // The second frame may or may not have been read yet; either way it must survive.
        ASSERT_STORE_OK(inbox.close());
        EXPECT_FALSE(lookup_address(OWL, perch().parent_path()));
    }
    Inbox again = open();
    const std::optional<InboxMessage> left = next(again);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->route, DeliveryRoute::Spooled);
    EXPECT_EQ(left->from_id, "s");
    EXPECT_EQ(left->body, "left over");
    const ListenerResult<std::optional<InboxMessage>> nothing = again.next(300ms);
    ASSERT_STORE_OK(nothing);
    EXPECT_FALSE(nothing.value()) << "each message once";
}

// A close waits for no late sender: one that read the row just before the close unregistered
// and connects once the socket is gone is refused, and spools its message; nothing is lost.
TEST_F(InboxTest, ASenderHoldingTheRowOfAClosedInboxIsRefusedAndSpools) {
    Inbox inbox = open();
    const std::string address = inbox.address();
    const auto start = Clock::now();
    ASSERT_STORE_OK(inbox.close());
    EXPECT_LT(Clock::now() - start, 2s) << "no grace is waited for";
    // The row as that sender read it, from a process that still runs.
    ASSERT_STORE_OK(register_agent(OWL, address, platform::current_pid()));
    const Result<DeliveryReport, DeliveryFailure> report = deliver_message_reporting(OWL, "late", "after the close");
    ASSERT_STORE_OK(report);
    EXPECT_EQ(report.value().route, DeliveryRoute::Spooled);
    EXPECT_EQ(report.value().reason, DeliveryReason::ConnectRefused) << report.value().detail;
    EXPECT_EQ(report.value().receipt, DeliveryReport::Receipt::NotExpected) << "the mark went with the row";
    const StoreResult<std::vector<SpoolMessage>> rows = spool_pending(OWL, 10);
    ASSERT_STORE_OK(rows);
    ASSERT_EQ(rows.value().size(), 1u);
    EXPECT_EQ(rows.value()[0].from_id, "late");
    EXPECT_EQ(rows.value()[0].body, "after the close");
}

// At least once by default: what was handed out and not acked comes back after a restart, and
// within one inbox once its lease runs out; take() is the at-most-once road.
TEST_F(InboxTest, AMessageNotAckedComesBackAndTakeHandsOutOnce) {
    ASSERT_STORE_OK(spool_enqueue(OWL, "s", "unhandled"));
    {
        Inbox inbox = open();
        const std::optional<InboxMessage> first = next(inbox);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "unhandled");
        ASSERT_STORE_OK(inbox.close());  // as if the agent died before it was done with it
    }
    Inbox again = open();
    again.set_lease(200ms);
    const std::optional<InboxMessage> back = next(again);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, "unhandled") << "the next inbox of the agent gets it again";
    const std::optional<InboxMessage> after_lease = next(again, 5s);
    ASSERT_TRUE(after_lease) << "the lease ran out";
    EXPECT_EQ(after_lease->spool_id, back->spool_id);

    ASSERT_STORE_OK(spool_enqueue(OWL, "s", "taken once"));
    ASSERT_STORE_OK(again.ack(std::span<const std::int64_t>(&*back->spool_id, 1)));
    const ListenerResult<std::optional<InboxMessage>> taken = again.take(5s);
    ASSERT_STORE_OK(taken);
    ASSERT_TRUE(taken.value());
    EXPECT_EQ(taken.value()->body, "taken once");
    EXPECT_EQ(waiting(), 0u) << "take marked it delivered as it handed it out";
}

// A second inbox of the agent takes over: it registers, the first stops taking connections and
// says so, and every message sent to either reaches the agent once, through the spool.
TEST_F(InboxTest, ANewerInboxTakesOverAndTheOlderStopsLosingNothing) {
    Inbox older = open();
    ASSERT_EQ(route_of(OWL, "s", "to the older"), DeliveryRoute::Live);
    Inbox newer = open();
    EXPECT_EQ(lookup_address(OWL, perch().parent_path()), newer.address());
    ASSERT_EQ(route_of(OWL, "s", "to the newer"), DeliveryRoute::Live);

    std::vector<std::string> bodies;
    bool superseded = false;
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
        ListenerResult<std::optional<InboxMessage>> got = older.take(100ms);
        if (!got) {
            EXPECT_EQ(got.error().kind, ListenerError::Kind::Superseded) << got.error().describe();
            superseded = true;
            break;
        }
        if (got.value()) bodies.push_back(got.value()->body);
    }
    EXPECT_TRUE(superseded) << "the older saw the newer's row within the 20 s";
    ASSERT_STORE_OK(older.close());
    EXPECT_EQ(lookup_address(OWL, perch().parent_path()), newer.address()) << "the older left the newer's row";
    for (;;) {
        const std::optional<InboxMessage> got = next(newer, 300ms);
        if (!got) break;
        bodies.push_back(got->body);
    }
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"to the newer", "to the older"})) << "each once";
}

// Waits fit an event loop: wake() ends a long wait at once, from another thread or a signal
// handler, and the wait handle is ready once a message may be there.
TEST_F(InboxTest, AWaitEndsAtWakeAndTheHandleIsReadyForAMessage) {
    Inbox inbox = open();
    const auto start = Clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(200ms);
        inbox.wake();
    });
    const ListenerResult<std::optional<InboxMessage>> woken = inbox.next(30s);
    waker.join();
    ASSERT_STORE_OK(woken);
    EXPECT_FALSE(woken.value());
    EXPECT_LT(Clock::now() - start, 10s) << "the wake ended the 30 s wait";

#ifndef _WIN32
    // An event loop of its own: poll the handle, then take what came.
    ASSERT_STORE_OK(inbox.next(0ms));  // what is raised so far is looked at
    ASSERT_EQ(route_of(OWL, "s", "for the loop"), DeliveryRoute::Live);
    pollfd entry{static_cast<int>(inbox.wait_handle()), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "ready once a message may be there";
    const ListenerResult<std::optional<InboxMessage>> got = inbox.next(0ms);
    ASSERT_STORE_OK(got);
    ASSERT_TRUE(got.value());
    EXPECT_EQ(got.value()->body, "for the loop");
#endif
}

#ifndef _WIN32
Inbox* inbox_to_wake = nullptr;
extern "C" void wake_the_inbox(int) { inbox_to_wake->wake(); }

TEST_F(InboxTest, ASignalHandlerEndsAWait) {
    Inbox inbox = open();
    inbox_to_wake = &inbox;
    struct sigaction action {};
    action.sa_handler = wake_the_inbox;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    const auto start = Clock::now();
    std::thread signaller([] {
        std::this_thread::sleep_for(200ms);
        ::kill(::getpid(), SIGUSR1);
    });
    const ListenerResult<std::optional<InboxMessage>> woken = inbox.next(30s);
    signaller.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    inbox_to_wake = nullptr;
    ASSERT_STORE_OK(woken);
    EXPECT_LT(Clock::now() - start, 10s) << "the handler's wake ended the 30 s wait";
}
#endif

// While it runs, the inbox holds its spool and the registry open: a sender's own open-write-
// close is not the last connection, so the -wal and -shm files stay rather than being made and
// removed for each call. Once the inbox is closed the last connection removes them again.
TEST_F(InboxTest, WhileItRunsItHoldsItsStoresOpenAndLetsGoWhenClosed) {
    const std::filesystem::path spool_wal = perch() / "spool.db-wal";
    const std::filesystem::path registry_wal = perch().parent_path() / ".registry-wal";
    Inbox inbox = open();
    ASSERT_STORE_OK(spool_enqueue(OWL, "sender", "beside the agent"));
    EXPECT_EQ(lookup_address(OWL, perch().parent_path()), inbox.address());
    EXPECT_TRUE(std::filesystem::exists(spool_wal)) << "the inbox's connection keeps the spool's log";
    EXPECT_TRUE(std::filesystem::exists(registry_wal)) << "the inbox's connection keeps the registry's log";

    const std::optional<InboxMessage> message = next(inbox);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->body, "beside the agent");
    ASSERT_STORE_OK(inbox.close());
    ASSERT_STORE_OK(spool_pending(OWL, 1));  // a caller's connection that is now the last
    EXPECT_FALSE(std::filesystem::exists(spool_wal));
    EXPECT_FALSE(lookup_address(OWL, perch().parent_path()));
    EXPECT_FALSE(std::filesystem::exists(registry_wal));
}

#ifndef _WIN32
// A spool removed by hand while the inbox holds it is not written through the old file: the
// next commit makes a new spool at the name, where readers find the row. (Windows refuses to
// remove a file SQLite holds open.)
TEST_F(InboxTest, ASpoolRemovedWhileHeldIsMadeAgainForTheNextCommit) {
    Inbox inbox = open();
    ASSERT_EQ(route_of(OWL, "s", "first"), DeliveryRoute::Live);
    const std::optional<InboxMessage> first = next(inbox);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->spool_id);
    // Acked first: the new spool counts its ids from 1 again.
    ASSERT_STORE_OK(inbox.ack(std::span<const std::int64_t>(&*first->spool_id, 1)));
    for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) std::filesystem::remove(perch() / name);

    ASSERT_EQ(route_of(OWL, "s", "after the removal"), DeliveryRoute::Live);
    const std::optional<InboxMessage> second = next(inbox);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "after the removal");
    EXPECT_EQ(waiting(), 1u) << "the row is in the spool others read";
}
#endif

// The inbox's own commits write the marker only when it is missing: one that is there stays as
// it was (a regular file with bytes in it would have been truncated by a write), and one that
// is gone is back by the time the sender holds its receipt, so no committed row waits without it.
TEST_F(InboxTest, ACommitWritesTheMarkerOnlyWhenItIsMissing) {
    struct Case {
        const char* what;
        bool marker_before;
    };
    const Case cases[] = {{"the marker is there already", true}, {"the marker is missing", false}};
    const std::filesystem::path marker = perch() / ".has-messages";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Inbox inbox = open();
        ASSERT_STORE_OK(inbox.next(0ms));
        if (c.marker_before) {
            std::ofstream(marker) << "left as it was";
        } else {
            std::filesystem::remove(marker);
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(route_of(OWL, "s", "live " + std::to_string(i)), DeliveryRoute::Live);
            ASSERT_TRUE(std::filesystem::exists(marker)) << "once the receipt is back, message " << i;
        }
        EXPECT_EQ(std::filesystem::file_size(marker), c.marker_before ? std::string("left as it was").size() : 0u);
        for (int i = 0; i < 3; ++i) {
            const std::optional<InboxMessage> message = next(inbox);
            ASSERT_TRUE(message);
            EXPECT_EQ(message->body, "live " + std::to_string(i));
            ASSERT_STORE_OK(inbox.ack(std::span<const std::int64_t>(&*message->spool_id, 1)));
        }
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the last ack finds nothing waiting";
        ASSERT_STORE_OK(inbox.close());
    }
}

// Messages that come while the caller does not look raise the handle once and are all there
// when it looks: the reading thread does not raise it again while it is raised, and loses none.
TEST_F(InboxTest, ABurstWhileTheCallerIsAwayRaisesTheHandleAndLosesNothing) {
    Inbox inbox = open();
    ASSERT_STORE_OK(inbox.next(0ms));
    constexpr int BURST = 20;
    for (int i = 0; i < BURST; ++i) ASSERT_EQ(route_of(OWL, "s", std::to_string(i)), DeliveryRoute::Live);
#ifndef _WIN32
    pollfd entry{static_cast<int>(inbox.wait_handle()), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "raised for the burst";
#endif
    for (int i = 0; i < BURST; ++i) {
        const std::optional<InboxMessage> message = next(inbox);
        ASSERT_TRUE(message) << i;
        EXPECT_EQ(message->body, std::to_string(i));
        EXPECT_EQ(message->route, DeliveryRoute::Live);
    }
    // After the burst, a wake() that ends a wait does not swallow a message that came with it.
    std::thread sender([] { EXPECT_EQ(route_of(OWL, "s", "after"), DeliveryRoute::Live); });
    inbox.wake();
    ListenerResult<std::optional<InboxMessage>> woken = inbox.next(5s);
    sender.join();
    ASSERT_STORE_OK(woken);
    std::optional<InboxMessage> after = std::move(woken).value();
    if (!after) {
#ifndef _WIN32
        ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "raised for the message the wake did not look at";
#endif
        after = next(inbox, 0ms);
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "after");
}

#ifdef __linux__
// The times this process's threads went to sleep in the system so far, from the scheduler's
// own count.
// The threads of this process now, by their task id.
std::set<std::string> tasks_now() {
    std::set<std::string> tasks;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        tasks.insert(task.path().filename().string());
    return tasks;
}

// The voluntary context switches of this thread and of the threads not in earlier (those
// started since), so that a sanitizer's own background thread does not count.
std::uint64_t voluntary_switches(const std::set<std::string>& earlier) {
    std::uint64_t total = 0;
    const std::string self = std::to_string(::gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string id = task.path().filename().string();
        if (id != self && earlier.count(id) != 0) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            constexpr std::string_view KEY = "voluntary_ctxt_switches:";
            if (line.rfind(KEY, 0) == 0) total += std::stoull(line.substr(KEY.size()));
        }
    }
    return total;
}

// An idle inbox sleeps in the system: its threads wake for the once-a-second looks, not in
// rounds of their own (a round of 100 ms alone would wake the reading thread 30 times here).
// A loaded machine makes threads wait longer, never wake more often.
TEST_F(InboxTest, AnIdleInboxWakesOnlyForItsOnceASecondLooks) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer starts a thread of its own with the first thread, which wakes ten times a second";
#endif
#endif
    const std::set<std::string> earlier = tasks_now();
    Inbox inbox = open();
    ASSERT_STORE_OK(inbox.next(0ms));
    const std::uint64_t before = voluntary_switches(earlier);
    const ListenerResult<std::optional<InboxMessage>> nothing = inbox.next(3s);
    const std::uint64_t woke = voluntary_switches(earlier) - before;
    ASSERT_STORE_OK(nothing);
    EXPECT_FALSE(nothing.value());
    EXPECT_LT(woke, 20u);
    const auto start = Clock::now();
    ASSERT_STORE_OK(inbox.close());
    EXPECT_LT(Clock::now() - start, 10s) << "the close ends the reading thread's wait";
}
#endif

// A backlog is read in batches, the large bodies in smaller ones, and handed out whole, once
// each and in order, whatever the batch boundaries.
TEST_F(InboxTest, DrainsABacklogInOrderAcrossBatches) {
    struct Case {
        const char* what;
        int rows;
        std::size_t body_bytes;
    };
    const Case cases[] = {
        {"more rows than one batch reads", 600, 16},
        {"bodies larger than one batch's budget together", 5, 3 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::int64_t> written;
        for (int i = 0; i < c.rows; ++i) {
            std::string body = std::to_string(i);
            body.resize(std::max(c.body_bytes, body.size()), '.');
            ASSERT_STORE_OK(spool_enqueue(OWL, "backlog", body));
        }
        Inbox inbox = open();
        std::vector<std::int64_t> ids;
        for (int i = 0; i < c.rows; ++i) {
            const std::optional<InboxMessage> message = next(inbox);
            ASSERT_TRUE(message) << "row " << i;
            ASSERT_TRUE(message->spool_id);
            EXPECT_EQ(message->body.substr(0, std::to_string(i).size()), std::to_string(i));
            EXPECT_EQ(message->body.size(), std::max(c.body_bytes, std::to_string(i).size()));
            ids.push_back(*message->spool_id);
        }
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "each once";
        const ListenerResult<std::optional<InboxMessage>> nothing = inbox.next(0ms);
        ASSERT_STORE_OK(nothing);
        EXPECT_FALSE(nothing.value());
        const ListenerResult<std::uint64_t> acked = inbox.ack(ids);
        ASSERT_STORE_OK(acked);
        EXPECT_EQ(acked.value(), static_cast<std::uint64_t>(c.rows));
        EXPECT_EQ(waiting(), 0u);
        ASSERT_STORE_OK(inbox.close());
    }
}

TEST_F(InboxTest, RefusesAnUnsafeId) {
    const ListenerResult<Inbox> refused = Inbox::open("a/b", quick_close());
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().store_error);
    EXPECT_EQ(refused.error().store_error->kind, StoreError::Kind::UnsafeId);
}

// A sender killed between its commit and its marker, or a writer in another language that
// never writes one, leaves a row without a marker; the inbox finds it within its periodic
// look, once a second.
TEST(InboxSweep, TakesARowWithoutAMarkerWithinASecond) {
    test::TempHome home;
    ListenerResult<Inbox> opened = Inbox::open(OWL, quick_close());
    ASSERT_STORE_OK(opened);
    Inbox& inbox = opened.value();
    ASSERT_STORE_OK(inbox.next(0ms));  // the take at the start, which finds nothing

    ASSERT_STORE_OK(spool_enqueue(OWL, "killed", "no marker"));
    const std::filesystem::path marker = home.path() / "owlery" / std::string(OWL) / ".has-messages";
    ASSERT_TRUE(std::filesystem::remove(marker));

    const auto start = Clock::now();
    ListenerResult<std::optional<InboxMessage>> message = inbox.next(30s);
    ASSERT_STORE_OK(message);
    ASSERT_TRUE(message.value());
    EXPECT_EQ(message.value()->body, "no marker");
    EXPECT_LT(Clock::now() - start, INBOX_SPOOL_INTERVAL + 5s);
}

// No lost wake: an inbox waiting 10 s while another process enqueues one row at a random
// moment gets the row every time, long before its wait would end. The writer is the tests'
// helper program, which enqueues (row, then marker) once its go file appears. 50 trials; 1000
// under QOR_STRESS=1.
TEST(InboxWakeSlow, ARowEnqueuedByAnotherProcessEndsEveryWait) {
    const auto stress = platform::get_env("QOR_STRESS");
    const int trials = stress && stress->text == "1" ? 1000 : 50;
    test::TempHome home;
    ListenerResult<Inbox> opened = Inbox::open(OWL, quick_close());
    ASSERT_STORE_OK(opened);
    Inbox& inbox = opened.value();
    ASSERT_STORE_OK(inbox.next(0ms));  // the take at the start, which finds nothing
    const std::filesystem::path perch = home.path() / "owlery" / std::string(OWL);
    std::mt19937 random(2027);
    Clock::duration slowest{};
    int missed = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        const test::TempDir dir;
        test::WriterProcesses writers(test::helper_program());
        const std::optional<std::string> not_started =
            writers.start({"write", "enqueue", perch.string(), std::to_string(trial), "1", "1", dir.path().string()});
        ASSERT_FALSE(not_started) << *not_started;
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150'000)(random));
        std::thread go([&] {
            std::this_thread::sleep_for(delay);
            std::ofstream(dir.path() / test::go_file_name(0)) << "go";
        });
        const auto start = Clock::now();
        ListenerResult<std::optional<InboxMessage>> message = inbox.next(10s);
        const auto waited = Clock::now() - start;
        go.join();
        ASSERT_STORE_OK(message);
        if (!message.value()) {
            ++missed;
            continue;
        }
        slowest = std::max(slowest, waited - std::min<Clock::duration>(waited, delay));
        ASSERT_TRUE(message.value()->spool_id);
        ASSERT_STORE_OK(inbox.ack(std::span<const std::int64_t>(&*message.value()->spool_id, 1)));
        EXPECT_LT(waited, delay + 5s) << "well before the 10 s";
        EXPECT_TRUE(test::wait_for_exit(writers, Clock::now() + 30s));
    }
    std::cout << "wake: " << trials << " trials, " << missed << " waits ended without the row, slowest "
              << std::chrono::duration<double, std::milli>(slowest).count() << " ms after the go\n";
    EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace qor
