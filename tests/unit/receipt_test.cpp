// The receipt between a qor sender and a qor inbox: live only once the message is committed to
// the agent's spool, a stale or foreign mark promises nothing, an inbox that never answers
// leaves the message spooled (and said to be a possible duplicate), the inbox of another agent
// on the address is named, and a sender that follows the plain sequence still delivers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <qor/agent_listener.h>
#include <qor/delivery.h>
#include <qor/registry.h>
#include <qor/spool.h>

#include "base/time_text.h"
#include "common/protocol.h"
#include "common/protocol_receipt.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "unit/listener_test_support.h"
#include "unit/live_peer.h"
#include "unit/sqlite_probe.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using test::quick_close;

Inbox open_inbox(std::string_view owl_id) {
    ListenerResult<Inbox> inbox = Inbox::open(owl_id, quick_close());
    if (!inbox) throw std::runtime_error("cannot open the inbox: " + inbox.error().describe());
    return std::move(inbox).value();
}

std::size_t waiting(std::string_view owl_id) {
    StoreResult<std::vector<SpoolMessage>> pending = spool_pending(owl_id, 1000);
    EXPECT_STORE_OK(pending);
    return pending ? pending->size() : 0;
}

TEST(ReceiptText, ReadsBackWhatItWritesAndRefusesWhatIsNoReceipt) {
    const LiveReceipt receipt{42, "render-owl"};
    const std::string bytes = receipt_bytes(receipt);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_EQ(read_receipt(bytes.substr(0, cut)).state, ReceiptRead::State::NeedMore) << cut;
    const ReceiptRead whole = read_receipt(bytes);
    ASSERT_EQ(whole.state, ReceiptRead::State::Whole);
    EXPECT_EQ(whole.receipt, receipt);
    EXPECT_EQ(whole.length, bytes.size());
    EXPECT_EQ(read_receipt("HTTP/1.1 200 OK\r\n").state, ReceiptRead::State::Bad);

    const ListenerMark mark{4242, "127.0.0.1:41234", "2026-01-31T09:15:00Z"};
    EXPECT_EQ(parse_listener_mark(listener_mark_text(mark).value()), mark);
    EXPECT_FALSE(listener_mark_text({1, "a\nb", "x"}));
    for (const char* text : {"", "qor-listener 2\npid 1\naddress a\nstarted s\n", "qor-listener 1\npid x\naddress a\nstarted s\n",
                             "qor-listener 1\npid 1\naddress a\nstarted s\nmore\n"})
        EXPECT_FALSE(parse_listener_mark(text)) << text;
}

class ReceiptTest : public ::testing::Test {
protected:
    std::filesystem::path perch(std::string_view owl_id) const { return home_.path() / "owlery" / std::string(owl_id); }

    test::TempHome home_;
};

TEST_F(ReceiptTest, LiveMeansCommittedBeforeTheAgentAsksForIt) {
    Inbox inbox = open_inbox("render-owl");
    ASSERT_TRUE(std::filesystem::exists(perch("render-owl") / ".listener"));
    const Result<DeliveryReport, DeliveryFailure> sent = deliver_message_reporting("render-owl", "s", "hello");
    ASSERT_TRUE(sent) << sent.error().describe();
    EXPECT_EQ(sent->route, DeliveryRoute::Live);
    EXPECT_EQ(sent->receipt, DeliveryReport::Receipt::Received);
    ASSERT_TRUE(sent->message_id);
    // The agent has not asked for anything yet: the message is a row already.
    const StoreResult<std::vector<SpoolMessage>> rows = spool_pending("render-owl", 10);
    ASSERT_STORE_OK(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().id, *sent->message_id);
    EXPECT_EQ(rows->front().body, "hello");

    const ListenerResult<std::optional<InboxMessage>> got = inbox.next(5s);
    ASSERT_STORE_OK(got);
    ASSERT_TRUE(got.value());
    EXPECT_EQ(got.value()->route, DeliveryRoute::Live);
    EXPECT_EQ(got.value()->spool_id, sent->message_id);
    ASSERT_STORE_OK(inbox.close());
    EXPECT_FALSE(std::filesystem::exists(perch("render-owl") / ".listener")) << "the mark goes with the row";
}

TEST_F(ReceiptTest, ASenderThatClosesAfterItsFrameStillDelivers) {
    Inbox inbox = open_inbox("render-owl");
    {
        test::LivePeer peer(inbox.address());
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(test::frame_bytes(frame_message("plain", "no receipt read"))));
    }
    const ListenerResult<std::optional<InboxMessage>> got = inbox.next(5s);
    ASSERT_STORE_OK(got);
    ASSERT_TRUE(got.value());
    EXPECT_EQ(got.value()->from_id, "plain");
    EXPECT_EQ(got.value()->body, "no receipt read");
}

TEST_F(ReceiptTest, AStaleMarkPromisesNoReceipt) {
    // The listener of another program at the address, and a mark left by an inbox that died
    // before: it names another registration, so the sender keeps to the plain sequence.
    auto listener = test::LoopbackSocket::bind(test::LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    const std::string address = listener->address_text();
    ASSERT_STORE_OK(register_agent("render-owl", address, platform::current_pid()));
    std::filesystem::create_directories(perch("render-owl"));
    test::write_file(perch("render-owl") / ".listener",
                     listener_mark_text({platform::current_pid(), address, "2001-01-01T00:00:00Z"}).value());
    auto reader = std::async(std::launch::async, test::accept_and_read, std::move(*listener), 20s);
    const Result<DeliveryReport, DeliveryFailure> sent = deliver_message_reporting("render-owl", "s", "plain");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->route, DeliveryRoute::Live);
    EXPECT_EQ(sent->receipt, DeliveryReport::Receipt::NotExpected);
    EXPECT_TRUE(reader.get().ended) << "the sender closed at once, as the plain sequence does";
}

// An agent changing hands between inboxes: the row still shows the old registration while the
// mark is already the new one's (written before its row), in the same second or later. A frame
// written to the old inbox could die with it, so the sender waits for the receipt; here the
// peer reads the frame and closes without one, and the message is spooled too.
TEST_F(ReceiptTest, AMarkAsNewAsTheRowOrNewerAwaitsTheReceipt) {
    struct Case {
        const char* name;
        std::string mark_started;  // the row's started is "2026-06-01T12:00:00Z"
        bool other_address;
    };
    const std::vector<Case> cases = {
        {"the same second, another process", "2026-06-01T12:00:00Z", false},
        {"a later second, another address", "2026-06-01T12:00:01Z", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = test::LoopbackSocket::bind(test::LoopbackFamily::V4, true);
        ASSERT_TRUE(listener);
        const std::string address = listener->address_text();
        ASSERT_STORE_OK(register_agent("render-owl", address, platform::current_pid()));
        {
            test::SqliteProbe registry(home_.path() / "owlery" / ".registry", SQLITE_OPEN_READWRITE);
            registry.rows("UPDATE agents SET started = '2026-06-01T12:00:00Z'", {});
        }
        std::filesystem::create_directories(perch("render-owl"));
        const std::string mark_address = c.other_address ? std::string("127.0.0.1:9") : address;
        test::write_file(perch("render-owl") / ".listener",
                         listener_mark_text({platform::current_pid() + 1, mark_address, c.mark_started}).value());
        // The frame's text, after its four bytes of length; the read stops once it has more
        // than the limit, the whole frame.
        const std::string frame = frame_message("s", "in passing");
        auto reader = std::async(std::launch::async, [&listener, size = frame.size() + 3] {
            const test::SocketFd connection = listener->accept(20s);
            return test::read_until_closed(connection, 20s, size).bytes;
        });
        const auto begin = std::chrono::steady_clock::now();
        const Result<DeliveryReport, DeliveryFailure> sent = deliver_message_reporting("render-owl", "s", "in passing");
        ASSERT_TRUE(sent);
        const std::string read = reader.get();
        EXPECT_EQ(read.substr(std::min<std::size_t>(4, read.size())), frame);
        EXPECT_EQ(sent->route, DeliveryRoute::Spooled);
        EXPECT_EQ(sent->reason, DeliveryReason::ReceiptMissing);
        EXPECT_TRUE(sent->possible_duplicate);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, RECEIPT_WAIT) << "the closed connection ended the wait";
    }
    EXPECT_EQ(waiting("render-owl"), cases.size());
}

TEST_F(ReceiptTest, TheInboxOfAnotherAgentOnTheAddressIsNamedAndTheMessageSpooled) {
    Inbox other = open_inbox("other-owl");
    // render-owl's row and mark point at other-owl's inbox, as after a port was taken over.
    const std::string started = rfc3339_utc(std::chrono::system_clock::now());
    std::filesystem::create_directories(perch("render-owl"));
    test::write_file(perch("render-owl") / ".listener",
                     listener_mark_text({platform::current_pid(), other.address(), started}).value());
    {
        test::SqliteProbe registry(home_.path() / "owlery" / ".registry", SQLITE_OPEN_READWRITE);
        registry.rows("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('render-owl', ?1, " +
                          std::to_string(platform::current_pid()) + ", ?2)",
                      {other.address(), started});
    }
    const Result<DeliveryReport, DeliveryFailure> sent = deliver_message_reporting("render-owl", "s", "lost?");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->route, DeliveryRoute::Spooled);
    EXPECT_EQ(sent->reason, DeliveryReason::WrongAgent);
    EXPECT_EQ(sent->detail, "other-owl");
    EXPECT_EQ(waiting("render-owl"), 1u) << "the right agent has it in its spool";
}

TEST(ReceiptSlow, AnInboxThatNeverAnswersLeavesTheMessageSpooledAsAPossibleDuplicate) {
    test::TempHome home;
    // A peer that registers and marks as an inbox does, reads the frame and never answers.
    auto listener = test::LoopbackSocket::bind(test::LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    const std::string address = listener->address_text();
    const auto started = std::chrono::system_clock::now();
    const std::filesystem::path perch = home.path() / "owlery" / "render-owl";
    std::filesystem::create_directories(perch);
    test::write_file(perch / ".listener",
                     listener_mark_text({platform::current_pid(), address, rfc3339_utc(started)}).value());
    ASSERT_STORE_OK(register_agent("render-owl", address, platform::current_pid()));
    {
        test::SqliteProbe registry(home.path() / "owlery" / ".registry", SQLITE_OPEN_READWRITE);
        registry.rows("UPDATE agents SET started = ?1", {rfc3339_utc(started)});
    }
    auto reader = std::async(std::launch::async, test::accept_and_read, std::move(*listener), 20s);
    const auto begin = std::chrono::steady_clock::now();
    const Result<DeliveryReport, DeliveryFailure> sent = deliver_message_reporting("render-owl", "s", "unsure");
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->route, DeliveryRoute::Spooled);
    EXPECT_EQ(sent->reason, DeliveryReason::ReceiptMissing);
    EXPECT_EQ(sent->receipt, DeliveryReport::Receipt::Missing);
    EXPECT_TRUE(sent->possible_duplicate);
    EXPECT_GE(took, RECEIPT_WAIT - 100ms);
    EXPECT_LT(took, RECEIPT_WAIT + 20s);
    EXPECT_TRUE(reader.get().bytes.ends_with("unsure\n")) << "the frame went whole";
    EXPECT_EQ(spool_pending("render-owl", 10).value().size(), 1u);
}

}  // namespace
}  // namespace qor
