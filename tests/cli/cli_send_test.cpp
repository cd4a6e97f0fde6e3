// qor send's answer for every way a delivery can go, each from a real registry state: the
// route and the reason, in words and as JSON, and the notes on what the run created.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "common/registry_internal.h"
#include "platform/platform.h"
#include "support/case_name.h"
#include "support/loopback_peer.h"
#include "unit/sqlite_probe.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// How long a test's peer waits for qor, within the test's own time limit. A sanitized qor on a
// loaded machine can take many seconds to read a large message before it connects, and a peer
// that gave up first would close its listener and turn the send into a refused one.
constexpr auto PEER_PATIENCE = 90s;

struct ReasonCase;

class CliSend : public CliTest {
public:
    // Every state in which a send spools, with its reason. A member, so that the cases make
    // their states through the helpers here.
    static std::vector<ReasonCase> reason_cases();

protected:
    void SetUp() override {
        // The socket is held for the whole test, so its port stays taken and the refusal does not
        // depend on a port that merely happened to be free. The assertion has to come before the
        // move, since an empty result has nothing to move from.
        auto closed = LoopbackSocket::bind(LoopbackFamily::V4, false);
        ASSERT_TRUE(closed);
        closed_.emplace(std::move(*closed));
    }

    // The pid of the test itself, which is alive for as long as qor runs.
    std::string own_pid() const { return std::to_string(platform::current_pid()); }
    std::string gone_pid() const { return std::to_string(dead_pid()); }

    // Bound but not listening, so connections to it are refused while the test runs.
    std::optional<LoopbackSocket> closed_;
};

// How a state is made in an empty home, and what a send to "the-owl" in it answers.
struct ReasonCase {
    std::string what;
    std::function<void(const CliSend&)> make;
    std::string body;
    std::string line;  // the human form
    Json json;
    enum class Row { None, Stays, Removed } row;  // what becomes of the-owl's row
};
using Row = ReasonCase::Row;

void PrintTo(const ReasonCase& c, std::ostream* out) { *out << c.what; }

std::vector<ReasonCase> CliSend::reason_cases() {
    using Home = const CliSend&;
    return {
        {"no registry", [](Home) {}, "hi", "spooled (not registered)",
         Json{{"route", "spooled"}, {"reason", "not_registered"}, {"detail", nullptr}, {"row_removed", false}},
         Row::None},
        {"a host name", [](Home t) { t.register_agent("the-owl", "localhost:4000", t.own_pid()); }, "hi",
         "spooled (address \"localhost:4000\" is not an IP address and port)",
         Json{{"route", "spooled"},
              {"reason", "address_unparsable"},
              {"detail", "localhost:4000"},
              {"row_removed", false}},
         Row::Stays},
        {"a line feed after the port",
         [](Home t) { t.register_agent_sql("the-owl", "'127.0.0.1:4000' || char(10)", t.gone_pid()); }, "hi",
         "spooled (address \"127.0.0.1:4000\\n\" is not an IP address and port)",
         Json{{"route", "spooled"},
              {"reason", "address_unparsable"},
              {"detail", "127.0.0.1:4000\n"},
              {"row_removed", false}},
         Row::Stays},
        {"an address that is not text",
         [](Home t) { t.register_agent_sql("the-owl", "X'3132372e302e302e313a31'", t.gone_pid()); }, "hi",
         "spooled (the registered address is empty or not text)",
         Json{{"route", "spooled"}, {"reason", "address_unparsable"}, {"detail", nullptr}, {"row_removed", false}},
         Row::Stays},
        // TEST-NET-1: refused by its text alone, so nothing ever goes there; the row of a
        // process that is gone is pruned all the same.
        {"another host, process gone", [](Home t) { t.register_agent("the-owl", "192.0.2.5:4000", t.gone_pid()); },
         "hi", "spooled (address 192.0.2.5:4000 is not a loopback address; process gone, row removed)",
         Json{{"route", "spooled"}, {"reason", "not_loopback"}, {"detail", "192.0.2.5:4000"}, {"row_removed", true}},
         Row::Removed},
        {"another host, process alive", [](Home t) { t.register_agent("the-owl", "192.0.2.5:4000", t.own_pid()); },
         "hi", "spooled (address 192.0.2.5:4000 is not a loopback address)",
         Json{{"route", "spooled"}, {"reason", "not_loopback"}, {"detail", "192.0.2.5:4000"}, {"row_removed", false}},
         Row::Stays},
        {"a refused connection, process gone",
         [](Home t) { t.register_agent("the-owl", t.closed_->address_text(), t.gone_pid()); }, "hi",
         "spooled (connection refused; process gone, row removed)",
         Json{{"route", "spooled"}, {"reason", "connect_refused"}, {"row_removed", true}}, Row::Removed},
        {"a refused connection, process alive",
         [](Home t) { t.register_agent("the-owl", t.closed_->address_text(), t.own_pid()); }, "hi",
         "spooled (connection refused)",
         Json{{"route", "spooled"}, {"reason", "connect_refused"}, {"row_removed", false}}, Row::Stays},
        {"a frame that would name a sender",
         [](Home t) { t.register_agent("the-owl", t.closed_->address_text(), t.gone_pid()); }, "__REPLY_TO__:boss\nhi",
         "spooled (not sendable live: the body of a message without a sender begins with __REPLY_TO__:)",
         Json{{"route", "spooled"},
              {"reason", "not_sendable_live"},
              {"detail", "the body of a message without a sender begins with __REPLY_TO__:"},
              {"row_removed", false}},
         Row::Stays},
        {"a registry that is not a database",
         [](Home t) {
             std::filesystem::create_directories(t.owlery());
             write_file(t.owlery() / ".registry", "not a database, just text");
         },
         "hi", "spooled (registry unreadable: ",
         Json{{"route", "spooled"}, {"reason", "registry_error"}, {"row_removed", false}}, Row::None},
    };
}

// Each state in a home of its own, the answer in words and as JSON.
class CliSendReason : public CliSend, public ::testing::WithParamInterface<ReasonCase> {
protected:
    // Makes the case's state and sends its body to the-owl, with more arguments after "-".
    QorRun send_in_the_state(const std::vector<std::string>& more) const {
        GetParam().make(*this);
        std::vector<std::string> args = {"send", "the-owl", "-"};
        args.insert(args.end(), more.begin(), more.end());
        return qor(args, GetParam().body);
    }

    // What became of the-owl's row, and the message spooled all the same.
    void expect_row_and_spool() const {
        const ReasonCase& c = GetParam();
        if (c.row != Row::None) {
            const std::vector<std::string> left = c.row == Row::Stays ? std::vector<std::string>{"the-owl"}
                                                                      : std::vector<std::string>{};
            EXPECT_EQ(registered_ids(), left);
        }
        EXPECT_TRUE(std::filesystem::exists(owlery() / "the-owl" / "spool.db")) << "spooled all the same";
    }
};

TEST_P(CliSendReason, SaysWhyAMessageWasSpooledInWords) {
    const ReasonCase& c = GetParam();
    const QorRun run = send_in_the_state({});
    ASSERT_EQ(run.status, 0) << run.err;
    if (c.line.ends_with(": ")) {
        EXPECT_EQ(run.out.rfind(c.line, 0), 0u) << run.out;
        EXPECT_NE(run.out.find("file is not a database"), std::string::npos) << run.out;
    } else {
        EXPECT_EQ(run.out, c.line + "\n");
    }
    expect_row_and_spool();
}

TEST_P(CliSendReason, SaysWhyAMessageWasSpooledAsJson) {
    const ReasonCase& c = GetParam();
    const QorRun run = send_in_the_state({"--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    Json got = json_of(run);
    ASSERT_TRUE(got.is_object()) << run.out;
    // The system's text of a connection or registry error is the platform's.
    if (!c.json.contains("detail")) {
        ASSERT_TRUE(got["detail"].is_string()) << run.out;
        EXPECT_FALSE(got["detail"].get<std::string>().empty());
        got.erase("detail");
    }
    // A spooled message's row is known; a plain registration promised no receipt.
    EXPECT_TRUE(got["id"].is_number_integer()) << run.out;
    EXPECT_EQ(got["receipt"], "not_expected");
    EXPECT_EQ(got["possible_duplicate"], false);
    for (const char* key : {"id", "receipt", "possible_duplicate"}) got.erase(key);
    EXPECT_EQ(got, c.json) << run.out;
    const std::vector<std::string> keys = {"route", "reason", "detail", "row_removed", "id", "receipt",
                                           "possible_duplicate"};
    EXPECT_EQ(keys_of(json_of(run)), keys);
    expect_row_and_spool();
}

INSTANTIATE_TEST_SUITE_P(States, CliSendReason, ::testing::ValuesIn(CliSend::reason_cases()), NamedByWhat());

TEST_F(CliSend, SaysLiveAndNamesTheAddressInJson) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "words");
        auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
        ASSERT_TRUE(listener);
        const std::string address = listener->address_text();
        register_agent("live-owl", address, own_pid());
        auto reader = std::async(std::launch::async, accept_and_read, std::move(*listener), PEER_PATIENCE);
        std::vector<std::string> args = {"send", "live-owl", "--from", "operator", "hi"};
        if (json) args.push_back("--json");
        const QorRun run = qor(args);
        const Received received = reader.get();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(received.ended);
        if (json) {
            EXPECT_EQ(json_of(run), (Json{{"route", "live"},
                                          {"reason", "live"},
                                          {"detail", address},
                                          {"row_removed", false},
                                          {"id", nullptr},
                                          {"receipt", "not_expected"},
                                          {"possible_duplicate", false}}));
        } else {
            EXPECT_EQ(run.out, "live (sent to live-owl over its connection)\n");
        }
        EXPECT_EQ(run.err, "") << "a live send creates no perch";
        EXPECT_FALSE(std::filesystem::exists(owlery() / "live-owl"));
    }
}

TEST_F(CliSend, SaysWhenTheAgentResetTheConnection) {
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    // The pid is this test's, so the row must survive the failed send. The address is read here
    // because the listener is moved away on the next line.
    register_agent("reset-owl", listener->address_text(), own_pid());
    auto resetter = std::async(std::launch::async, accept_and_reset_once_written, std::move(*listener), PEER_PATIENCE);
    // More than the buffers on the way hold, so the send fails however the reset races with it.
    const QorRun run = qor({"send", "reset-owl", "--json", "-"}, std::string(std::size_t{32} << 20, 'r'));
    EXPECT_TRUE(resetter.get());
    ASSERT_EQ(run.status, 0) << run.err;
    // detail is left unchecked, and the members that do not depend on the system's wording are
    // compared one by one.
    const Json got = json_of(run);
    EXPECT_EQ(got["route"], "spooled");
    EXPECT_EQ(got["reason"], "send_failed") << run.out;
    EXPECT_EQ(got["row_removed"], false);
    EXPECT_EQ(registered_ids(), std::vector<std::string>{"reset-owl"});
}

TEST_F(CliSend, SaysWhenNoConnectionCameInTime) {
    // With the queue full a new connection is neither taken nor refused, so qor has to give up by
    // its own limit. The listener stays in this scope until the run has ended, or the connection
    // could be refused instead.
    auto full = FullListener::make();
    if (!full) GTEST_SKIP() << "could not fill a listener's queue here, so connections do not hang";
    register_agent("slow-owl", full->address_text(), own_pid());
    const QorRun run = qor({"send", "slow-owl", "hi"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "spooled (no connection within 2 s)\n");
    EXPECT_EQ(registered_ids(), std::vector<std::string>{"slow-owl"}) << "its process is alive";
}

TEST_F(CliSend, NotesTheHomeAndThePerchThatTheRunCreated) {
    struct Case {
        std::string name;
        std::function<void()> make;
        bool home_note;
        bool perch_note;
    };
    // The second case makes the owlery, and with it the home, so only the perch is new. The third
    // makes an empty perch without a spool, which is already enough to silence both notes.
    const Case cases[] = {
        {"a new home", [] {}, true, true},
        {"a home without that perch", [&] { std::filesystem::create_directories(owlery()); }, false, true},
        {"a perch that exists", [&] { std::filesystem::create_directories(owlery() / "the-owl"); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home());
        c.make();
        const QorRun run = qor({"send", "the-owl", "hi"});
        ASSERT_EQ(run.status, 0) << "a note is no failure: " << run.err;
        EXPECT_EQ(run.out, "spooled (not registered)\n");
        // Built in the order in which qor must print them, the home before the perch, since the
        // whole of stderr is compared. With neither flag set it stays empty and so must stderr.
        std::string notes;
        if (c.home_note) notes += "qor: note: created the home " + home().string() + "\n";
        if (c.perch_note) {
            notes += "qor: note: created the perch " + (owlery() / "the-owl").string() +
                     ": nothing had reached the-owl before; check the id\n";
        }
        EXPECT_EQ(run.err, notes);
    }
    // A second message to the same id is nothing new.
    const QorRun again = qor({"send", "the-owl", "hi", "--json"});
    EXPECT_EQ(again.err, "");
}

// Over 5 s: the live write's stall limit.
class CliSendSlow : public CliSend {};

TEST_F(CliSendSlow, SaysWhenTheAgentStoppedTakingTheMessage) {
    // The listener stays in this frame and the thread below refers to it. The future is declared
    // later and so destroyed first, and its destructor waits for the thread, so the reference
    // cannot outlive the listener.
    auto listener = LoopbackSocket::bind(LoopbackFamily::V4, true);
    ASSERT_TRUE(listener);
    register_agent("stuck-owl", listener->address_text(), own_pid());
    // It accepts and then never reads.
    auto accepted = std::async(std::launch::async, [&listener] { return listener->accept(30s); });
    // 32 << 20 is 33,554,432 bytes, more than the socket buffers take in, so the write has to
    // stall when nobody reads.
    const QorRun run = qor({"send", "stuck-owl", "-"}, std::string(std::size_t{32} << 20, 's'));
    // While qor runs, the accepted connection is kept in the future's shared state and stays open.
    // If it were dropped there, the send would end in a closed connection and not in a stall.
    const SocketFd connection = accepted.get();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(connection.valid());
    EXPECT_EQ(run.out, "spooled (the agent stopped taking the message)\n");
    EXPECT_EQ(registered_ids(), std::vector<std::string>{"stuck-owl"}) << "a failed send leaves the row";
    EXPECT_TRUE(std::filesystem::exists(owlery() / "stuck-owl" / "spool.db"));
}

}  // namespace
}  // namespace qor::test
